/*
 * Keeps one proxy setting for the whole process behind a mutex and turns it into FFmpeg options,
 * or a refusal, for each open. openThroughProxy works on a copy taken as it starts, so a later
 * setNetworkProxy affects only later opens. The address's scheme decides everything: paths pass
 * untouched, and under a usable proxy HTTP and HTTPS are let through.
 */
#include "platform/media/NetworkProxy.h"

#include <cctype>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/Log.h"

namespace platform::media {

namespace {

std::mutex proxyMutex;
NetworkProxy currentProxy;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The scheme before "://" (or before ":" for "data:"), lowercase; empty for a path.
std::string schemeOf(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    // A colon after a character no scheme may hold belongs to a file name: "my song: live.mp3" has
    // a space before it and counts as a path.
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return lower(url.substr(0, colon));
}

// Keeps a login from breaking the address it is put into: "p@ss:1" becomes "p%40ss%3A1". The
// unsigned type matters for bytes above 127, both for isalnum and for the shift.
std::string percentEncode(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// FFmpeg's HTTP protocol takes the proxy's login from the address it is given.
std::string withLogin(const NetworkProxy& proxy) {
    if (proxy.user.empty() && proxy.password.empty())
        return proxy.url;
    const std::string prefix = "http://";
    if (proxy.url.rfind(prefix, 0) != 0)
        return proxy.url;
    return prefix + percentEncode(proxy.user) + ":" + percentEncode(proxy.password) + "@" +
           proxy.url.substr(prefix.size());
}

} // namespace

void setNetworkProxy(const NetworkProxy& proxy) {
    std::lock_guard lock(proxyMutex);
    currentProxy = proxy;
}

NetworkProxy networkProxy() {
    std::lock_guard lock(proxyMutex);
    return currentProxy;
}

bool isNetworkAddress(const std::string& url) {
    std::string scheme = schemeOf(url);
    return !scheme.empty() && scheme != "file" && scheme != "data" && scheme != "pipe";
}

ProxyOptions proxyOptions(const std::string& url, const NetworkProxy& proxy) {
    ProxyOptions out;
    if (!isNetworkAddress(url) || (proxy.url.empty() && !proxy.blocked))
        return out;
    std::string scheme = schemeOf(url);
    if (proxy.blocked || (scheme != "http" && scheme != "https")) {
        out.refused = true;
        return out;
    }
    av_dict_set(&out.options, "http_proxy", withLogin(proxy).c_str(), 0);
    // A playlist or a redirect may name other protocols: only those that go through the
    // proxy are let through (tcp and tls reach the proxy itself).
    av_dict_set(&out.options, "protocol_whitelist", "http,https,tls,tcp,httpproxy,crypto,data", 0);
    return out;
}

ProxyOptions proxyOptions(const std::string& url) {
    return proxyOptions(url, networkProxy());
}

int openThroughProxy(AVFormatContext** context, const std::string& url, AVDictionary** options) {
    ProxyOptions proxied = proxyOptions(url);
    if (proxied.refused) {
        klog("not opened while the proxy is on: %@", url);
        // A failed avformat_open_input also frees the context and nulls the pointer, so callers
        // handle a refusal like any other failure. Their options stay untouched and theirs to
        // free.
        avformat_free_context(*context);
        *context = nullptr;
        return AVERROR(EACCES);
    }
    // The proxy's entries come first and are not overwritten, so a caller's option of the same
    // name cannot replace them.
    AVDictionary* all = proxied.options;
    if (options && *options)
        av_dict_copy(&all, *options, AV_DICT_DONT_OVERWRITE);
    if (isNetworkAddress(url))
        avformat_network_init();
    int ret = avformat_open_input(context, url.c_str(), nullptr, &all);
    if (options) {
        // The caller's old dictionary is freed before its pointer takes over the leftovers.
        av_dict_free(options);
        *options = all;
    } else {
        av_dict_free(&all);
    }
    return ret;
}

} // namespace platform::media
