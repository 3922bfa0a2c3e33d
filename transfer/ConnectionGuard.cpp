/*
 * Watches the connections of one server port from a background thread and shuts down those that
 * hold a place without sending a request. Each sweep takes the current socket list, merges it with
 * what the request callbacks recorded, and picks the sockets to cut. The mutex guards the records
 * shared by the sweeping thread, the callbacks and the owner.
 */
#include "transfer/ConnectionGuard.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Log.h"

using platform::klog;

namespace kestrel {

namespace {
constexpr auto shareGrace = std::chrono::milliseconds(500);
} // namespace

ConnectionGuard::~ConnectionGuard() {
    stop();
}

void ConnectionGuard::watch(int port, Limits limits, double periodSeconds) {
    // An earlier thread has to be joined first, since assigning to a joinable std::thread ends the
    // program. It comes before the lock because stop() takes the same mutex.
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    limits_ = limits;
    stopping_ = false;
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(periodSeconds));
    thread_ = std::thread([this, period] {
        std::unique_lock<std::mutex> wait(mutex_);
        // wait_for returns the predicate's value: false when the period ran out, which means
        // sweep, and true once stop() was called, which ends the thread.
        while (!wake_.wait_for(wait, period, [this] { return stopping_; })) {
            // sweep() locks mutex_ itself and the mutex is not recursive, so it must be released
            // around the call.
            wait.unlock();
            sweep();
            wait.lock();
        }
    });
}

void ConnectionGuard::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join happens without the lock, because the thread needs mutex_ to see stopping_ and
    // leave its loop.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
}

void ConnectionGuard::requestBegan(const std::string& address, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request can arrive before the first sweep has seen its connection, so the entry is created
    // if needed. Its waitingSince is not read while inRequest is set, and requestEnded fills it
    // in.
    connections_[{address, port}].inRequest = true;
}

void ConnectionGuard::requestEnded(const std::string& address, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[{address, port}] = {Clock::now(), false};
}

void ConnectionGuard::relayed(int port, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    relayedClients_[port] = client;
}

std::string ConnectionGuard::clientOf(const std::string& address, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto relayed = relayedClients_.find(port);
    return address == "127.0.0.1" && relayed != relayedClients_.end() ? relayed->second : address;
}

void ConnectionGuard::relayEnded(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    relayedClients_.erase(port);
}

// The tracked connections become the ones open now: new ones start waiting now, closed
// ones are forgotten.
void ConnectionGuard::track(const std::vector<ServerSocket>& sockets, Clock::time_point now) {
    std::map<Key, Tracked> current;
    for (const auto& socket : sockets) {
        Key key{socket.peerAddress, socket.peerPort};
        auto it = connections_.find(key);
        current[key] = it != connections_.end() ? it->second : Tracked{now, false};
    }
    connections_.swap(current);
}

std::vector<ServerSocket>
ConnectionGuard::connectionsToCut(const std::vector<ServerSocket>& sockets) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    track(sockets, now);
    auto headerTime = std::chrono::duration<double>(limits_.headerSeconds);
    std::vector<ServerSocket> cut;
    std::map<std::string, std::size_t> held;
    std::map<std::string, std::vector<std::pair<Clock::time_point, ServerSocket>>> waiting;
    for (const auto& socket : sockets) {
        // track() has just run under this same lock, so each socket has an entry and the lookup
        // adds none.
        const Tracked& t = connections_[{socket.peerAddress, socket.peerPort}];
        // An overdue connection is cut at once and left out of the host's count, so it does not
        // cost that host a second connection.
        if (!t.inRequest && now - t.waitingSince > headerTime) {
            cut.push_back(socket);
            continue;
        }
        auto relayed = relayedClients_.find(socket.peerPort);
        const std::string& host =
            socket.peerAddress == "127.0.0.1" && relayed != relayedClients_.end()
                ? relayed->second
                : socket.peerAddress;
        ++held[host];
        // A connection just opened has a moment to send its header before it counts as
        // one that keeps a place without asking for anything.
        if (!t.inRequest && now - t.waitingSince > shareGrace)
            waiting[host].push_back({t.waitingSince, socket});
    }
    for (auto& [address, list] : waiting) {
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        // With a limit of 16, a host holding 18 connections of which 5 are waiting loses the 2
        // newest waiting ones. Connections inside a request count towards the share but are not
        // cut here.
        for (std::size_t i = 0; i < list.size() && held[address] > limits_.perAddress; ++i) {
            cut.push_back(list[i].second);
            --held[address];
        }
    }
    return cut;
}

void ConnectionGuard::sweep() {
    int port;
    bool ipv4Only;
    {
        // The settings are copied and the lock released before the socket list is read, and
        // connectionsToCut() locks again by itself.
        std::lock_guard<std::mutex> lock(mutex_);
        port = port_;
        ipv4Only = limits_.ipv4Only;
    }
    if (port == 0)
        return;
    auto sockets = serverSockets(port);
    if (ipv4Only) {
        std::erase_if(sockets, [](const ServerSocket& s) { return s.family == AF_INET6; });
    }
    for (const auto& socket : connectionsToCut(sockets)) {
        // Checked again just before: civetweb may have closed the descriptor meanwhile and
        // another connection may have it now. Shutting down wakes the worker, which closes.
        if (stillConnected(socket, port)) {
            klog("HTTP: cut a connection from %@ that sent no request in time or went over "
                 "its share",
                 socket.peerAddress);
            ::shutdown(socket.fd, SHUT_RDWR);
        }
    }
}

} // namespace kestrel
