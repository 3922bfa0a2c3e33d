// The proxy protocol: takes every request of the loading system that is not for a local
// resource and sends it through the chosen proxy, answering the proxy's challenges, passing
// on the server's, reporting redirects and inflating gzip bodies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zlib.h>

#include "platform/net/HTTPClientConnection.h"
#include "platform/net/URLProtocol.h"
#include "proxy/ProxyChoice.h"

namespace kestrel {

// Inflates a gzip or zlib stream as its pieces arrive and gives the whole once its end has
// come; the same result as gzipInflate on all the pieces at that moment, without inflating
// them again for every piece.
class GzipCollector {
public:
    GzipCollector();
    ~GzipCollector();
    GzipCollector(const GzipCollector&) = delete;
    GzipCollector& operator=(const GzipCollector&) = delete;

    enum class Result { Incomplete, Complete, Broken };
    Result append(std::string_view piece);
    // The inflated bytes of the completed stream; the collector starts afresh.
    std::string take();

    // A body that inflates to more than this is refused as broken.
    static constexpr size_t kMaxInflated = size_t{1} << 30;

private:
    void reset();
    z_stream stream_{};
    bool open_ = false;
    std::string out_;
};

class ProxyURLProtocol : public platform::net::URLProtocol,
                         public platform::net::HTTPClientConnectionDelegate {
public:
    // What the choice needs besides the stored settings, asked for when a request starts.
    using Environment = std::function<ProxyEnvironment()>;
    // Asks the application to reload the web view (a redirect to the same address).
    using Reloader = std::function<void()>;

    static constexpr const char* kClassName = "ProxyURLProtocol";

    static bool canInitWithRequest(const platform::net::URLRequest& request);
    static platform::net::URLRequest
    canonicalRequestForRequest(const platform::net::URLRequest& request) {
        return request;
    }
    // The class as the loading system registers it.
    static platform::net::URLProtocolClass protocolClass(Environment environment,
                                                         Reloader reloader);

    ProxyURLProtocol(const platform::net::URLRequest& request,
                     std::shared_ptr<platform::net::URLProtocolClient> client,
                     Environment environment, Reloader reloader);
    ~ProxyURLProtocol() override;

    void startLoading() override;
    void stopLoading() override;

    // Inflated data, or nullopt when the data are not (yet) a complete gzip or zlib stream;
    // empty data are returned as they are.
    static std::optional<std::string> gzipInflate(const std::string& data);

    // The connection's events.
    void connectionDidReceiveResponse(platform::net::HTTPClientConnection&,
                                      const platform::net::URLResponse& response) override;
    void connectionDidReceiveData(platform::net::HTTPClientConnection&,
                                  std::string_view data) override;
    void connectionDidFinishLoading(platform::net::HTTPClientConnection&) override;
    void connectionDidFailWithError(platform::net::HTTPClientConnection&,
                                    const platform::net::URLError& error) override;
    void connectionDidReceiveAuthenticationChallenge(
        platform::net::HTTPClientConnection&,
        const platform::net::AuthenticationChallenge& challenge) override;

    // A percent-escaped form of a Location value (bytes outside the address characters
    // escaped as UTF-8; escapes already there kept).
    static std::string escapeLocation(const std::string& location);
    // The request with pipelining as ProxySettings asks.
    static platform::net::URLRequest mutableCopy(const platform::net::URLRequest& request);
    // The property that carries the pipelining choice on a request.
    static constexpr const char* kPipeliningProperty = "HTTPShouldUsePipelining";

private:
    void dropConnection();
    void failUninflated();

    // The events come one at a time on the network thread and alone touch the fields
    // below, except `connection`, which start and stop set too: the mutex guards that
    // pointer only, never a call into the connection (its events hold the connection's own
    // lock, and cancel waits for them).
    std::mutex connectionMutex_;
    platform::net::URLRequest request;
    std::shared_ptr<platform::net::HTTPClientConnection> connection;
    std::string data;
    bool isGzippedResponse = false;
    GzipCollector gzip_;
    bool done_ = false;
    Environment environment_;
    Reloader reloader_;
    ProxyEnvironment current_;
    platform::net::ProxyDictionary proxy_;
};

} // namespace kestrel
