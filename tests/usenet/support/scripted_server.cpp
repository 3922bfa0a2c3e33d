/*
 * Runs a small news server on the loopback address, over plain TCP or TLS, whose answers and
 * failures are set by the test for each message id. The constructor starts an accepting thread,
 * and each accepted connection gets a worker thread that answers commands until the peer leaves or
 * a scripted failure ends it. Tests and workers share the script tables, counters and command log
 * under one mutex. An outage connects the two kinds of thread: a worker sets its deadline and the
 * accepting thread turns connections away until it has passed.
 */
#include "scripted_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yenc_writer.h"

namespace usenet_test {

// Owns one connection, and is shared between its worker and the list that lets other threads shut
// the socket down. The TLS object is freed before the descriptor it uses is closed.
struct ScriptedNewsServer::Client {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending;
    ~Client() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
    // Loops because a single send may take only part of the data. MSG_NOSIGNAL turns a vanished
    // peer on a plain socket into a failed return instead of a signal that would end the test
    // process.
    bool write_all(const char* data, size_t n) {
        while (n > 0) {
            ssize_t w =
                ssl ? SSL_write(ssl, data, static_cast<int>(n)) : ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // Bytes received beyond the line stay in pending for the next call. If "GROUP a" and "BODY
    // <x>" arrive together, the second call returns without touching the socket. An unfinished
    // line is not delivered when the connection ends.
    bool read_line(std::string& line) {
        for (;;) {
            size_t eol = pending.find("\r\n");
            if (eol != std::string::npos) {
                line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                return true;
            }
            char buf[4096];
            ssize_t r = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(r));
        }
    }
};

ScriptedNewsServer::ScriptedNewsServer(ScriptedServerOptions options)
    : options_(std::move(options)) {
    // Without a certificate tls_ is left unset, and serve takes that as the sign to talk in plain
    // text.
    if (!options_.cert_file.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(tls_, options_.cert_file.c_str());
        SSL_CTX_use_PrivateKey_file(tls_, options_.key_file.c_str(), SSL_FILETYPE_PEM);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, so the system picks a free one. It is read back below, which lets
    // several servers run side by side.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening socket and the TLS context as soon as it
    // runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedNewsServer::~ScriptedNewsServer() {
    // The flag has to be set before the shutdown: the failed accept makes the loop look at it, and
    // without it the loop would try again. Joining the acceptor first means that no client or
    // worker is added while the lists are walked below.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& client : clients_)
            ::shutdown(client->fd, SHUT_RDWR);
    }
    // The mutex is already released here because workers take it while serving; joining under it
    // could deadlock. The socket shutdowns above are what wake workers blocked in a read.
    for (auto& worker : workers_)
        worker.join();
    ::close(listen_fd_);
    if (tls_)
        SSL_CTX_free(tls_);
}

void ScriptedNewsServer::add_article(const std::string& id, const std::string& body) {
    std::lock_guard lock(mutex_);
    // The id is given without angle brackets. The status line is stored with the encoded body, so
    // serving needs no further work, and adding the same id again replaces the article.
    wire_[id] = "222 0 <" + id + "> body\r\n" + nntp_wire_body(body);
}

void ScriptedNewsServer::set_missing(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Takes precedence over a stored article, which stays in place and is served again once the
    // mark is cleared.
    missing_.insert(id);
}

void ScriptedNewsServer::clear_missing(const std::string& id) {
    std::lock_guard lock(mutex_);
    missing_.erase(id);
}

void ScriptedNewsServer::set_drop(const std::string& id, int times) {
    std::lock_guard lock(mutex_);
    // The count is used up one delivery at a time. With 2, two replies are cut short and the third
    // is sent whole.
    drops_[id] = times;
}

namespace {
// A steady clock keeps changes of the system time from shortening or stretching an outage.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void ScriptedNewsServer::set_outage(const std::string& id, int seconds, const std::string& reply) {
    std::lock_guard lock(mutex_);
    // This only arms the outage; it begins with the next BODY request for the id. Negative seconds
    // make it last until end_outage is called.
    outages_[id] = {seconds, reply};
}

void ScriptedNewsServer::end_outage() {
    // Zero lies in the past for now_ms, so the next connection is served normally. Outages still
    // armed for other ids are not affected.
    outage_until_ms_ = 0;
}

void ScriptedNewsServer::set_trickle(const std::string& id, int interval_ms, int times,
                                     size_t chunk) {
    std::lock_guard lock(mutex_);
    // A chunk of 0 is raised to 1, because the sending loop advances by the chunk and would
    // otherwise never finish.
    trickles_[id] = {interval_ms, times, std::max<size_t>(chunk, 1)};
}

void ScriptedNewsServer::set_raw_reply(const std::string& id, const std::string& raw) {
    std::lock_guard lock(mutex_);
    // Sent exactly as given, so it has to include its own status line and line endings. It wins
    // over both a missing mark and a stored article.
    raw_[id] = raw;
}

// Counts requests as they arrive, including those answered with 430 or ended by an outage.
// Requests refused for lack of a login are not counted.
int ScriptedNewsServer::body_requests(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> ScriptedNewsServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void ScriptedNewsServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_)
                return;
            continue;
        }
        // During an outage the connection is accepted, given the optional reply and closed at
        // once. The reply is copied under the lock so that the send happens outside it.
        if (now_ms() < outage_until_ms_.load()) {
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = outage_reply_;
            }
            if (!reply.empty())
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        auto client = std::make_shared<Client>();
        client->fd = fd;
        std::lock_guard lock(mutex_);
        // Checked under the mutex that the destructor takes to shut clients down. A connection
        // accepted just as the server stops is dropped here instead of starting another worker;
        // the local client closes its descriptor.
        if (stopping_)
            return;
        clients_.push_back(client);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void ScriptedNewsServer::serve(std::shared_ptr<Client> client) {
    connections_++;
    if (tls_) {
        client->ssl = SSL_new(tls_);
        SSL_set_fd(client->ssl, client->fd);
        if (SSL_accept(client->ssl) != 1)
            return;
    }
    // With write_chunk set, a reply goes out in pieces: 10 bytes with a chunk of 4 leave as 4, 4
    // and 2. A value of 0 sends everything in one go.
    auto reply = [&](const std::string& text) {
        if (options_.write_chunk == 0)
            return client->write_all(text.data(), text.size());
        for (size_t at = 0; at < text.size(); at += options_.write_chunk) {
            if (!client->write_all(text.data() + at,
                                   std::min(options_.write_chunk, text.size() - at)))
                return false;
            usleep(2000); // lets each piece arrive as a receive of its own
        }
        return true;
    };
    // A custom greeting is sent unchanged and has to bring its own line ending.
    std::string greeting = options_.greeting_text.empty()
                               ? std::to_string(options_.greeting) + " scripted news server\r\n"
                               : options_.greeting_text;
    if (!reply(greeting))
        return;
    // With no user configured the session counts as logged in from the start.
    bool user_ok = false, authenticated = !options_.user.has_value();
    std::string line;
    while (client->read_line(line)) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(line);
        }
        if (line.rfind("AUTHINFO USER ", 0) == 0) {
            // Compared exactly, as INN does: a trailing space is part of the name.
            std::string user = line.substr(14);
            user_ok = options_.user && user == *options_.user;
            if (!reply(user_ok ? std::to_string(options_.user_reply) + " more\r\n"
                               : "481 no such user\r\n"))
                return;
        } else if (line.rfind("AUTHINFO PASS ", 0) == 0) {
            std::string pass = line.substr(14);
            // The right password counts only after an accepted user name. A failed attempt also
            // takes away a login gained earlier.
            authenticated = user_ok && options_.password && pass == *options_.password;
            if (!reply(authenticated ? "281 welcome\r\n" : "481 rejected\r\n"))
                return;
        } else if (!authenticated) {
            if (!reply("480 authentication required\r\n"))
                return;
        } else if (line.rfind("GROUP ", 0) == 0) {
            if (!reply("211 3 1 3 " + line.substr(6) + "\r\n"))
                return;
        } else if (line.rfind("BODY <", 0) == 0) {
            size_t close = line.find('>');
            // For "BODY <a@b>" the bracket is found at 9, so 3 characters are taken from position
            // 6. Without a closing bracket the id is empty.
            std::string id = line.substr(6, close == std::string::npos ? 0 : close - 6);
            std::string text;
            bool drop = false;
            int trickle_ms = 0;
            size_t trickle_chunk = 1;
            {
                std::lock_guard lock(mutex_);
                requests_[id]++;
                auto outage = outages_.find(id);
                if (outage != outages_.end()) {
                    // The deadline is in milliseconds, so 5 seconds adds 5000. INT64_MAX stands
                    // for an outage without a planned end.
                    outage_until_ms_ = outage->second.seconds < 0
                                           ? INT64_MAX
                                           : now_ms() + outage->second.seconds * 1000;
                    outage_reply_ = outage->second.reply;
                    // The requester gets the reply before the shutdown below cuts all connections,
                    // its own included. The entry is erased, so each armed outage strikes once.
                    if (!outage_reply_.empty())
                        client->write_all(outage_reply_.data(), outage_reply_.size());
                    outages_.erase(outage);
                    for (auto& other : clients_)
                        ::shutdown(other->fd, SHUT_RDWR);
                    return;
                }
                auto trickle = trickles_.find(id);
                if (trickle != trickles_.end() && trickle->second.times > 0) {
                    trickle->second.times--;
                    trickle_ms = trickle->second.interval_ms;
                    trickle_chunk = trickle->second.chunk;
                }
                // The order sets the priority: raw reply, then missing, then stored article. An id
                // that was never added is answered like a missing one.
                if (raw_.count(id)) {
                    text = raw_[id];
                } else if (missing_.count(id) || !wire_.count(id)) {
                    text = "430 no such article\r\n";
                } else {
                    text = wire_[id];
                    if (drops_[id] > 0) {
                        drops_[id]--;
                        drop = true;
                    }
                }
            }
            // Runs after the mutex is released, so a slow body does not hold up other connections
            // or the test's own calls.
            if (trickle_ms > 0) {
                for (size_t at = 0; at < text.size(); at += trickle_chunk) {
                    // Looking at stopping_ before each piece lets the destructor finish without
                    // waiting for the rest of a slow body.
                    if (stopping_ || !client->write_all(text.data() + at,
                                                        std::min(trickle_chunk, text.size() - at)))
                        return;
                    usleep(static_cast<useconds_t>(trickle_ms) * 1000);
                }
                continue;
            }
            if (drop) {
                // Half of the whole reply is sent, status line included, so the client sees a
                // success code and then loses the connection before the body ends.
                client->write_all(text.data(), text.size() / 2);
                ::shutdown(client->fd, SHUT_RDWR);
                return;
            }
            if (!reply(text))
                return;
        } else if (line == "QUIT") {
            reply("205 bye\r\n");
            return;
        } else {
            if (!reply("500 what?\r\n"))
                return;
        }
    }
}

// Creates a test authority (ca.pem) and a server certificate for localhost signed by it, so a
// client trusting ca.pem can check both the chain and the host name. The steps are joined with &&,
// so the first failure stops the rest and gives false. The directory must already exist and the
// openssl command must be installed.
bool make_test_certificates(const std::string& dir) {
    std::string script =
        "cd '" + dir +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Kestrel Test CA' >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    return std::system(script.c_str()) == 0;
}

} // namespace usenet_test
