#include "transfer/Ipv6Relay.h"

#include <array>

#include "platform/Log.h"
#include "transfer/ConnectionGuard.h"

using asio::ip::tcp;
using platform::klog;

namespace kestrel {

// One relayed connection: the client's socket and ours to the server, a pump each way.
struct Ipv6Relay::Link : std::enable_shared_from_this<Link> {
    Link(Ipv6Relay& relay, tcp::socket client)
        : relay(relay), outer(std::move(client)), inner(relay.io_) {}

    // Carries `from`'s bytes to `to` until `from` ends. A client that ends its side is
    // passed on as a half close (the reply still comes); the server ending, or anything
    // failing, closes the link.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 65536>& buffer) {
        from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to,
                                                    &buffer](std::error_code ec, size_t n) {
            if (ec == asio::error::eof && &from == &self->outer) {
                std::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            if (ec)
                return self->close();
            asio::async_write(to, asio::buffer(buffer, n),
                              [self, &from, &to, &buffer](std::error_code ec, size_t) {
                                  if (ec)
                                      return self->close();
                                  self->pump(from, to, buffer);
                              });
        });
    }

    void close() {
        if (closed)
            return;
        closed = true;
        std::error_code ignored;
        outer.close(ignored);
        inner.close(ignored);
        relay.forget(this);
    }

    Ipv6Relay& relay;
    tcp::socket outer, inner;
    asio::ip::address client;
    int innerPort = 0;
    std::array<char, 65536> up{}, down{};
    bool closed = false;
};

Ipv6Relay::Ipv6Relay(ConnectionGuard& guard, std::size_t perAddress)
    : guard_(guard), perAddress_(perAddress), acceptor_(io_) {}

Ipv6Relay::~Ipv6Relay() {
    stop();
}

bool Ipv6Relay::start(std::uint16_t port) {
    stop();
    std::error_code ec;
    tcp::acceptor acceptor(io_);
    acceptor.open(tcp::v6(), ec);
    if (!ec)
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        klog("HTTP server not on IPv6: %@", ec.message());
        return false;
    }
    port_ = port;
    acceptor_ = std::move(acceptor);
    io_.restart();
    work_.emplace(asio::make_work_guard(io_));
    acceptNext();
    thread_ = std::thread([this] { io_.run(); });
    return true;
}

void Ipv6Relay::stop() {
    if (!thread_.joinable())
        return;
    asio::post(io_, [this] {
        std::error_code ignored;
        acceptor_.close(ignored);
        auto links = links_;
        for (const auto& link : links)
            link->close();
    });
    work_.reset();
    thread_.join();
}

void Ipv6Relay::acceptNext() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            auto client = std::make_shared<tcp::socket>(std::move(socket));
            auto address = client->remote_endpoint(ec).address();
            if (!ec && held_[address] < perAddress_)
                connectInner(client);
            else
                klog("HTTP: turned away a connection over IPv6 beyond its host's share");
        }
        acceptNext();
    });
}

void Ipv6Relay::connectInner(std::shared_ptr<tcp::socket> outer) {
    auto link = std::make_shared<Link>(*this, std::move(*outer));
    std::error_code ec;
    link->client = link->outer.remote_endpoint(ec).address();
    ++held_[link->client];
    links_.insert(link);
    tcp::endpoint server(asio::ip::address_v4::loopback(), port_);
    link->inner.async_connect(server, [this, link](std::error_code ec) {
        if (ec || link->closed)
            return link->close();
        std::error_code ignored;
        link->innerPort = link->inner.local_endpoint(ignored).port();
        guard_.relayed(link->innerPort, link->client.to_string());
        link->pump(link->outer, link->inner, link->up);
        link->pump(link->inner, link->outer, link->down);
    });
}

void Ipv6Relay::forget(Link* link) {
    if (link->innerPort != 0)
        guard_.relayEnded(link->innerPort);
    if (--held_[link->client] == 0)
        held_.erase(link->client);
    // The link may be the caller: it is let go of once the current handler returned.
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (it->get() == link) {
            asio::post(io_, [keep = *it] {});
            links_.erase(it);
            break;
        }
    }
}

} // namespace kestrel
