// A stream-based HTTP client connection: one request sent through the proxy its caller
// chose, with the response, the body and authentication challenges handed to a delegate.
// Protocol classes use it to load what they take, outside the loading system's own
// protocol choice, so a request never comes back to the class that sent it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLRequest.h"

namespace platform::net {

// Which proxy a request goes through. An empty host leaves that kind unset; with none set the
// request goes straight to the server.
struct ProxyDictionary {
    std::string httpProxyHost;
    int httpProxyPort = 0;
    std::string httpsProxyHost;
    int httpsProxyPort = 0;
    std::string socksProxyHost;
    int socksProxyPort = 0;
    std::string socksUser;
    std::string socksPassword;
    // Version 4 speaks SOCKS4 (the address resolved here, as every SOCKS4 server takes it)
    // and version 5 SOCKS5, where host names are resolved by the proxy.
    int socksVersion = 5;

    bool hasSocks() const { return !socksProxyHost.empty(); }
    bool hasHttp() const { return !httpProxyHost.empty() || !httpsProxyHost.empty(); }
    // The proxy as an address ("socks5h://host:port", "http://host:port") for the request's
    // URL, without credentials; empty when the request goes direct.
    std::string proxyURLFor(const std::string& url) const;
};

class HTTPClientConnection;

// A Basic login for a proxy that asked for one before, sent with the first request, and the
// challenge the proxy asked with (a refusal may repeat it in a 401).
struct BasicProxyLogin {
    Credential credential;
    std::string challenge;
};

// Events come on the network thread, one at a time per connection. A delegate may answer a
// challenge, or cancel, from inside the event.
class HTTPClientConnectionDelegate {
public:
    virtual ~HTTPClientConnectionDelegate() = default;
    // The header is complete; cookies it sets are already in the shared store.
    virtual void connectionDidReceiveResponse(HTTPClientConnection&, const URLResponse&) = 0;
    virtual void connectionDidReceiveData(HTTPClientConnection&, std::string_view data) = 0;
    virtual void connectionDidFinishLoading(HTTPClientConnection&) = 0;
    virtual void connectionDidFailWithError(HTTPClientConnection&, const URLError&) = 0;
    // A 401 or 407 with a Basic or Digest scheme (a 401 that repeats the proxy's own
    // challenge after a login counts as the proxy's). Answer with useCredential,
    // continueWithoutCredential or cancelAuthenticationChallenge.
    virtual void connectionDidReceiveAuthenticationChallenge(HTTPClientConnection&,
                                                             const AuthenticationChallenge&) = 0;
};

class HTTPClientConnection : public std::enable_shared_from_this<HTTPClientConnection> {
public:
    // Builds the request message (method, address, every header, the cookie store's cookies
    // for the address, the body) and starts it at once. The delegate is not owned; after
    // cancel() returns it hears nothing more. With `login` the first request already
    // carries that Basic login for an HTTP proxy.
    static std::shared_ptr<HTTPClientConnection>
    create(const URLRequest& request, HTTPClientConnectionDelegate* delegate,
           const ProxyDictionary& proxy,
           const std::optional<BasicProxyLogin>& login = std::nullopt);
    ~HTTPClientConnection();

    // Answers to the pending challenge. A credential for a proxy challenge goes to the proxy,
    // one for a server challenge to the server; the request starts again with it.
    void useCredential(const Credential& credential);
    // The failed response becomes the response, with its body, and the load finishes.
    void continueWithoutCredential();
    // Closes the stream and drops the delegate.
    void cancelAuthenticationChallenge();
    void cancel();

    const URLRequest& request() const { return request_; }
    // For log lines: the method, the address and the proxy.
    std::string describe() const;

    class Load;

private:
    HTTPClientConnection(const URLRequest& request, HTTPClientConnectionDelegate* delegate,
                         const ProxyDictionary& proxy);
    void start(const std::optional<Credential>& credential, bool forProxy);

    URLRequest request_;
    ProxyDictionary proxy_;
    std::shared_ptr<Load> load_;
    int failures_ = 0;
    bool challengeForProxy_ = false;
    // The scheme of the challenge being answered ("Basic", "Digest").
    std::string challengeScheme_;
    // The proxy's last challenge header, to know it again in a refusal.
    std::string proxyChallenge_;
    // Held while the delegate hears an event, and by cancel(): once cancel() returns no
    // event is under way. Recursive, since a delegate may cancel from inside an event.
    std::recursive_mutex delegateMutex_;
    HTTPClientConnectionDelegate* delegate_;

    friend class Load;
};

} // namespace platform::net
