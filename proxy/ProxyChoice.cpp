/*
 * Turns the browsing environment and the user's stored settings into one proxy, then words that
 * proxy for the web engine and for FFmpeg. chooseProxy picks hosts and ports without judging them,
 * isUsable judges them, and proxyCredential finds the login by the same test as the choice.
 * webProxyFor and mediaProxyFor give a refusal or a block when the check fails, so bad settings do
 * not turn into a direct connection. No state is kept here between calls.
 */
#include "proxy/ProxyChoice.h"

#include <cctype>

#include "platform/Text.h"
#include "platform/net/ProxyForwarder.h"
#include "proxy/ProxySettings.h"

namespace kestrel {

using platform::net::ProxyDictionary;

namespace {

using platform::text::percentEncode;

// An IPv6 address needs brackets, or its colons would run into the port's: "::1" with port 8080
// becomes "[::1]:8080".
std::string hostForURL(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

UserProxy UserProxy::stored() {
    UserProxy u;
    u.enabled = proxystore::enabled();
    u.host = proxystore::text(proxystore::kProxyHost);
    u.port = proxystore::text(proxystore::kProxyPort);
    u.type = proxystore::text(proxystore::kProxyType);
    u.username = proxystore::text(proxystore::kProxyUsername);
    // Reading the password may go to the keychain and move an old value there, so it is done just
    // when usesUserProxy could say yes.
    if (u.enabled == "YES")
        u.password = proxystore::proxyPassword();
    return u;
}

std::string poolHost(const std::string& pattern, int proxyNo) {
    std::string host = pattern;
    // The first "%d" alone is replaced: "node%d" with 7 gives "node7", and a pattern without it
    // comes back unchanged.
    size_t at = host.find("%d");
    if (at != std::string::npos)
        host.replace(at, 2, std::to_string(proxyNo));
    return host;
}

int portValue(const std::string& text) {
    long value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, so value cannot overflow however long the text is. "8080x"
        // gives 8080 and "65536" gives 0, which isUsable then refuses.
        if (value > 65535)
            return 0;
    }
    return static_cast<int>(value);
}

bool isValidProxyHost(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    if (host.find(':') != std::string::npos) {
        for (unsigned char c : host)
            if (!std::isxdigit(c) && c != ':' && c != '.')
                return false;
        return true;
    }
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-')
            return false;
    return host.front() != '-' && host.front() != '.';
}

bool usesUserProxy(const ProxyEnvironment& env, const UserProxy& user) {
    // UK browsing alone does not bring in the user's proxy, and "NO", "DEFAULT" or an empty
    // setting keeps the access servers.
    return (env.isProxyBrowse || env.isSocial) && user.enabled == "YES";
}

ProxyDictionary chooseProxy(const ProxyEnvironment& env, const UserProxy& user) {
    ProxyDictionary d;
    // Social wins over UK when both are set; the pool's host is the one that gets the proxy
    // number.
    AccessServer server =
        env.isSocial ? env.servers.social
        : env.isUKBrowse
            ? env.servers.uk
            : AccessServer{poolHost(env.servers.pool.host, env.proxyNo), env.servers.pool.port};
    d.httpsProxyHost = d.httpProxyHost = server.host;
    d.httpsProxyPort = d.httpProxyPort = server.port;
    if (usesUserProxy(env, user)) {
        int port = portValue(user.port);
        // Emptied first, so that the access server's HTTP entries do not stay beside a SOCKS
        // proxy.
        d = ProxyDictionary{};
        if (user.type == "HTTP") {
            d.httpsProxyHost = d.httpProxyHost = user.host;
            d.httpsProxyPort = d.httpProxyPort = port;
        } else {
            // A type other than "HTTP" ends up here, an empty one included, and counts as SOCKS5
            // unless it is "SOCKS4".
            d.socksProxyHost = user.host;
            d.socksProxyPort = port;
            d.socksUser = user.username;
            d.socksPassword = user.password;
            d.socksVersion = user.type == "SOCKS4" ? 4 : 5;
        }
    }
    return d;
}

bool isUsable(const ProxyDictionary& proxy) {
    auto fits = [](const std::string& host, int port) {
        return isValidProxyHost(host) && port > 0 && port <= 65535;
    };
    if (proxy.hasSocks())
        return fits(proxy.socksProxyHost, proxy.socksProxyPort);
    return fits(proxy.httpProxyHost, proxy.httpProxyPort) &&
           fits(proxy.httpsProxyHost, proxy.httpsProxyPort);
}

platform::net::Credential proxyCredential(const ProxyEnvironment& env, const UserProxy& user) {
    // The same test as in chooseProxy, so the user's login goes to the user's proxy and the access
    // servers get their own.
    if (usesUserProxy(env, user))
        return {user.username, user.password};
    return {env.servers.user, env.servers.password};
}

platform::web::Proxy webProxyFor(const ProxyEnvironment& env, const UserProxy& user) {
    ProxyDictionary d = chooseProxy(env, user);
    platform::web::Proxy proxy;
    if (!isUsable(d)) {
        // Settings that name no usable proxy must not send the pages straight out: every
        // load fails with the reason instead.
        proxy.refusal = kUnusableProxyMessage;
        return proxy;
    }
    if (d.hasSocks()) {
        // Escaped because a "@" or ":" inside a name or password would otherwise end that part of
        // the address early.
        std::string login;
        if (!d.socksUser.empty() || !d.socksPassword.empty())
            login = percentEncode(d.socksUser) + ":" + percentEncode(d.socksPassword) + "@";
        // The engine's "socks5" leaves the name to the proxy; SOCKS4 servers such as dante
        // take only an address, which "socks4" resolves here.
        proxy.url = std::string(d.socksVersion == 4 ? "socks4://" : "socks5://") + login +
                    hostForURL(d.socksProxyHost) + ":" + std::to_string(d.socksProxyPort);
        return proxy;
    }
    // An HTTP proxy's login is the answer to its request for one, never part of the address.
    platform::net::Credential c = proxyCredential(env, user);
    proxy.user = c.user;
    proxy.password = c.password;
    proxy.url = "http://" + hostForURL(d.httpProxyHost) + ":" + std::to_string(d.httpProxyPort);
    return proxy;
}

platform::media::NetworkProxy mediaProxyFor(const ProxyEnvironment& env, const UserProxy& user) {
    ProxyDictionary d = chooseProxy(env, user);
    platform::media::NetworkProxy media;
    if (!isUsable(d)) {
        media.blocked = true;
        return media;
    }
    if (d.hasSocks()) {
        platform::net::ForwarderEndpoint local = platform::net::forwardThroughSocks(d);
        media.url = local.url;
        media.user = local.user;
        media.password = local.password;
        // The forwarder gave no address: blocked, since an empty one would name no proxy at all.
        media.blocked = local.url.empty();
        return media;
    }
    platform::net::Credential c = proxyCredential(env, user);
    media.url = "http://" + hostForURL(d.httpProxyHost) + ":" + std::to_string(d.httpProxyPort);
    media.user = c.user;
    media.password = c.password;
    return media;
}

} // namespace kestrel
