// Which proxy a request goes through: the access servers, or the user's own proxy.
#pragma once

#include <string>

#include "core/AccessServers.h"
#include "platform/media/NetworkProxy.h"
#include "platform/net/HTTPClientConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/web/WebView.h"

namespace kestrel {

// What the choice depends on besides the stored settings.
struct ProxyEnvironment {
    bool isSocial = false;
    bool isUKBrowse = false;
    bool isProxyBrowse = false;
    int proxyNo = 0;
    AccessServers servers;
};

// The stored settings as one request reads them.
struct UserProxy {
    std::string enabled, host, port, type, username, password;
    static UserProxy stored();
};

// The pool host with its number put in.
std::string poolHost(const std::string& pattern, int proxyNo);
// The leading digits of the text as a number, as a text field's integer value reads; 0 when
// there are none or they do not make a port.
int portValue(const std::string& text);
// A host name or address fit to name a proxy: letters, digits, dots, dashes, or an IPv6
// address; nothing that could change the meaning of the proxy's address.
bool isValidProxyHost(const std::string& host);

// True when the user's own proxy replaces the access servers.
bool usesUserProxy(const ProxyEnvironment& env, const UserProxy& user);
platform::net::ProxyDictionary chooseProxy(const ProxyEnvironment& env, const UserProxy& user);
// The proxy can be used: a valid host and a port for each kind it sets.
bool isUsable(const platform::net::ProxyDictionary& proxy);
// The answer to a proxy's 407.
platform::net::Credential proxyCredential(const ProxyEnvironment& env, const UserProxy& user);
// What a request under settings that name no usable proxy fails with.
inline constexpr const char* kUnusableProxyMessage = "The proxy settings are not valid.";

// The same proxy for the web view's network session: a SOCKS login in its address (the
// engine resolves names at a SOCKS proxy itself), an HTTP proxy's login beside it. Settings that
// name no usable proxy give one that fails every load, never a direct connection.
platform::web::Proxy webProxyFor(const ProxyEnvironment& env, const UserProxy& user);
// The same proxy for FFmpeg's network inputs: an HTTP proxy with its login as it is, a
// SOCKS proxy through our local forwarder; settings that name no usable proxy block them.
platform::media::NetworkProxy mediaProxyFor(const ProxyEnvironment& env, const UserProxy& user);

} // namespace kestrel
