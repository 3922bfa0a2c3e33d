// Local HTTP proxies on loopback that carry each request, and each CONNECT tunnel, on to the
// proxy the settings chose, for clients that cannot speak to it as it needs:
//  - to a SOCKS proxy, for clients that speak only to HTTP proxies (FFmpeg's inputs);
//  - to an HTTP proxy with a login, for a client that keeps a refused or outdated login and
//    sends it again and again (the web engine): the forwarder logs in itself with the login
//    set last, so a changed one counts from the next request, and a refusal ends that
//    request ("wrong user / pass") instead of a loop of retries.
//  - nowhere, for settings that name no usable proxy: every request is answered with an
//    error page, and nothing leaves the machine.
// Each answers only clients that log in with its own Basic login, made afresh for each
// process, so that nobody else on the machine can borrow the user's proxy through it.
#pragma once

#include <string>

#include "platform/net/HTTPClientConnection.h"

namespace platform::net {

struct ForwarderEndpoint {
    std::string url; // "http://127.0.0.1:port"; empty when the forwarder could not listen
    std::string user;
    std::string password;
};

// Points the SOCKS forwarder at `socks` (its host, port, login and version) and starts it
// the first time. Connections already open keep the proxy they started with.
ForwarderEndpoint forwardThroughSocks(const ProxyDictionary& socks);

// Points the HTTP forwarder at the proxy `host`:`port` with its Basic `login`.
ForwarderEndpoint forwardThroughHttpProxy(const std::string& host, int port,
                                          const Credential& login);

// The forwarder that refuses every request with a 502 carrying `message`.
ForwarderEndpoint refuseEveryRequest(const std::string& message);

} // namespace platform::net
