// Protocol classes: loaders that take requests before the default one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLRequest.h"

namespace platform::net {

class URLProtocol;

// The loading system's side of a protocol. A protocol may call it from any thread; the
// events reach the connection's delegate on its run loop, in the order they were made.
class URLProtocolClient {
public:
    virtual ~URLProtocolClient() = default;
    virtual void didReceiveResponse(URLProtocol&, const URLResponse& response) = 0;
    virtual void didLoadData(URLProtocol&, std::string_view data) = 0;
    // The protocol stops after reporting a redirect; `body` is the redirect response's
    // body, used when the redirect is not followed.
    virtual void wasRedirected(URLProtocol&, const URLRequest& newRequest,
                               const URLResponse& redirectResponse, std::string body = {}) = 0;
    // The answer comes back through URLProtocol::didAnswerChallenge.
    virtual void didReceiveChallenge(URLProtocol&, const AuthenticationChallenge& challenge) = 0;
    virtual void didFail(URLProtocol&, const URLError& error) = 0;
    virtual void didFinishLoading(URLProtocol&) = 0;
};

class URLProtocol {
public:
    URLProtocol(URLRequest request, std::shared_ptr<URLProtocolClient> client)
        : request_(std::move(request)), client_(std::move(client)) {}
    virtual ~URLProtocol() = default;

    virtual void startLoading() = 0;
    // After this the protocol must not call its client again.
    virtual void stopLoading() = 0;
    // Default: a protocol that raises no challenges ignores answers.
    virtual void didAnswerChallenge(ChallengeDisposition disposition,
                                    const std::optional<Credential>& credential) {
        (void)disposition;
        (void)credential;
    }

    const URLRequest& request() const { return request_; }
    const std::shared_ptr<URLProtocolClient>& client() const { return client_; }

    static std::optional<std::string> propertyForKey(const std::string& key,
                                                     const URLRequest& request);
    static void setProperty(const std::string& value, const std::string& key, URLRequest& request);
    static void removeProperty(const std::string& key, URLRequest& request);

private:
    URLRequest request_;
    std::shared_ptr<URLProtocolClient> client_;
};

struct URLProtocolClass {
    std::string name;
    std::function<bool(const URLRequest&)> canInitWithRequest;
    std::function<std::unique_ptr<URLProtocol>(const URLRequest&,
                                               std::shared_ptr<URLProtocolClient>)>
        create;
};

// Registered classes are asked newest first; the first that can take a request loads it.
void registerProtocolClass(URLProtocolClass protocolClass);
void unregisterProtocolClass(const std::string& name);
// The loader for a request: a registered class that takes it, else the default loader.
std::unique_ptr<URLProtocol> makeProtocol(const URLRequest& request,
                                          std::shared_ptr<URLProtocolClient> client);
// The default loader (libcurl), for protocol classes that load through it themselves.
std::unique_ptr<URLProtocol> makeDefaultProtocol(const URLRequest& request,
                                                 std::shared_ptr<URLProtocolClient> client);

} // namespace platform::net
