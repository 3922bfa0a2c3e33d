#include "platform/net/URLRequest.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>

namespace platform::net {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\"");
    size_t e = s.find_last_not_of(" \t\"");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Only a plain name survives: a server must not be able to suggest a path.
std::string plainFileName(std::string name) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    if (name == "." || name == "..")
        return {};
    return name;
}

std::string urlPart(const std::string& url, CURLUPart part) {
    CURLU* h = curl_url();
    std::string out;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* value = nullptr;
        if (curl_url_get(h, part, &value, 0) == CURLUE_OK && value) {
            out = value;
            curl_free(value);
        }
    }
    curl_url_cleanup(h);
    return out;
}

} // namespace

std::optional<std::string> findHeader(const HeaderList& headers, const std::string& name) {
    for (auto& [k, v] : headers)
        if (sameName(k, name))
            return v;
    return std::nullopt;
}

void setHeader(HeaderList& headers, const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers) {
        if (sameName(k, name)) {
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

void removeHeader(HeaderList& headers, const std::string& name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return sameName(h.first, name); }),
                  headers.end());
}

std::string resolveURL(const std::string& base, const std::string& reference) {
    CURLU* h = curl_url();
    std::string out;
    if (curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(h, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* value = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &value, 0) == CURLUE_OK && value) {
            out = value;
            curl_free(value);
        }
    }
    curl_url_cleanup(h);
    return out;
}

std::string hostOf(const std::string& url) {
    return lower(urlPart(url, CURLUPART_HOST));
}
std::string schemeOf(const std::string& url) {
    return lower(urlPart(url, CURLUPART_SCHEME));
}

void completeResponse(URLResponse& response) {
    if (auto type = response.header("Content-Type")) {
        std::string t = *type;
        size_t semi = t.find(';');
        response.mimeType = lower(trim(t.substr(0, semi)));
        if (semi != std::string::npos) {
            std::string params = lower(t.substr(semi + 1));
            size_t cs = params.find("charset=");
            if (cs != std::string::npos) {
                std::string enc = params.substr(cs + 8);
                response.textEncoding = trim(enc.substr(0, enc.find(';')));
            }
        }
    }
    response.expectedContentLength = -1;
    if (auto length = response.header("Content-Length")) {
        try {
            long long n = std::stoll(*length);
            if (n >= 0)
                response.expectedContentLength = n;
        } catch (...) {
        }
    }
    std::string name;
    if (auto disposition = response.header("Content-Disposition")) {
        std::string d = *disposition;
        std::string ld = lower(d);
        size_t at = ld.find("filename=");
        if (at != std::string::npos) {
            std::string v = d.substr(at + 9);
            name = trim(v.substr(0, v.find(';')));
        }
    }
    if (name.empty()) {
        std::string path = urlPart(response.url, CURLUPART_PATH);
        size_t slash = path.find_last_of('/');
        name = percentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    name = plainFileName(name);
    if (name.empty())
        name = hostOf(response.url);
    if (name.empty())
        name = "unknown";
    response.suggestedFilename = name;
}

} // namespace platform::net
