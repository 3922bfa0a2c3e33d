// The web server on IPv6. civetweb as Debian builds it listens on IPv4 only, so clients that
// come over IPv6 reach it through this relay: it accepts them on the same port number and
// carries each connection's bytes to and from the server over loopback. The server's guard
// learns the real client of every relayed connection, so a host's share of connections and
// the wait for a header apply to IPv6 clients as to any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <asio.hpp>

namespace kestrel {

class ConnectionGuard;

class Ipv6Relay {
public:
    Ipv6Relay(ConnectionGuard& guard, std::size_t perAddress);
    ~Ipv6Relay();
    Ipv6Relay(const Ipv6Relay&) = delete;
    Ipv6Relay& operator=(const Ipv6Relay&) = delete;

    // Listens on [::]:port, IPv6 only, and relays to 127.0.0.1:port. False when the system
    // has no IPv6 or the port is taken there.
    bool start(std::uint16_t port);
    // Listens on `listen` (port 0: any free one) and relays to 127.0.0.1:innerPort. False
    // when it cannot listen there.
    bool start(const asio::ip::tcp::endpoint& listen, std::uint16_t innerPort);
    // The port listened on, 0 when not running.
    std::uint16_t listeningPort() const { return listeningPort_; }

    // Request methods the server's HTTP component does not know are carried as
    // "PATCH" with the header "X-Kestrel-Method" naming the method sent: COPY and MOVE,
    // which WebDAV clients use. Set before start.
    void rewriteMethods(bool on) { rewrite_ = on; }
    void stop();

    struct Link;

private:
    void acceptNext();
    void connectInner(std::shared_ptr<asio::ip::tcp::socket> outer);
    void forget(Link* link);

    ConnectionGuard& guard_;
    std::size_t perAddress_;
    std::uint16_t port_ = 0;
    std::uint16_t listeningPort_ = 0;
    bool rewrite_ = false;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    // I/O thread only.
    std::set<std::shared_ptr<Link>> links_;
    std::map<asio::ip::address, std::size_t> held_;

    friend struct Link;
};

} // namespace kestrel
