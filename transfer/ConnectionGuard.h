// Keeps one host from taking every place of the web server. civetweb gives each connection
// a worker thread from the moment it is accepted, so clients that open connections and never
// finish a request header would hold every worker. The guard watches the server's
// connections: one still waiting for its request header after a short time is cut, and a
// host holding more than its share has its waiting connections cut, newest first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/ProcessSockets.h"

namespace kestrel {

class ConnectionGuard {
public:
    struct Limits {
        // Connections one address may hold at once.
        std::size_t perAddress = 16;
        // Seconds a connection may wait for its next request header: from its start, or
        // from the end of its last reply.
        double headerSeconds = 10;
        // Leaves IPv6 sockets on the port alone: they are the relay's, whose connections
        // to the server are watched instead.
        bool ipv4Only = false;
    };

    ConnectionGuard() = default;
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Starts watching the connections on `port` every `periodSeconds`.
    void watch(int port, Limits limits, double periodSeconds = 0.25);
    void stop();

    // From civetweb's workers: a request's header has arrived, its reply has been sent.
    void requestBegan(const std::string& address, int port);
    void requestEnded(const std::string& address, int port);

    // A connection from loopback `port` carries a client of the IPv6 relay: it counts as
    // that client's.
    void relayed(int port, const std::string& client);
    void relayEnded(int port);
    // The client a connection from `address`:`port` stands for: the relay's client when it
    // is a relayed one, else `address` itself.
    std::string clientOf(const std::string& address, int port);

    // One look at the connections; what `watch` does every period.
    void sweep();

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<std::string, int>;
    struct Tracked {
        Clock::time_point waitingSince;
        bool inRequest = false;
    };

    std::vector<ServerSocket> connectionsToCut(const std::vector<ServerSocket>& sockets);
    void track(const std::vector<ServerSocket>& sockets, Clock::time_point now);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, Tracked> connections_;
    std::map<int, std::string> relayedClients_;
    Limits limits_;
    int port_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kestrel
