// The transfer web server: civetweb underneath, every request answered by a
// MyHTTPConnection on civetweb's worker threads, advertised on the local network.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "transfer/ConnectionGuard.h"
#include "transfer/Ipv6Relay.h"
#include "transfer/LoginThrottle.h"
#include "transfer/TransferLogin.h"

struct mg_context;

namespace platform {
class ServiceAdvertiser;
}

namespace kestrel {

// The sockets downloads are being sent on, so that stopping the server ends them at once
// instead of waiting for their clients to finish. Used from civetweb's worker threads.
class ActiveTransfers {
public:
    // False when the server is stopping: the transfer must not begin.
    bool begin(int socket);
    void end(int socket);
    bool stopping() const;
    // Refuses new transfers and cuts the running ones off.
    void stopAll();
    void reset();

private:
    mutable std::mutex mutex_;
    std::set<int> sockets_;
    bool stopping_ = false;
};

class HTTPServer {
public:
    HTTPServer();
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    void setType(std::string type) { type_ = std::move(type); }
    // 0: any free port.
    void setPort(std::uint16_t port) { port_ = port; }
    // Tried, and the ports after it, when the port cannot be bound; 0 for none.
    void setFallbackPort(std::uint16_t port) { fallbackPort_ = port; }
    void setDocumentRoot(std::string webRoot) { webRoot_ = std::move(webRoot); }
    void setDocumentsFolder(std::string documents) { documents_ = std::move(documents); }
    // The account every request must give (HTTP Basic), or none for an open server. May be
    // changed while the server runs.
    void setLogin(std::optional<FtpLogin> login);
    std::optional<FtpLogin> login() const;
    // The account of the drive under "/dav/", asked for even when the page is open.
    void setDavLogin(std::optional<FtpLogin> login);
    std::optional<FtpLogin> davLogin() const;

    // The token the page must send with every change, new on each start.
    std::string pageToken() const;

    bool start();
    void stop();
    bool isRunning() const { return context_ != nullptr; }
    // The port really listened on, 0 when not running.
    std::uint16_t listeningPort() const { return listeningPort_; }
    // The port for WebDAV clients: the same server, reached through a relay that carries
    // the methods civetweb does not know (COPY, MOVE). The one after the server's port
    // where it is free, else any. 0 when not running.
    std::uint16_t davPort() const { return davRelay_.listeningPort(); }

    // Most connections served at once; further clients wait in the listen queue.
    static constexpr int maxConnections = 128;
    // Seconds a client may stall a request's body or a reply before it is dropped. Long: a
    // player paused on a streamed file reads nothing meanwhile.
    static int requestTimeoutSeconds;
    // Seconds a connection may take to send a request header (from its start, or from the
    // end of its last reply: the keep-alive wait), and connections one address may hold.
    static double headerTimeoutSeconds;
    static constexpr std::size_t maxConnectionsPerAddress = 16;

    const std::string& documentsFolder() const { return documents_; }
    const std::string& documentRoot() const { return webRoot_; }
    ActiveTransfers& activeTransfers() { return transfers_; }
    // Shared with the FTP server, so that guesses on both count together.
    const std::shared_ptr<LoginThrottle>& loginThrottle() const { return throttle_; }
    ConnectionGuard& connectionGuard() { return guard_; }

private:
    bool startOn(std::uint16_t port);

    std::string type_ = "_http._tcp.";
    std::uint16_t port_ = 80;
    std::uint16_t fallbackPort_ = 8080;
    std::string webRoot_;
    std::string documents_;
    mg_context* context_ = nullptr;
    std::uint16_t listeningPort_ = 0;
    std::unique_ptr<platform::ServiceAdvertiser> advertiser_;
    ActiveTransfers transfers_;
    ConnectionGuard guard_;
    Ipv6Relay relay_{guard_, maxConnectionsPerAddress};
    Ipv6Relay davRelay_{guard_, maxConnectionsPerAddress};
    mutable std::mutex loginMutex_;
    std::optional<FtpLogin> login_;
    std::optional<FtpLogin> davLogin_;
    std::string pageToken_;
    std::shared_ptr<LoginThrottle> throttle_ = std::make_shared<LoginThrottle>();
};

} // namespace kestrel
