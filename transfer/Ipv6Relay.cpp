#include "transfer/Ipv6Relay.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "platform/Log.h"
#include "transfer/ConnectionGuard.h"

using asio::ip::tcp;
using platform::klog;

namespace kestrel {

// One relayed connection: the client's socket and ours to the server, a pump each way.
struct Ipv6Relay::Link : std::enable_shared_from_this<Link> {
    Link(Ipv6Relay& relay, tcp::socket client)
        : relay(relay), outer(std::move(client)), inner(relay.io_) {}
    ~Link() {
        if (pipeRead >= 0) {
            ::close(pipeRead);
            ::close(pipeWrite);
        }
    }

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

    // The client's bytes to the server, request by request: each request head is read whole,
    // an unknown method is renamed (see rewriteMethods), and the body that its
    // Content-Length announces goes on as it is. A chunked body cannot be followed without
    // decoding it, so after one the rest of the connection goes on unchanged.
    void pumpRequests() {
        outer.async_read_some(
            asio::buffer(up), [self = shared_from_this()](std::error_code ec, size_t n) {
                if (ec == asio::error::eof) {
                    std::error_code ignored;
                    if (!self->pending.empty())
                        asio::write(self->inner, asio::buffer(self->pending), ignored);
                    self->inner.shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                if (ec)
                    return self->close();
                self->pending.append(self->up.data(), n);
                std::string out = self->takeRequests();
                if (self->pending.size() > 64 * 1024 && self->bodyLeft == 0 && !self->raw) {
                    // A request head this long is the server's to refuse.
                    self->raw = true;
                    out += std::exchange(self->pending, {});
                }
                auto data = std::make_shared<std::string>(std::move(out));
                asio::async_write(self->inner, asio::buffer(*data),
                                  [self, data](std::error_code ec, size_t) {
                                      if (ec)
                                          return self->close();
                                      if (self->raw)
                                          return self->pump(self->outer, self->inner, self->up);
                                      self->pumpRequests();
                                  });
            });
    }

    // What of `pending` can go to the server now, rewritten where needed.
    std::string takeRequests() {
        std::string out;
        for (;;) {
            if (raw) {
                out += std::exchange(pending, {});
                return out;
            }
            if (bodyLeft > 0) {
                size_t take =
                    static_cast<size_t>(std::min<unsigned long long>(bodyLeft, pending.size()));
                out.append(pending, 0, take);
                pending.erase(0, take);
                bodyLeft -= take;
                if (bodyLeft > 0 || pending.empty())
                    return out;
            }
            size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos)
                return out;
            std::string head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            std::string lowerHead = head;
            for (auto& c : lowerHead)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lowerHead.find("\r\ntransfer-encoding:") != std::string::npos)
                raw = true;
            if (size_t at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos)
                bodyLeft = std::strtoull(head.c_str() + at + 17, nullptr, 10);
            for (const char* method : {"COPY ", "MOVE "}) {
                if (head.rfind(method, 0) == 0) {
                    size_t lineEnd = head.find("\r\n");
                    head = "PATCH " + head.substr(5, lineEnd - 5) +
                           "\r\nX-Kestrel-Method: " + std::string(method, 4) + head.substr(lineEnd);
                    break;
                }
            }
            out += head;
        }
    }

    // The server's bytes to the client through a pipe with splice, never copied through
    // this process: downloads through the relay go nearly as fast as without it.
    void spliceDown() {
        if (pipeRead < 0) {
            int fds[2];
            if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
                return pump(inner, outer, down);
            pipeRead = fds[0];
            pipeWrite = fds[1];
            ::fcntl(pipeWrite, F_SETPIPE_SZ, 1 << 20);
            std::error_code ignored;
            inner.native_non_blocking(true, ignored);
            outer.native_non_blocking(true, ignored);
        }
        inner.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec || self->closed)
                return self->close();
            self->moveDown();
        });
    }

    // Moves what is there until one side has to be waited for.
    void moveDown() {
        for (;;) {
            if (inPipe > 0) {
                ssize_t n = ::splice(pipeRead, nullptr, outer.native_handle(), nullptr, inPipe,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) {
                    inPipe -= static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    outer.async_wait(tcp::socket::wait_write,
                                     [self = shared_from_this()](std::error_code ec) {
                                         if (ec || self->closed)
                                             return self->close();
                                         self->moveDown();
                                     });
                    return;
                }
                return close();
            }
            ssize_t n = ::splice(inner.native_handle(), nullptr, pipeWrite, nullptr, 1 << 20,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe += static_cast<size_t>(n);
                continue;
            }
            if (n == 0)
                return close(); // the server ended the connection
            if (errno == EAGAIN || errno == EINTR)
                return spliceDown();
            return close();
        }
    }

    void close() {
        if (closed)
            return;
        closed = true;
        std::error_code ignored;
        outer.close(ignored);
        inner.close(ignored);
        if (pipeRead >= 0) {
            ::close(pipeRead);
            ::close(pipeWrite);
            pipeRead = pipeWrite = -1;
        }
        relay.forget(this);
    }

    Ipv6Relay& relay;
    tcp::socket outer, inner;
    asio::ip::address client;
    int innerPort = 0;
    std::array<char, 65536> up{}, down{};
    // Request rewriting: bytes not yet passed on, body bytes still to pass unchanged, and
    // whether the rest of the connection passes unchanged.
    std::string pending;
    unsigned long long bodyLeft = 0;
    bool raw = false;
    // The splice pipe of the server's side, and the bytes it holds.
    int pipeRead = -1, pipeWrite = -1;
    size_t inPipe = 0;
    bool closed = false;
};

Ipv6Relay::Ipv6Relay(ConnectionGuard& guard, std::size_t perAddress)
    : guard_(guard), perAddress_(perAddress), acceptor_(io_) {}

Ipv6Relay::~Ipv6Relay() {
    stop();
}

bool Ipv6Relay::start(std::uint16_t port) {
    return start(tcp::endpoint(tcp::v6(), port), port);
}

bool Ipv6Relay::start(const tcp::endpoint& listen, std::uint16_t innerPort) {
    stop();
    std::error_code ec;
    tcp::acceptor acceptor(io_);
    acceptor.open(listen.protocol(), ec);
    if (!ec && listen.protocol() == tcp::v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(listen, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        klog("HTTP server not on IPv6: %@", ec.message());
        return false;
    }
    port_ = innerPort;
    listeningPort_ = acceptor.local_endpoint(ec).port();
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
    listeningPort_ = 0;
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
        if (rewrite_)
            link->pumpRequests();
        else
            link->pump(link->outer, link->inner, link->up);
        link->spliceDown();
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
