/*
 * Loads a URL request through a protocol object and reports to a delegate on a chosen run loop.
 * Client sits between the two: it posts each protocol event to the loop, where it is dropped if
 * the connection has finished, was cancelled or has moved on to another load. Redirects start a
 * new load with a higher generation number, and a connection holds a reference to itself from
 * start() until it finishes or is cancelled. The two blocking functions at the end run the same
 * machinery on a private loop with a collecting delegate.
 */
#include "platform/net/URLConnection.h"

#include <limits>
#include <mutex>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/net/URLProtocol.h"

namespace platform::net {

namespace {

// The count is raised before the comparison, so the 16th redirect is still followed and the 17th
// fails.
constexpr int kMaxRedirects = 16;

std::mutex hookMutex;
// Made on first use, so it can be set during the start-up of other files. Callers must hold
// hookMutex.
UserAgentHook& userAgentHook() {
    static UserAgentHook hook;
    return hook;
}

} // namespace

void setUserAgentHook(UserAgentHook hook) {
    std::lock_guard lock(hookMutex);
    userAgentHook() = std::move(hook);
}

void applyUserAgentHook(URLRequest& request) {
    // The hook is copied under the lock and called outside it, so a hook that itself calls
    // setUserAgentHook does not deadlock. An empty answer leaves the request's own header alone.
    UserAgentHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = userAgentHook();
    }
    if (!hook)
        return;
    std::string agent = hook(request);
    if (!agent.empty())
        request.setHeader("User-Agent", agent);
}

void URLConnectionDelegate::didReceiveAuthenticationChallenge(URLConnection& connection,
                                                              const AuthenticationChallenge&) {
    // A delegate that does not handle challenges must still answer, or the load would wait.
    connection.continueWithoutCredential();
}

// Carries one protocol's events onto the connection's run loop. A client that has been
// detached (the connection moved on to a redirect, or was cancelled) drops its events.
class URLConnection::Client : public URLProtocolClient {
public:
    Client(std::weak_ptr<URLConnection> connection, std::shared_ptr<RunLoop> loop,
           std::uint64_t generation, std::shared_ptr<URLDataSink> sink)
        : connection_(std::move(connection)), loop_(loop), generation_(generation),
          sink_(std::move(sink)) {}

    // Stops new events from being posted and the sink from being fed. Events already in the loop's
    // queue are caught by the checks inside deliver().
    void detach() { detached_ = true; }

    void didReceiveResponse(URLProtocol&, const URLResponse& response) override {
        // The sink is called right here, on whichever thread the protocol reports from, while the
        // delegate hears of the response later on the loop.
        if (sink_ && !detached_)
            sink_->begin(response);
        deliver([response](URLConnection& c) {
            if (c.delegate_)
                c.delegate_->didReceiveResponse(c, response);
        });
    }

    void didLoadData(URLProtocol&, std::string_view data) override {
        // With a sink the delegate gets no data events, so the bytes are neither copied nor
        // queued.
        if (sink_) {
            if (!detached_)
                sink_->write(data);
            return;
        }
        // The view need not outlive this call, so the queued event carries its own copy.
        deliver([bytes = std::string(data)](URLConnection& c) {
            if (c.delegate_)
                c.delegate_->didReceiveData(c, bytes);
        });
    }

    void wasRedirected(URLProtocol&, const URLRequest& newRequest,
                       const URLResponse& redirectResponse, std::string body) override {
        deliver([newRequest, redirectResponse, body = std::move(body)](URLConnection& c) {
            c.followRedirect(newRequest, redirectResponse, body);
        });
    }

    void didReceiveChallenge(URLProtocol&, const AuthenticationChallenge& challenge) override {
        deliver([challenge](URLConnection& c) {
            // Set before the delegate is called, because it may answer within the call and
            // answerChallenge() ignores an answer while this is false.
            c.challengePending_ = true;
            if (c.delegate_)
                c.delegate_->didReceiveAuthenticationChallenge(c, challenge);
            else
                c.continueWithoutCredential();
        });
    }

    void didFail(URLProtocol&, const URLError& error) override {
        deliver([error](URLConnection& c) { c.finishWith(error); });
    }

    void didFinishLoading(URLProtocol&) override {
        // Ended before the finish is posted, so the sink is complete by the time the delegate
        // hears of it.
        if (sink_ && !detached_)
            sink_->end();
        deliver([](URLConnection& c) { c.finishWith(std::nullopt); });
    }

private:
    template <class F> void deliver(F event) {
        if (detached_)
            return;
        // The event holds a weak reference, so the queue does not keep a connection alive. The
        // checks run on the loop when the event's turn comes: one posted by load 1 is dropped if a
        // redirect has meanwhile raised the generation to 2.
        loop_->post(
            [weak = connection_, event = std::move(event), generation = generation_]() mutable {
                auto c = weak.lock();
                if (!c || c->generation_ != generation || c->state_ != State::Loading)
                    return;
                event(*c);
            });
    }

    std::weak_ptr<URLConnection> connection_;
    std::shared_ptr<RunLoop> loop_;
    std::uint64_t generation_;
    std::shared_ptr<URLDataSink> sink_;
    // Atomic because the connection may detach the client while a protocol reports from another
    // thread.
    std::atomic<bool> detached_{false};
};

std::shared_ptr<URLConnection> URLConnection::create(URLRequest request,
                                                     URLConnectionDelegate* delegate,
                                                     bool startImmediately,
                                                     std::shared_ptr<RunLoop> deliveryLoop) {
    if (!deliveryLoop) // the main loop lives as long as the process: nothing to own
        deliveryLoop = std::shared_ptr<RunLoop>(&RunLoop::main(), [](RunLoop*) {});
    std::shared_ptr<URLConnection> c(
        new URLConnection(std::move(request), delegate, std::move(deliveryLoop)));
    // Has to wait until the shared_ptr exists, since start() calls shared_from_this().
    if (startImmediately)
        c->start();
    return c;
}

URLConnection::URLConnection(URLRequest request, URLConnectionDelegate* delegate,
                             std::shared_ptr<RunLoop> loop)
    : original_(request), current_(std::move(request)), delegate_(delegate),
      loop_(std::move(loop)) {}

URLConnection::~URLConnection() {
    // Detached before the stop, so anything the protocol reports while stopping is dropped.
    if (client_)
        client_->detach();
    if (protocol_)
        protocol_->stopLoading();
}

void URLConnection::start() {
    if (state_ != State::Idle)
        return;
    state_ = State::Loading;
    // Keeps the connection alive while it loads, even if the caller drops its reference;
    // finishWith() and cancel() release it.
    selfWhileLoading_ = shared_from_this();
    applyUserAgentHook(current_);
    startLoad(current_);
}

void URLConnection::startLoad(const URLRequest& request) {
    if (client_)
        client_->detach();
    if (protocol_)
        protocol_->stopLoading();
    // The new generation makes events still queued from the previous load stale. The sink is
    // handed over here, so it must be set before the load starts.
    client_ = std::make_shared<Client>(weak_from_this(), loop_, ++generation_, sink_);
    protocol_ = makeProtocol(request, client_);
    protocol_->startLoading();
}

void URLConnection::followRedirect(const URLRequest& next, const URLResponse& response,
                                   const std::string& body) {
    if (++redirects_ > kMaxRedirects) {
        URLError e;
        e.code = error::httpTooManyRedirects;
        e.message = "too many HTTP redirects";
        e.url = current_.url;
        finishWith(e);
        return;
    }
    URLRequest proposed = next;
    // Applied before the delegate is asked, so that it sees the request with its agent, and again
    // below because it may return a different one.
    applyUserAgentHook(proposed);
    std::optional<URLRequest> chosen =
        delegate_ ? delegate_->willSendRequest(*this, proposed, response) : proposed;
    if (state_ != State::Loading)
        return; // the delegate cancelled
    if (chosen) {
        current_ = *chosen;
        applyUserAgentHook(current_);
        startLoad(current_);
        return;
    }
    // Not followed: the redirect response is the result.
    if (sink_) {
        // The sink has not seen the redirect response yet, as wasRedirected does not pass it on,
        // so response and body are given to it here in one go.
        sink_->begin(response);
        if (!body.empty())
            sink_->write(body);
        sink_->end();
    }
    if (delegate_) {
        delegate_->didReceiveResponse(*this, response);
        // The state is read again after each delegate call, because the delegate may cancel inside
        // it.
        if (state_ == State::Loading && !body.empty() && !sink_)
            delegate_->didReceiveData(*this, body);
    }
    if (state_ == State::Loading)
        finishWith(std::nullopt);
}

void URLConnection::finishWith(std::optional<URLError> error) {
    if (state_ != State::Loading)
        return;
    // Set before the delegate is told, so a cancel() from inside its callback does nothing and the
    // result is reported once.
    state_ = State::Done;
    auto keep = selfWhileLoading_; // the delegate may drop its last reference
    selfWhileLoading_.reset();
    if (delegate_) {
        if (error)
            delegate_->didFailWithError(*this, *error);
        else
            delegate_->didFinishLoading(*this);
    }
}

void URLConnection::cancel() {
    if (state_ == State::Done)
        return;
    state_ = State::Done;
    // Drops events already queued. The delegate gets no call for a cancel, so whoever cancels has
    // to note the end itself.
    ++generation_;
    if (client_)
        client_->detach();
    if (protocol_)
        protocol_->stopLoading();
    // Holds the object until this function returns, in case the reference to itself was the last
    // one.
    auto keep = selfWhileLoading_;
    selfWhileLoading_.reset();
}

void URLConnection::answerChallenge(ChallengeDisposition disposition,
                                    std::optional<Credential> credential) {
    // Each challenge takes one answer; a second one, or one that comes after the end of the load,
    // is ignored.
    if (!challengePending_ || state_ != State::Loading || !protocol_)
        return;
    challengePending_ = false;
    protocol_->didAnswerChallenge(disposition, credential);
}

void URLConnection::useCredential(const Credential& credential) {
    answerChallenge(ChallengeDisposition::UseCredential, credential);
}

void URLConnection::continueWithoutCredential() {
    answerChallenge(ChallengeDisposition::ContinueWithoutCredential, std::nullopt);
}

void URLConnection::cancelAuthenticationChallenge() {
    answerChallenge(ChallengeDisposition::Cancel, std::nullopt);
}

namespace {

// Collects a load's result for the blocking functions. Its methods run on the caller's own thread
// inside runUntil, so its fields need no lock.
class SyncCollector : public URLConnectionDelegate {
public:
    void didReceiveResponse(URLConnection&, const URLResponse& r) override {
        response = r;
        body.clear(); // a new response starts a new body
    }
    void didReceiveData(URLConnection& connection, std::string_view data) override {
        // Tested before appending, so the body does not grow past the limit: with maxBytes 10 and
        // 8 bytes held, a piece of 3 ends the load and is not kept. A total of exactly 10 passes.
        if (body.size() + data.size() > maxBytes) {
            // Past the limit nothing more is kept: the load ends here.
            connection.cancel();
            error = URLError{error::dataLengthExceedsMaximum, "The response is too large.",
                             connection.currentRequest().url};
            // Set by hand because cancel() makes no delegate call, and runUntil would otherwise
            // wait out its limit.
            done = true;
            return;
        }
        body.append(data);
    }
    void didFailWithError(URLConnection&, const URLError& e) override {
        error = e;
        done = true;
    }
    void didFinishLoading(URLConnection&) override { done = true; }

    URLResponse response;
    std::string body;
    std::optional<URLError> error;
    bool done = false;
    size_t maxBytes = std::numeric_limits<size_t>::max();
};

} // namespace

std::string sendSynchronousRequest(const URLRequest& request, URLResponse* response,
                                   std::optional<URLError>* error) {
    // The events go to a loop of this thread alone, so a synchronous request on the main
    // thread blocks it as on the platform, and runs none of its other work meanwhile.
    auto loop = std::make_shared<RunLoop>();
    SyncCollector collector;
    auto connection = URLConnection::create(request, &collector, false, loop);
    connection->start();
    // A backstop well above the request's own timeout: 10 seconds gives 70, and an unset timeout
    // counts as 60 and gives 270.
    double limit = (request.timeoutSeconds > 0 ? request.timeoutSeconds : 60) * 4 + 30;
    if (!loop->runUntil([&] { return collector.done; }, limit)) {
        // The collector lives on this stack frame, so the connection must be cancelled before
        // returning, or a later event could reach a dead object.
        connection->cancel();
        collector.error = URLError{error::timedOut, "The request timed out.", request.url};
    }
    if (response)
        *response = collector.response;
    if (error)
        *error = collector.error;
    // After a failure any partial body is dropped, though `response` still gets what had arrived.
    // An empty result alone does not tell a failure from an empty body; `error` does.
    if (collector.error)
        return {};
    return collector.body;
}

// Like sendSynchronousRequest, but with a size limit, and with `seconds` used both as the
// request's timeout and, without any margin, as the limit for the whole load including redirects.
std::string sendBoundedRequest(const URLRequest& request, size_t maxBytes, double seconds,
                               URLResponse* response, std::optional<URLError>* error) {
    auto loop = std::make_shared<RunLoop>();
    SyncCollector collector;
    collector.maxBytes = maxBytes;
    URLRequest bounded = request;
    bounded.timeoutSeconds = seconds;
    auto connection = URLConnection::create(bounded, &collector, false, loop);
    connection->start();
    if (!loop->runUntil([&] { return collector.done; }, seconds)) {
        connection->cancel();
        collector.error = URLError{error::timedOut, "The request timed out.", request.url};
    }
    if (response)
        *response = collector.response;
    if (error)
        *error = collector.error;
    if (collector.error)
        return {};
    return collector.body;
}

} // namespace platform::net
