/*
 * Accepts connections on one port, looks at the first byte of each, and passes the bytes on to a
 * plain server on loopback, decrypting them first where the client speaks TLS. The accept loop
 * creates one relay per connection; the relay connects to the backend and then runs two
 * independent copy loops, one per direction. All handlers run on the single thread that start
 * launches, so relays need no locks. Stopping goes through that same thread and then joins it.
 */
#include "companion/TlsFront.h"

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <optional>
#include <thread>

#include "platform/Log.h"

namespace companion {

using platform::klog;

namespace {

using asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket&>;

constexpr unsigned char kTlsHandshake = 0x16; // first byte of a TLS ClientHello record
constexpr std::size_t kRelayChunk = 64 * 1024;

// One client and its connection to the plain server. Both directions run until either side
// ends; then both sockets close.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    // The backend socket takes its executor from the client socket, so client_ has to stay
    // declared before backend_. The TLS context is held by reference and must outlive the relay.
    Relay(tcp::socket client, asio::ssl::context& tls, std::uint16_t backendPort)
        : client_(std::move(client)), backend_(client_.get_executor()), tls_(tls),
          backendPort_(backendPort) {}

    void start() {
        // Each pending handler holds such a reference, and nothing else owns the relay: it is
        // destroyed when its last handler is gone. It must therefore be created through
        // make_shared.
        auto self = shared_from_this();
        // Peeking leaves the byte in the socket, so the handshake or the plain server still
        // receives the stream from its beginning.
        client_.async_receive(asio::buffer(first_), tcp::socket::message_peek,
                              [self](std::error_code ec, std::size_t n) {
                                  if (ec || n == 0)
                                      return self->close();
                                  if (self->first_[0] == kTlsHandshake)
                                      self->handshake();
                                  else
                                      self->connectBackend();
                              });
    }

private:
    void handshake() {
        // The stream wraps client_ by reference rather than owning it. From here on, a filled
        // secure_ is what marks the connection as TLS for reads, writes and closing.
        secure_.emplace(client_, tls_);
        auto self = shared_from_this();
        secure_->async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
            if (ec)
                return self->close();
            self->connectBackend();
        });
    }

    void connectBackend() {
        auto self = shared_from_this();
        // Reached only after a successful handshake or a plain first byte, so a failed handshake
        // never opens a backend connection.
        backend_.async_connect(
            {asio::ip::address_v4::loopback(), backendPort_}, [self](std::error_code ec) {
                if (ec) {
                    klog("companion: the plain server did not answer: %@", ec.message());
                    return self->close();
                }
                // The loops may overlap freely because each has its own buffer: up_ for client to
                // server, down_ for server to client.
                self->fromClient();
                self->fromBackend();
            });
    }

    template <typename Handler> void readClient(Handler handler) {
        if (secure_)
            secure_->async_read_some(asio::buffer(up_), std::move(handler));
        else
            client_.async_read_some(asio::buffer(up_), std::move(handler));
    }

    template <typename Handler> void writeClient(std::size_t n, Handler handler) {
        if (secure_)
            asio::async_write(*secure_, asio::buffer(down_, n), std::move(handler));
        else
            asio::async_write(client_, asio::buffer(down_, n), std::move(handler));
    }

    void fromClient() {
        auto self = shared_from_this();
        readClient([self](std::error_code ec, std::size_t n) {
            // A plain client that has sent all it will still waits for the answer: the
            // server hears of it as a half close.
            if (ec == asio::error::eof && !self->secure_) {
                // Only this direction ends here. The other loop keeps the relay alive until the
                // server has finished its answer.
                std::error_code ignored;
                self->backend_.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            if (ec)
                return self->close();
            asio::async_write(self->backend_, asio::buffer(self->up_, n),
                              [self](std::error_code ec, std::size_t) {
                                  if (ec)
                                      return self->close();
                                  // The next read waits until the whole chunk is written. This
                                  // keeps up_ from being overwritten while in use and makes a slow
                                  // server slow the client down instead of piling up data.
                                  self->fromClient();
                              });
        });
    }

    void fromBackend() {
        auto self = shared_from_this();
        backend_.async_read_some(asio::buffer(down_), [self](std::error_code ec, std::size_t n) {
            // End of stream arrives here as an error too. Earlier chunks have already been written
            // to the client, since a new read starts only after the previous write completes.
            if (ec)
                return self->finishToClient();
            self->writeClient(n, [self](std::error_code ec, std::size_t) {
                if (ec)
                    return self->close();
                self->fromBackend();
            });
        });
    }

    // The server has said all it will: a TLS client is told so properly before the close.
    void finishToClient() {
        // When the other direction has already closed the sockets, the cancelled backend read ends
        // up here, and there is no connection left to shut down.
        if (!secure_ || closed_)
            return close();
        auto self = shared_from_this();
        secure_->async_shutdown([self](std::error_code) { self->close(); });
    }

    void close() {
        // Both loops can end in this call. Closing cancels the operations still pending, and their
        // handlers come back here with an error, so only the first call does the work.
        if (closed_)
            return;
        closed_ = true;
        std::error_code ignored;
        client_.close(ignored);
        backend_.close(ignored);
    }

    tcp::socket client_;
    tcp::socket backend_;
    asio::ssl::context& tls_;
    std::uint16_t backendPort_;
    std::optional<SslStream> secure_;
    std::array<unsigned char, 1> first_{};
    std::array<char, kRelayChunk> up_{}, down_{};
    bool closed_ = false;
};

} // namespace

struct TlsFront::State {
    // The context outlives the io_context, whose end destroys the relays still open.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t backendPort = 0;
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](std::error_code ec, tcp::socket client) {
            // A closed acceptor ends the loop. Any other error loses just that one connection, and
            // accepting goes on.
            if (!acceptor.is_open())
                return;
            if (!ec)
                std::make_shared<Relay>(std::move(client), tls, backendPort)->start();
            accept();
        });
    }
};

TlsFront::TlsFront() = default;

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
TlsFront::~TlsFront() {
    stop();
}

bool TlsFront::start(const std::string& address, std::uint16_t port, std::uint16_t backendPort,
                     const std::string& certificateFile, const std::string& keyFile,
                     std::string& error) {
    // A front that is already running is stopped first. The new state is stored only at the very
    // end, so a failed start leaves nothing running and the port at 0.
    stop();
    auto state = std::make_unique<State>();
    state->backendPort = backendPort;
    try {
        state->tls.set_options(asio::ssl::context::default_workarounds |
                               asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        state->tls.use_certificate_chain_file(certificateFile);
        state->tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    } catch (const std::system_error& e) {
        error = "cannot use the TLS certificate " + certificateFile + " and key " + keyFile + ": " +
                e.code().message();
        return false;
    }
    std::string host = address;
    // make_address takes numeric addresses without brackets: "[::]" becomes "::".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::error_code ec;
    tcp::endpoint at(asio::ip::make_address(host, ec), port);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
    // message.
    if (!ec)
        state->acceptor.open(at.protocol(), ec);
    if (!ec)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        state->acceptor.bind(at, ec);
    if (!ec)
        state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // Asked from the socket because a requested port of 0 is replaced by the one the system
    // picked.
    port_ = state->acceptor.local_endpoint().port();
    // Must come before the thread starts: run() returns at once when no work is pending.
    state->accept();
    // The thread uses the plain pointer because the unique_ptr is moved below; the State object
    // itself stays where it is.
    State* s = state.get();
    state->thread = std::thread([s] { s->io.run(); });
    state_ = std::move(state);
    return true;
}

void TlsFront::stop() {
    if (!state_)
        return;
    // The acceptor belongs to the io thread, so it is closed there. Relays still open get no
    // further handler calls; they are destroyed with the io_context in reset(), which must wait
    // for the join. Calling stop from the io thread itself would make it join itself.
    asio::post(state_->io, [s = state_.get()] {
        std::error_code ignored;
        s->acceptor.close(ignored);
        s->io.stop();
    });
    state_->thread.join();
    state_.reset();
    port_ = 0;
}

} // namespace companion
