// An asynchronous URL connection that carries a tag naming its purpose, so that the one
// delegate of all such connections can hand each finished body to the right handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLConnection.h"

namespace kestrel {

class CustomURLConnection;

// Events of a tagged connection, on the main run loop, in order.
class CustomURLConnectionDelegate {
public:
    virtual ~CustomURLConnectionDelegate() = default;
    virtual std::optional<platform::net::URLRequest>
    connectionWillSendRequest(CustomURLConnection&, const platform::net::URLRequest& request,
                              const platform::net::URLResponse&) {
        return request;
    }
    virtual void connectionDidReceiveResponse(CustomURLConnection&,
                                              const platform::net::URLResponse&) {}
    virtual void connectionDidReceiveData(CustomURLConnection&, std::string_view) {}
    virtual void connectionDidFailWithError(CustomURLConnection&, const platform::net::URLError&) {}
    virtual void connectionDidFinishLoading(CustomURLConnection&) {}
};

class CustomURLConnection : public std::enable_shared_from_this<CustomURLConnection>,
                            private platform::net::URLConnectionDelegate {
public:
    // Starts loading at once (the application always starts its connections immediately).
    // The connection keeps itself alive until it finished or failed; the delegate must
    // outlive it or cancel it.
    static std::shared_ptr<CustomURLConnection> initWithRequestDelegateStartImmediatelyTagUrl(
        platform::net::URLRequest request, CustomURLConnectionDelegate* delegate,
        bool startImmediately, std::string tag, std::string url);
    ~CustomURLConnection() override;

    void start();
    void cancel();

    std::string tag;
    std::string url;
    // From the response; empty until one arrived.
    std::string mime;
    std::string filename;

private:
    CustomURLConnection() = default;

    std::optional<platform::net::URLRequest>
    willSendRequest(platform::net::URLConnection&, const platform::net::URLRequest& request,
                    const platform::net::URLResponse& redirectResponse) override;
    void didReceiveResponse(platform::net::URLConnection&,
                            const platform::net::URLResponse& response) override;
    void didReceiveData(platform::net::URLConnection&, std::string_view data) override;
    void didFailWithError(platform::net::URLConnection&,
                          const platform::net::URLError& error) override;
    void didFinishLoading(platform::net::URLConnection&) override;
    void release();

    CustomURLConnectionDelegate* delegate_ = nullptr;
    std::shared_ptr<platform::net::URLConnection> connection_;
    std::shared_ptr<CustomURLConnection> selfWhileLoading_;
};

} // namespace kestrel
