/*
 * Runs the transfer web server on civetweb: opens the listening port, answers requests on
 * civetweb's worker threads and shuts everything down again. start() prepares the state of a run
 * and tries ports through startOn(), which also sets up the connection guard and the relays. The
 * server pointer handed to civetweb leads its callbacks back to this object. Logins and the page
 * token sit behind one mutex because workers read them while they may change; the folders are read
 * without a lock, so they must be set before start().
 */
#include "transfer/HTTPServer.h"

#include <cstdio>
#include <random>
#include <string>
#include <sys/socket.h>

#include <civetweb.h>

#include "platform/Log.h"
#include "platform/net/ServiceAdvertiser.h"
#include "transfer/MyHTTPConnection.h"
#include "transfer/ReplacedFile.h"

using platform::klog;

namespace kestrel {

// Both timeouts are read in startOn(), so a change takes effect at the next start.
int HTTPServer::requestTimeoutSeconds = 300;
double HTTPServer::headerTimeoutSeconds = 10;

// The check and the insert share one lock, so a socket is either refused or already in the set
// when stopAll() walks it; no download can slip in between.
bool ActiveTransfers::begin(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    sockets_.insert(socket);
    return true;
}

void ActiveTransfers::end(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(socket);
}

bool ActiveTransfers::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void ActiveTransfers::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The sockets stay open (civetweb closes them); shutting them down wakes every wait on
    // them and fails every further write. A socket stays registered until its sender
    // returns, so none of these can have been closed and reused meanwhile.
    for (int socket : sockets_)
        ::shutdown(socket, SHUT_RDWR);
}

// Only for when no transfer is running, since it forgets the registered sockets; start() calls it
// after stop().
void ActiveTransfers::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    sockets_.clear();
}

namespace {

// Runs on a civetweb worker thread with a fresh MyHTTPConnection per request. The logins and the
// token are fetched as copies, so no lock is held while the request is served.
int handleRequest(mg_connection* conn, void* data) {
    auto* server = static_cast<HTTPServer*>(data);
    MyHTTPConnection connection(server->documentsFolder(), server->documentRoot(),
                                &server->activeTransfers());
    connection.requireLogin(server->login());
    connection.requireDavLogin(server->davLogin());
    connection.requirePageToken(server->pageToken());
    const mg_request_info* info = mg_get_request_info(conn);
    // A relayed client reaches civetweb from loopback, so its address alone would make all relayed
    // clients look like one. The guard is asked by address and port because the relay reports each
    // inner port together with the real client.
    connection.useLoginThrottle(
        server->loginThrottle().get(),
        server->connectionGuard().clientOf(info->remote_addr, info->remote_port));
    int status = connection.handleRequest(conn);
    // civetweb takes 0 from a handler to mean that the request was not handled and would go on to
    // answer it itself.
    return status == 0 ? 500 : status;
}

HTTPServer& serverOf(const mg_connection* conn) {
    return *static_cast<HTTPServer*>(mg_get_user_data(mg_get_context(conn)));
}

int beginRequest(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    serverOf(conn).connectionGuard().requestBegan(info->remote_addr, info->remote_port);
    return 0; // civetweb goes on to the handler
}

void endRequest(const mg_connection* conn, int) {
    const mg_request_info* info = mg_get_request_info(conn);
    serverOf(conn).connectionGuard().requestEnded(info->remote_addr, info->remote_port);
}

int logMessage(const mg_connection*, const char* message) {
    klog("HTTP: %@", message);
    // Nonzero tells civetweb that the message is dealt with, so it does not log it as well.
    return 1;
}

} // namespace

void HTTPServer::setLogin(std::optional<FtpLogin> login) {
    std::lock_guard<std::mutex> lock(loginMutex_);
    login_ = std::move(login);
}

// Returns a copy, since a reference would be read after the lock is gone, while setLogin() may be
// replacing the value.
std::optional<FtpLogin> HTTPServer::login() const {
    std::lock_guard<std::mutex> lock(loginMutex_);
    return login_;
}

HTTPServer::HTTPServer() {
    // A function-local static runs its initialiser once per process, however many servers are
    // made; the comma expression only gives it a value to hold.
    static bool initialised = (mg_init_library(0), true);
    (void)initialised;
}

HTTPServer::~HTTPServer() {
    stop();
}

bool HTTPServer::startOn(std::uint16_t port) {
    // Both address families on one socket ("+port") where civetweb was built with IPv6;
    // Debian's is not, and then IPv6 clients come through the relay.
    static const bool ipv6 = mg_check_feature(8) != 0;
    std::string ports = (ipv6 ? "+" : "") + std::to_string(port);
    std::string threads = std::to_string(maxConnections);
    std::string timeout = std::to_string(requestTimeoutSeconds * 1000);
    // The cast makes whole milliseconds: 10 seconds become "10000", not "10000.000000".
    std::string keepAlive = std::to_string(static_cast<long>(headerTimeoutSeconds * 1000));
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "num_threads",
                             threads.c_str(),
                             "request_timeout_ms",
                             timeout.c_str(),
                             "enable_keep_alive",
                             "yes",
                             "keep_alive_timeout_ms",
                             keepAlive.c_str(),
                             "enable_directory_listing",
                             "no",
                             "listen_backlog",
                             "256",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = &logMessage;
    callbacks.begin_request = &beginRequest;
    callbacks.end_request = &endRequest;
    context_ = mg_start(&callbacks, this, options);
    if (!context_) {
        return false;
    }
    mg_set_request_handler(context_, "/", &handleRequest, this);
    // With port 0 the system picks the port, so the real number is read back; the guard, the
    // relays and the advertiser all need it.
    mg_server_port bound[4]{};
    int n = mg_get_server_ports(context_, 4, bound);
    listeningPort_ = n > 0 ? static_cast<std::uint16_t>(bound[0].port) : port;
    guard_.watch(listeningPort_, {maxConnectionsPerAddress, headerTimeoutSeconds, !ipv6});
    if (!ipv6) {
        relay_.rewriteMethods(true);
        // The relay can take the same port number because its socket is IPv6 only and civetweb's
        // is IPv4 here.
        relay_.start(listeningPort_);
    }
    davRelay_.rewriteMethods(true);
    // A server on 8080 gets its WebDAV relay on 8081. If that port cannot be bound, or the server
    // has 65535 and no port follows, port 0 lets the system choose one.
    if (listeningPort_ == 65535 ||
        !davRelay_.start(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), listeningPort_ + 1),
                         listeningPort_))
        davRelay_.start(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0), listeningPort_);
    return true;
}

void HTTPServer::setDavLogin(std::optional<FtpLogin> login) {
    std::lock_guard<std::mutex> lock(loginMutex_);
    davLogin_ = std::move(login);
}

std::optional<FtpLogin> HTTPServer::davLogin() const {
    std::lock_guard<std::mutex> lock(loginMutex_);
    return davLogin_;
}

std::string HTTPServer::pageToken() const {
    std::lock_guard<std::mutex> lock(loginMutex_);
    return pageToken_;
}

bool HTTPServer::start() {
    stop();
    {
        std::random_device random;
        char text[33];
        // Four 32-bit values of eight hex digits each give 32 characters, plus the terminator.
        std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(),
                      random());
        std::lock_guard<std::mutex> lock(loginMutex_);
        pageToken_ = text;
    }
    // stop() leaves the transfers marked as stopping; without this, begin() would refuse every
    // download of the new run.
    transfers_.reset();
    // Uploads cut off by the end of an earlier run are of no use to anyone.
    if (!documents_.empty()) {
        // Done before listening, so no upload of this run can be among the files removed.
        if (int removed = removeStaleUploads(documents_)) {
            klog("removed %d unfinished uploads", removed);
        }
    }
    bool started = startOn(port_);
    // With 8080 this tries 8080 to 8179 and ends at the first success. The counter is wider than a
    // port, so it can pass 65535 and end the loop instead of wrapping to 0.
    for (unsigned p = fallbackPort_;
         !started && fallbackPort_ != 0 && p < fallbackPort_ + 100u && p <= 65535; ++p) {
        started = startOn(static_cast<std::uint16_t>(p));
    }
    if (!started) {
        klog("HTTP server could not listen on port %u", static_cast<unsigned>(port_));
        return false;
    }
    klog("HTTP server listening on port %u", static_cast<unsigned>(listeningPort_));
    advertiser_ = std::make_unique<platform::ServiceAdvertiser>(type_, listeningPort_);
    return true;
}

// Also run by start() and the destructor, so it has to cope with a server that is not running. The
// relays end before the guard because their closing links still report to it. stopAll() must
// precede mg_stop(), which waits for the workers: a download to a paused client could otherwise
// hold it up until the request timeout.
void HTTPServer::stop() {
    advertiser_.reset();
    relay_.stop();
    davRelay_.stop();
    guard_.stop();
    if (context_) {
        transfers_.stopAll();
        mg_stop(context_);
        context_ = nullptr;
    }
    listeningPort_ = 0;
}

} // namespace kestrel
