/*
 * Carries one FTP transfer over its own socket, opened by accepting the client or by connecting to
 * it. Socket work is posted to the I/O context as a chain of asynchronous steps, while outcomes
 * return to the owning connection through toOwner on the main run loop. A send drains a queue of
 * blocks; a receive copies the socket into a file until the end of the stream. Two flags steer the
 * chain: closed_ silences handlers still pending when the socket is closed, and finished_ lets a
 * single outcome be reported.
 */
#include "transfer/FtpDataConnection.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "transfer/FtpConnection.h"

using asio::ip::tcp;
using platform::klog;

namespace kestrel {

// Read each time a timer is armed, so a change takes effect at the next step of a running
// transfer.
double FtpDataConnection::timeoutSeconds = 300;

namespace {
constexpr size_t receiveBufferSize = 1 << 20;
// At most 4 MiB per sendfile call, so noteActivity runs between the pieces of a large file.
constexpr size_t sendfileChunk = 1 << 22;

} // namespace

// Genuine IPv6 and plain IPv4 addresses come back unchanged, so results can be compared with ==
// whichever socket family delivered them.
asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

FtpFile::~FtpFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

FtpDataConnection::FtpDataConnection(asio::io_context& io, std::weak_ptr<FtpConnection> owner)
    : io_(io), owner_(std::move(owner)), acceptor_(io), socket_(io), timer_(io) {}

FtpDataConnection::~FtpDataConnection() = default;

// The posted task holds a strong reference to the connection, so it lives until the event is
// delivered, but only a weak one to the owner: if that is gone by then, the event is dropped.
template <class F> void FtpDataConnection::toOwner(F&& f) {
    platform::RunLoop::main().post(
        [owner = owner_, self = shared_from_this(), f = std::forward<F>(f)]() mutable {
            if (auto o = owner.lock()) {
                f(*o, self);
            }
        });
}

// Tries up to 32 ports and returns a connection on the first that can listen. port is written only
// on success, while error may hold the reason of an earlier failed attempt even when a connection
// is returned.
std::shared_ptr<FtpDataConnection>
FtpDataConnection::listen(asio::io_context& io, std::weak_ptr<FtpConnection> owner,
                          const asio::ip::address& local, const asio::ip::address& peer,
                          std::uint16_t& port, std::string& error) {
    // Ports are drawn at random; one that is taken just means another draw.
    static std::mt19937 random = [] {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        return std::mt19937(static_cast<unsigned>(tv.tv_sec * 1000000 + tv.tv_usec));
    }();
    auto connection = std::make_shared<FtpDataConnection>(io, std::move(owner));
    connection->allowedPeer_ = peer;
    std::uniform_int_distribution<int> range(1024, 65535);
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::uint16_t candidate = static_cast<std::uint16_t>(range(random));
        std::error_code ec;
        // A fresh acceptor for each attempt: one that failed to bind is closed as it goes out of
        // scope.
        tcp::acceptor acceptor(io);
        acceptor.open(local.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (!ec)
            acceptor.bind(tcp::endpoint(local, candidate), ec);
        if (!ec)
            acceptor.listen(1, ec);
        if (!ec) {
            port = candidate;
            connection->acceptor_ = std::move(acceptor);
            // The port is already listening, so a client that arrives before startAccept runs
            // waits in the backlog.
            asio::post(io, [connection] { connection->startAccept(); });
            return connection;
        }
        error = ec.message();
    }
    return nullptr;
}

std::shared_ptr<FtpDataConnection> FtpDataConnection::connect(asio::io_context& io,
                                                              std::weak_ptr<FtpConnection> owner,
                                                              const tcp::endpoint& peer) {
    auto connection = std::make_shared<FtpDataConnection>(io, std::move(owner));
    asio::post(io, [connection, peer] {
        connection->armTimer();
        connection->socket_.async_connect(peer, [connection](std::error_code ec) {
            if (connection->closed_)
                return;
            if (ec)
                return connection->fail(ec.message());
            connection->didConnect();
        });
    });
    return connection;
}

void FtpDataConnection::startAccept() {
    if (closed_)
        return;
    // Armed once for the whole wait: refusing a stranger in didAccept does not restart it, so the
    // deadline stays fixed however many are refused.
    armTimer();
    acceptor_.async_accept(
        socket_, [self = shared_from_this()](std::error_code ec) { self->didAccept(ec); });
}

void FtpDataConnection::didAccept(std::error_code ec) {
    if (closed_)
        return;
    std::error_code ignored;
    if (!ec) {
        // Only the control connection's client may connect: anyone else who found the port
        // is neither given the data nor allowed to supply an upload.
        auto peer = socket_.remote_endpoint(ignored).address();
        if (unmapped(peer) != unmapped(allowedPeer_)) {
            klog("FC:data connection from %@ refused", peer.to_string());
            // async_accept needs a closed socket to accept into.
            socket_.close(ignored);
            acceptor_.async_accept(socket_, [self = shared_from_this()](std::error_code again) {
                self->didAccept(again);
            });
            return;
        }
    }
    acceptor_.close(ignored);
    if (ec)
        return fail(ec.message());
    didConnect();
}

// Both modes end here. The deadline is lifted until a transfer is asked for; writeNext and
// readNext arm it again.
void FtpDataConnection::didConnect() {
    timer_.cancel();
    noteActivity();
    std::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    toOwner([](FtpConnection& o, const std::shared_ptr<FtpDataConnection>& self) {
        o.didOpenDataConnection(self);
    });
}

// expires_after cancels the wait set before, whose handler then sees an error and returns, so
// arming at each step measures lack of progress, not total time. The weak pointer keeps a pending
// timer from holding the connection alive.
void FtpDataConnection::armTimer() {
    timer_.expires_after(std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000)));
    timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_)
            return;
        self->fail("data connection timed out");
    });
}

// Calls the owner directly on the I/O thread, not through toOwner, so noteDataActivity must cope
// with being called off the main run loop.
void FtpDataConnection::noteActivity() {
    if (auto o = owner_.lock()) {
        o->noteDataActivity();
    }
}

// The first outcome wins: a write that fails after a timeout is not reported again. The socket is
// left open here; close() shuts it.
void FtpDataConnection::fail(const std::string& why) {
    if (finished_)
        return;
    finished_ = true;
    toOwner([why](FtpConnection& o, const std::shared_ptr<FtpDataConnection>& self) {
        o.didFailDataConnection(self.get(), why);
    });
}

// Can return before anything is closed, as the work is posted. closed_ is set in the same task as
// the closes, so the handlers they wake return without reporting a failure.
void FtpDataConnection::close() {
    asio::post(io_, [self = shared_from_this()] {
        if (self->closed_)
            return;
        self->closed_ = true;
        std::error_code ec;
        self->timer_.cancel();
        self->acceptor_.close(ec);
        self->socket_.shutdown(tcp::socket::shutdown_both, ec);
        self->socket_.close(ec);
    });
}

void FtpDataConnection::writeData(std::deque<FtpData> blocks) {
    asio::post(io_, [self = shared_from_this(), blocks = std::move(blocks)]() mutable {
        for (auto& b : blocks)
            self->outgoing_.push_back(std::move(b));
        self->writeNext();
    });
}

void FtpDataConnection::writeNext() {
    if (closed_ || finished_)
        return;
    if (outgoing_.empty()) {
        timer_.cancel();
        finished_ = true;
        toOwner([](FtpConnection& o, const std::shared_ptr<FtpDataConnection>& self) {
            o.didFinishSending(self.get());
        });
        return;
    }
    armTimer();
    FtpData& front = outgoing_.front();
    // A block with a file ignores its bytes and sends from offset to the end: offset 1000 in a
    // 5000-byte file sends bytes 1000 to 4999.
    if (front.file) {
        auto file = front.file;
        off_t offset = front.offset;
        outgoing_.pop_front();
        sendFileFrom(std::move(file), offset);
        return;
    }
    // async_write does not copy its buffer, so the handler shares ownership of the bytes until the
    // write completes.
    auto bytes = std::make_shared<std::string>(std::move(front.bytes));
    outgoing_.pop_front();
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](std::error_code ec, size_t) {
                          if (self->closed_)
                              return;
                          if (ec)
                              return self->fail(ec.message());
                          self->noteActivity();
                          self->writeNext();
                      });
}

void FtpDataConnection::sendFileFrom(std::shared_ptr<FtpFile> file, off_t offset) {
    // The file goes from the page cache to the socket without passing through here.
    socket_.non_blocking(true);
    for (;;) {
        if (closed_)
            return;
        // sendfile advances offset by what it sent, so the next round, or the retry after a wait,
        // resumes at the right byte.
        ssize_t n = ::sendfile(socket_.native_handle(), file->fd, &offset, sendfileChunk);
        if (n > 0) {
            noteActivity();
            continue;
        }
        if (n == 0) {
            return writeNext();
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            armTimer();
            socket_.async_wait(tcp::socket::wait_write,
                               [self = shared_from_this(), file, offset](std::error_code ec) {
                                   if (self->closed_)
                                       return;
                                   if (ec)
                                       return self->fail(ec.message());
                                   self->sendFileFrom(file, offset);
                               });
            return;
        }
        return fail(std::strerror(errno));
    }
}

void FtpDataConnection::receiveInto(std::shared_ptr<FtpFile> file, std::string path) {
    asio::post(io_, [self = shared_from_this(), file = std::move(file), path = std::move(path)] {
        // One file per connection: a second call changes nothing.
        if (self->incoming_ || self->closed_)
            return;
        self->incoming_ = file;
        self->incomingPath_ = path;
        self->buffer_.resize(receiveBufferSize);
        self->readNext();
    });
}

void FtpDataConnection::readNext() {
    armTimer();
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec,
                                                                               size_t n) {
        if (self->closed_ || self->finished_)
            return;
        if (n > 0) {
            self->noteActivity();
            self->connectionState = dataReceived;
            klog("FC:Writing File to %@", self->incomingPath_);
            size_t done = 0;
            // write may take less than it is given: if it takes 400 of 1000 bytes, done becomes
            // 400 and the next round offers the other 600.
            while (done < n) {
                ssize_t w = ::write(self->incoming_->fd, self->buffer_.data() + done, n - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    klog("Couldnt write data");
                    return self->fail(std::strerror(errno));
                }
                done += static_cast<size_t>(w);
            }
        }
        if (ec == asio::error::eof) {
            self->timer_.cancel();
            self->finished_ = true;
            int state = self->connectionState;
            self->toOwner([state](FtpConnection& o, const std::shared_ptr<FtpDataConnection>& s) {
                // An upload without a single byte never reaches dataReceived, so its end is
                // reported only if connectionState was set to clientSending beforehand.
                if (state == clientSending || state == dataReceived) {
                    o.didFinishReceiving(s.get(), true);
                }
            });
            return;
        }
        if (ec)
            return self->fail(ec.message());
        self->readNext();
    });
}

} // namespace kestrel
