#include "platform/net/BlockingGet.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "platform/Log.h"
#include "platform/net/CookieStore.h"

namespace platform::net {

namespace {

// No answer of this service is large; a body beyond this is refused, not kept.
constexpr size_t kMaxBody = 16u << 20;

struct Received {
    std::string dataReceived;
    bool tooLarge = false;
};

size_t appendData(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    size_t n = size * count;
    if (r->dataReceived.size() + n > kMaxBody) {
        r->tooLarge = true;
        return 0; // ends the transfer with a write error
    }
    r->dataReceived.append(data, n);
    return n;
}

int debugLine(CURL*, curl_infotype type, char* data, size_t size, void*) {
    // What was said, not the bodies.
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        klog("curl: %@", line);
    }
    return 0;
}

// The system's HTTP proxy: the one the environment names; none otherwise.
std::string systemHttpProxy() {
    for (const char* name : {"http_proxy", "HTTP_PROXY"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return {};
}

// The store's cookies for the address whose path is "/" or the address's own path.
std::string cookiesFor(const std::string& url) {
    std::string path = url;
    if (size_t scheme = path.find("://"); scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::string header;
    for (const auto& c : CookieStore::shared().cookiesForURL(url))
        if (c.path == "/" || c.path == path)
            header += c.name + "=" + c.value + "; ";
    return header;
}

} // namespace

std::string blockingGetWithAgent(const std::string& url, const std::string& agent) {
    klog("URL: %@, AGENT: %@", url, agent);
    Received received;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        klog("Mission failed: Error %d", static_cast<int>(CURLE_FAILED_INIT));
        return {};
    }
    CURL* e = curl.get();
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &debugLine);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &appendData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    const std::string proxy = systemHttpProxy();
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    const std::string cookies = cookiesFor(url);
    if (!cookies.empty())
        curl_easy_setopt(e, CURLOPT_COOKIE, cookies.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An error status is no answer.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    // The caller waits: a server that never answers must not hold it for ever.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) {
        klog("Mission failed: Error %d", static_cast<int>(code));
        return {};
    }
    klog("Mission accomplished!");
    return std::move(received.dataReceived);
}

} // namespace platform::net
