/*
 * Wraps a platform connection and forwards its events to one delegate, adding the wrapper itself
 * so that the delegate can read its tag and url. From creation the object holds a reference to
 * itself, which finishing, failing or cancelling gives up through release.
 */
#include "downloads/CustomURLConnection.h"

#include "platform/RunLoop.h"

namespace kestrel {

namespace net = platform::net;

std::shared_ptr<CustomURLConnection>
CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
    net::URLRequest request, CustomURLConnectionDelegate* delegate, bool startImmediately,
    std::string tag, std::string url) {
    // The constructor is private, so std::make_shared cannot be used.
    std::shared_ptr<CustomURLConnection> c(new CustomURLConnection());
    c->tag = std::move(tag);
    c->url = std::move(url);
    c->delegate_ = delegate;
    // The platform connection gets only a raw pointer to this object, so this reference keeps it
    // valid. An object that is never started stays alive until it is cancelled.
    c->selfWhileLoading_ = c;
    c->connection_ = net::URLConnection::create(std::move(request), c.get(), false);
    if (startImmediately)
        c->connection_->start();
    return c;
}

CustomURLConnection::~CustomURLConnection() {
    if (connection_)
        connection_->cancel();
}

void CustomURLConnection::start() {
    if (connection_)
        connection_->start();
}

void CustomURLConnection::cancel() {
    if (connection_)
        connection_->cancel();
    // Cleared so that the delegate hears nothing more, and may itself be destroyed afterwards.
    delegate_ = nullptr;
    release();
}

// Moving empties the member, so a second call does nothing, as when a delegate cancels while
// handling the final event.
void CustomURLConnection::release() {
    // Let go on the next turn of the loop, so that a delegate may still use the object
    // while it handles the last event.
    if (auto self = std::move(selfWhileLoading_))
        platform::RunLoop::main().post([self] {});
}

std::optional<net::URLRequest>
CustomURLConnection::willSendRequest(net::URLConnection&, const net::URLRequest& request,
                                     const net::URLResponse& redirect) {
    if (!delegate_)
        return request;
    return delegate_->connectionWillSendRequest(*this, request, redirect);
}

void CustomURLConnection::didReceiveResponse(net::URLConnection&,
                                             const net::URLResponse& response) {
    // Stored before the delegate is told, so it can already read both fields.
    mime = response.mimeType;
    filename = response.suggestedFilename;
    if (delegate_)
        delegate_->connectionDidReceiveResponse(*this, response);
}

void CustomURLConnection::didReceiveData(net::URLConnection&, std::string_view data) {
    if (delegate_)
        delegate_->connectionDidReceiveData(*this, data);
}

void CustomURLConnection::didFailWithError(net::URLConnection&, const net::URLError& error) {
    if (delegate_)
        delegate_->connectionDidFailWithError(*this, error);
    release();
}

void CustomURLConnection::didFinishLoading(net::URLConnection&) {
    if (delegate_)
        delegate_->connectionDidFinishLoading(*this);
    // Comes after the delegate's call, so the self-reference lasts through the final event unless
    // the delegate cancels.
    release();
}

} // namespace kestrel
