// The proxy FFmpeg's network inputs go through. While one is set nothing an input opens may
// leave straight for the site: HTTP and HTTPS go through the proxy with its login, and any
// other network protocol is refused.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace platform::media {

struct NetworkProxy {
    // "http://host:port" of an HTTP proxy that carries plain requests and CONNECT
    // tunnels; empty: inputs connect directly.
    std::string url;
    std::string user;
    std::string password;
    // A proxy is on but cannot carry media: every network input is refused.
    bool blocked = false;
};

// Set from the proxy settings, read by each input as it opens (any thread).
void setNetworkProxy(const NetworkProxy& proxy);
NetworkProxy networkProxy();

// True when the address is opened through FFmpeg's network protocols (not a file path).
bool isNetworkAddress(const std::string& url);

// What opening `url` asks of FFmpeg under `proxy`: the options to add to the open (the
// proxy's address with its login for FFmpeg's HTTP and TLS protocols, and the protocols the
// input may use), or a refusal when the input would go around the proxy.
struct ProxyOptions {
    bool refused = false;
    AVDictionary* options = nullptr; // owned by the caller
};
ProxyOptions proxyOptions(const std::string& url, const NetworkProxy& proxy);
// The same under the proxy now set.
ProxyOptions proxyOptions(const std::string& url);

// Opens like avformat_open_input, through the proxy now set; a refused input gives
// AVERROR(EACCES) and a log line. `options` (may be null) keeps what FFmpeg did not take.
int openThroughProxy(AVFormatContext** context, const std::string& url,
                     AVDictionary** options = nullptr);

} // namespace platform::media
