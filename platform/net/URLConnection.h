// Asynchronous URL connections and synchronous requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLRequest.h"

namespace platform {
class RunLoop;
}

namespace platform::net {

class URLConnection;
class URLProtocol;

// Events arrive on the connection's run loop (the main one unless told otherwise), in order.
class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;
    // Before a redirect is followed: the request to send instead (the given one, a
    // replacement), or nullopt to stay with the redirect response as the result.
    virtual std::optional<URLRequest> willSendRequest(URLConnection&, const URLRequest& request,
                                                      const URLResponse& redirectResponse) {
        (void)redirectResponse;
        return request;
    }
    // Answer with connection.useCredential / continueWithoutCredential /
    // cancelAuthenticationChallenge, now or later. Not answering here continues without.
    virtual void didReceiveAuthenticationChallenge(URLConnection& connection,
                                                   const AuthenticationChallenge& challenge);
    virtual void didReceiveResponse(URLConnection&, const URLResponse&) {}
    virtual void didReceiveData(URLConnection&, std::string_view) {}
    virtual void didFailWithError(URLConnection&, const URLError&) {}
    virtual void didFinishLoading(URLConnection&) {}
};

// Takes a connection's body on the loader's thread instead of the delegate's didReceiveData
// on the delivery loop. The loader waits while the sink writes, so a body never piles up in
// memory however long the delivery loop is busy. Calls come from the loader's thread (or the
// thread that answered a challenge), one at a time; a cancelled connection makes no more.
class URLDataSink {
public:
    virtual ~URLDataSink() = default;
    // The response whose body follows, before the delegate hears of it; a new response (the
    // answer after a challenge) starts a new body.
    virtual void begin(const URLResponse& response) = 0;
    virtual void write(std::string_view data) = 0;
    // The body is complete (before the delegate hears the load finished).
    virtual void end() {}
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    // The connection keeps itself alive while it loads; the delegate is not owned and must
    // outlive the load (or cancel it first). Events go to the main run loop, or to the given
    // loop, which the connection's loaders keep alive as long as they may post to it.
    static std::shared_ptr<URLConnection> create(URLRequest request,
                                                 URLConnectionDelegate* delegate,
                                                 bool startImmediately = true,
                                                 std::shared_ptr<RunLoop> deliveryLoop = nullptr);
    ~URLConnection();

    // Before start: the body goes to the sink, not to the delegate.
    void setDataSink(std::shared_ptr<URLDataSink> sink) { sink_ = std::move(sink); }

    void start();
    // Stops loading; the delegate hears nothing more.
    void cancel();

    const URLRequest& originalRequest() const { return original_; }
    const URLRequest& currentRequest() const { return current_; }
    bool isFinished() const { return state_ == State::Done; }

    // Answers to the pending authentication challenge.
    void useCredential(const Credential& credential);
    void continueWithoutCredential();
    void cancelAuthenticationChallenge();

    // Used by URLProtocol clients; events are moved onto the delivery loop.
    class Client;

private:
    enum class State { Idle, Loading, Done };

    URLConnection(URLRequest request, URLConnectionDelegate* delegate,
                  std::shared_ptr<RunLoop> loop);
    void startLoad(const URLRequest& request);
    void finishWith(std::optional<URLError> error);
    void followRedirect(const URLRequest& next, const URLResponse& response,
                        const std::string& body);
    void answerChallenge(ChallengeDisposition disposition, std::optional<Credential> credential);

    URLRequest original_, current_;
    URLConnectionDelegate* delegate_;
    std::shared_ptr<RunLoop> loop_;
    State state_ = State::Idle;
    std::shared_ptr<URLConnection> selfWhileLoading_;
    std::shared_ptr<Client> client_;
    std::shared_ptr<URLDataSink> sink_;
    std::unique_ptr<URLProtocol> protocol_;
    bool challengePending_ = false;
    int redirects_ = 0;
    // Events of an earlier load (before a redirect or a cancel) carry an older number.
    std::uint64_t generation_ = 0;

    friend class Client;
};

// Loads the request to its end on the calling thread (redirects followed, challenges
// continued without credentials). The body, or empty with `error` set on failure.
std::string sendSynchronousRequest(const URLRequest& request, URLResponse* response = nullptr,
                                   std::optional<URLError>* error = nullptr);

// As sendSynchronousRequest, within limits: a body past `maxBytes` ends the load with the
// error dataLengthExceedsMaximum, and the whole load (redirects included) ends with timedOut
// after `seconds`. Nothing past the limit is kept.
std::string sendBoundedRequest(const URLRequest& request, size_t maxBytes, double seconds,
                               URLResponse* response = nullptr,
                               std::optional<URLError>* error = nullptr);

// Rewrites the User-Agent of every request before it is sent; an empty answer leaves the
// request as it is. Pass an empty function to remove the hook.
using UserAgentHook = std::function<std::string(const URLRequest&)>;
void setUserAgentHook(UserAgentHook hook);
void applyUserAgentHook(URLRequest& request);

} // namespace platform::net
