// The companion service: every path of the contract, served by civetweb.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "companion/Config.h"
#include "companion/Fetcher.h"
#include "companion/TlsFront.h"

struct mg_context;
struct mg_connection;

namespace companion {

struct Request {
    std::string path;  // decoded, repeated slashes collapsed
    std::string query; // raw
    std::string host;  // this service as the client named it ("host:port")
};

struct Response {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
    std::string filePath; // sent from disk (with ranges) instead of body
};

class Server {
public:
    Server(Config config, std::string dataDir);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on `address` ("127.0.0.1", "0.0.0.0", "[::]") and `port` (0: any free port).
    // With a TLS certificate configured the same port answers https as well.
    bool start(const std::string& address, std::uint16_t port);
    void stop();
    std::uint16_t port() const { return port_; }

    // One request, without the network: what every connection goes through.
    Response handle(const Request& request);

    const Config& config() const { return config_; }
    FetchLimits fetchLimits() const;

    static constexpr int kThreads = 128;

private:
    Response checkMedia(const std::map<std::string, std::string>& q);
    Response metadata(const std::map<std::string, std::string>& q);
    Response kindle(const std::map<std::string, std::string>& q);
    Response nowPlaying(const std::map<std::string, std::string>& q);
    Response pageScript();
    Response backgrounds(const Request& r);
    Response themeVideo(const std::string& name);

    bool startPlain(const std::string& address, std::uint16_t port);
    Response handleOnFullStack(const Request& request);
    static int onRequest(mg_connection* conn, void* self);

    Config config_;
    std::string dataDir_;
    mg_context* context_ = nullptr;
    TlsFront front_;
    std::uint16_t port_ = 0;

    struct CachedNowPlaying {
        std::string json;
        long long at = 0;
    };
    std::mutex nowMutex_;
    std::map<std::string, CachedNowPlaying> nowCache_;
};

} // namespace companion
