/*
 * Implements the header, address and response helpers that the loaders share. Header functions
 * scan the list in order, while address functions lean on libcurl's URL parser and give an empty
 * string when it rejects the input. completeResponse builds on both, deriving a response's type,
 * encoding, length and file name from its url and headers, which must be filled in first.
 */
#include "platform/net/URLRequest.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>

#include "platform/Text.h"

namespace platform::net {

namespace {

// Only a plain name survives: a server must not be able to suggest a path.
std::string plainFileName(std::string name) {
    // Both separators count, so "..\dir/a.txt" becomes "a.txt", and a name ending in a separator
    // becomes empty, which sends the caller to its next fallback.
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
        if (text::equalsIgnoringCase(k, name))
            return v;
    return std::nullopt;
}

// Replaces the first match only and keeps the spelling of its name; removeHeader, in contrast,
// drops every match.
void setHeader(HeaderList& headers, const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers) {
        if (text::equalsIgnoringCase(k, name)) {
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

void removeHeader(HeaderList& headers, const std::string& name) {
    headers.erase(
        std::remove_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return text::equalsIgnoringCase(h.first, name); }),
        headers.end());
}

std::string resolveURL(const std::string& base, const std::string& reference) {
    CURLU* h = curl_url();
    std::string out;
    // Setting a URL on a handle that already holds one resolves it against the first, so the base
    // must go in before the reference: base path /a/b.html with reference c.html gives /a/c.html.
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
    return text::lower(urlPart(url, CURLUPART_HOST));
}
std::string schemeOf(const std::string& url) {
    return text::lower(urlPart(url, CURLUPART_SCHEME));
}

void completeResponse(URLResponse& response) {
    if (auto type = response.header("Content-Type")) {
        std::string t = *type;
        size_t semi = t.find(';');
        response.mimeType = text::lower(text::trim(t.substr(0, semi), " \t\""));
        if (semi != std::string::npos) {
            // For the header text/html; Charset="UTF-8" this leaves textEncoding as utf-8; 8 is
            // the length of "charset=".
            std::string params = text::lower(t.substr(semi + 1));
            size_t cs = params.find("charset=");
            if (cs != std::string::npos) {
                std::string enc = params.substr(cs + 8);
                response.textEncoding = text::trim(enc.substr(0, enc.find(';')), " \t\"");
            }
        }
    }
    response.expectedContentLength = -1;
    if (auto length = response.header("Content-Length")) {
        if (auto n = text::parseInteger(text::trim(*length)); n && *n >= 0)
            response.expectedContentLength = *n;
    }
    std::string name;
    if (auto disposition = response.header("Content-Disposition")) {
        // The lower-cased copy serves only to find the parameter; the name is cut from the
        // original, so it keeps its case.
        std::string d = *disposition;
        std::string ld = text::lower(d);
        size_t at = ld.find("filename=");
        if (at != std::string::npos) {
            std::string v = d.substr(at + 9);
            name = text::trim(v.substr(0, v.find(';')), " \t\"");
        }
    }
    if (name.empty()) {
        std::string path = urlPart(response.url, CURLUPART_PATH);
        size_t slash = path.find_last_of('/');
        // Decoding comes before plainFileName so that an encoded slash is stripped too: a%2Fb.txt
        // ends as b.txt.
        name = text::percentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    name = plainFileName(name);
    if (name.empty())
        name = hostOf(response.url);
    if (name.empty())
        name = "unknown";
    response.suggestedFilename = name;
}

} // namespace platform::net
