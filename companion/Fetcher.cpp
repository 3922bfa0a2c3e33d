/*
 * Fetches a page over http or https within limits on size, time, redirects and destination.
 * Redirects are followed here one at a time, so each new address passes the same checks as the
 * first. During a transfer curl calls back twice over: before opening a socket, where the address
 * policy is asked, and for each piece of body, where media and oversize are noticed. The callbacks
 * can only abort, so they leave the reason in the Transfer, and fetch reads it afterwards to
 * choose the error.
 */
#include "companion/Fetcher.h"

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <sys/socket.h>

#include "platform/Text.h"

namespace companion {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the handle, so the early returns of its users free it.
struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
};

// Copies the part and releases curl's own string. A part that is missing gives an empty string.
std::string part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text)
        return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// The bytes are taken as unsigned so that UTF-8 text, 0x80 and up, is not mistaken for control
// characters.
bool hasControlOrBlank(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F)
            return true;
    return false;
}

// State of one hop, made afresh for each request so that the body and flags of a redirect do not
// carry over.
struct Transfer {
    const FetchLimits* limits;
    const FetchOptions* options;
    CURL* curl;
    std::string body;
    bool refused = false;
    bool tooLarge = false;
    bool isMedia = false;
    bool checkedType = false;
};

// Curl calls this with the address the name was resolved to, so the policy judges the actual
// destination and not the host name. A host may have several addresses and this may run for each.
curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(data);
    if (!t->limits->policy.permits(classify(&address->addr))) {
        t->refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

// "Text/HTML; charset=utf-8" becomes "text/html", the form isMediaType compares with; a missing
// header gives an empty string.
std::string currentContentType(CURL* curl) {
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    std::string t = type ? type : "";
    t = t.substr(0, t.find(';'));
    return platform::text::lower(platform::text::trim(t));
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // The type is checked once, on the first piece of body, when the headers are already in. Only
    // 2xx answers count, so an error page or redirect is not taken for media.
    if (!t->checkedType) {
        t->checkedType = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (t->options->stopAtMedia && status >= 200 && status < 300 &&
            isMediaType(currentContentType(t->curl))) {
            t->isMedia = true;
            // Returning fewer bytes than were given makes curl end the transfer with an error;
            // fetch tells this case from a real failure by isMedia.
            return 0;
        }
    }
    // Counts bytes after decompression, which the announced length cannot show. A body of exactly
    // maxBytes still passes.
    if (t->body.size() + n > t->limits->maxBytes) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

} // namespace

// Expects a lower-case type without parameters: "Video/MP4" would not match.
bool isMediaType(const std::string& type) {
    return type.starts_with("video/") || type.starts_with("audio/") ||
           type == "application/vnd.apple.mpegurl" || type == "application/x-mpegurl" ||
           type == "application/dash+xml";
}

// No scheme is guessed, so "example.com/a" is not a web address; it must be written out with http
// or https.
bool isWebAddress(const std::string& url) {
    if (url.empty() || hasControlOrBlank(url))
        return false;
    CurlUrl u;
    if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    std::string scheme = platform::text::lower(part(u.handle, CURLUPART_SCHEME));
    return (scheme == "http" || scheme == "https") && !part(u.handle, CURLUPART_HOST).empty();
}

std::string resolveAddress(const std::string& base, const std::string& reference) {
    std::string ref = platform::text::trim(reference);
    if (ref.empty() || hasControlOrBlank(platform::text::replaceAll(ref, " ", "%20")))
        return {};
    // Spaces inside a reference are common in links and are encoded; tabs, line breaks and other
    // control characters have already been turned down.
    ref = platform::text::replaceAll(ref, " ", "%20");
    CurlUrl u;
    if (curl_url_set(u.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return {};
    if (curl_url_set(u.handle, CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
        return {};
    return part(u.handle, CURLUPART_URL);
}

FetchResult fetch(const std::string& address, const FetchLimits& limits,
                  const FetchOptions& options) {
    FetchResult result;
    if (!isWebAddress(address)) {
        result.error = FetchError::BadAddress;
        result.message = "only http and https addresses can be fetched";
        return result;
    }
    CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = FetchError::Network;
        result.message = "cannot start a transfer";
        return result;
    }
    SlistPtr headers(nullptr, &curl_slist_free_all);
    if (!options.extraHeader.empty())
        headers.reset(curl_slist_append(nullptr, options.extraHeader.c_str()));

    // One deadline for all hops. With 15000 ms in all, a first hop of 9000 leaves the next 6000,
    // and its connect time is the smaller of that and its own limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
    std::string url = address;
    for (int hop = 0;; ++hop) {
        long remaining = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // Zero must not reach curl, which takes a timeout of 0 as no limit.
        if (remaining <= 0) {
            result.error = FetchError::TimedOut;
            result.message = "the page did not answer in time";
            return result;
        }
        Transfer t{&limits, &options, curl.get(), {}, false, false, false, false};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Curl must not follow redirects itself, or the new address would skip isWebAddress and
        // the hop count.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROXY, ""); // the policy judges the real peer
        // Keeps curl from using signals for its timeouts, which does not suit a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         std::min(remaining, limits.connectTimeoutMs));
        // Stops early when the announced length is too big; writeBody covers answers that announce
        // none.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_USERAGENT,
                         "Mozilla/5.0 (X11; Linux x86_64) KestrelCompanion/1.0");
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
        // Set again on each hop, because `t` lives only for one turn of the loop.
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // A head request brings no body, so writeBody does not run and isMedia stays false; such
        // callers have the content type to go by.
        curl_easy_setopt(c, CURLOPT_NOBODY, options.headOnly ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

        CURLcode code = curl_easy_perform(c);
        result.finalUrl = url;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
        result.contentType = currentContentType(c);
        // Stays -1 when the server announces no length.
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        result.contentLength = length;

        // Both parts are needed: curl may be refused one address of a host and still succeed with
        // another.
        if (t.refused && code != CURLE_OK) {
            result.error = FetchError::Refused;
            result.message = "the address leads to a network this service does not fetch from";
            return result;
        }
        // This and the size test come before the general error test, since a transfer stopped by
        // writeBody also ends with an error code.
        if (t.isMedia) {
            result.isMedia = true;
            return result;
        }
        if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            result.error = FetchError::TooLarge;
            result.message =
                "the page is larger than " + std::to_string(limits.maxBytes) + " bytes";
            return result;
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            result.error = FetchError::TimedOut;
            result.message = "the page did not answer in time";
            return result;
        }
        if (code != CURLE_OK) {
            result.error = FetchError::Network;
            result.message = curl_easy_strerror(code);
            return result;
        }
        char* location = nullptr;
        // Curl gives the target as an absolute address, already resolved against the current one.
        // The string belongs to the handle and is copied into `url` before the next request.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        bool redirect = result.status >= 300 && result.status < 400 && location && *location;
        if (!redirect) {
            result.body = std::move(t.body);
            return result;
        }
        // With a limit of 5, hops 0 to 4 may redirect and a redirect on hop 5 fails, so at most
        // six requests are made. A limit of 0 fails on the first redirect.
        if (hop >= limits.maxRedirects) {
            result.error = FetchError::TooManyRedirects;
            result.message = "more than " + std::to_string(limits.maxRedirects) + " redirects";
            return result;
        }
        url = location;
        if (!isWebAddress(url)) {
            result.error = FetchError::BadAddress;
            result.message = "redirected to an address that is not http or https";
            return result;
        }
    }
}

} // namespace companion
