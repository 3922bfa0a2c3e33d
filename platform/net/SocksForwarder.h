// A local HTTP proxy on loopback that carries each request, and each CONNECT tunnel, through
// a SOCKS proxy: for clients that speak only to HTTP proxies (FFmpeg's network inputs).
// It answers only clients that log in with its own login, made afresh for each process, so
// that nobody else on the machine can borrow the user's SOCKS proxy through it.
#pragma once

#include <string>

#include "platform/net/HTTPClientConnection.h"

namespace platform::net {

struct ForwarderEndpoint {
    std::string url; // "http://127.0.0.1:port"; empty when the forwarder could not listen
    std::string user;
    std::string password;
};

// Points the forwarder at `socks` (its host, port, login and version) and starts it the
// first time. Connections already open keep the proxy they started with.
ForwarderEndpoint forwardThroughSocks(const ProxyDictionary& socks);

} // namespace platform::net
