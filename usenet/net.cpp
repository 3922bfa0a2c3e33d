/*
 * Opens, reads and writes connections to a server, plain or over TLS with OpenSSL, behind one
 * net_connection_s. net_tls_context_new, and net_tls_trust_file for an extra certificate, prepare
 * the context net_connect needs for TLS; net_connect hands out a link only after the connection
 * and any handshake succeeded. A failed read or write leaves its reason in the link's error and
 * marks the link broken. The process-wide timeout is copied into each link as it connects and can
 * be changed per link afterwards.
 */
#include "usenet/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/Log.h"

using platform::klog;

namespace {

// Atomic, so they can be set while other threads read them. A new timeout reaches only links
// connected after it.
std::atomic<int> g_timeout_seconds{60};
std::atomic<int> g_greeting_timeout_seconds{10};

// A receive or send that hit its timeout says "Resource temporarily unavailable"; say what it is.
std::string errno_text(int err, int timeout_seconds = 0) {
    if (err == EAGAIN || err == EWOULDBLOCK)
        return "no data for " + std::to_string(timeout_seconds) + " seconds";
    if (err == ETIMEDOUT)
        return "timed out";
    return std::strerror(err);
}

// Takes the oldest queued OpenSSL error and drops the rest, so that they do not turn up as the
// reason of a later failure.
std::string tls_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "no further detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Sets both directions. Zero seconds means no timeout at all: the calls then wait as long as it
// takes.
void set_timeouts(int sock, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

void net_set_timeout(int seconds) {
    g_timeout_seconds = seconds;
}
int net_get_timeout() {
    return g_timeout_seconds.load();
}
void net_set_greeting_timeout(int seconds) {
    g_greeting_timeout_seconds = seconds;
}
int net_get_greeting_timeout() {
    return g_greeting_timeout_seconds.load();
}
// Despite its name it changes the send timeout too. Negative values become 0, which waits without
// limit. The value is also kept in the link, since the error texts quote it.
void net_set_receive_timeout(net_connection_s* link, int seconds) {
    if (link && link->sock >= 0) {
        link->timeout_seconds = std::max(seconds, 0);
        set_timeouts(link->sock, link->timeout_seconds);
    }
}

// The session goes first, as it still refers to the socket. SSL_set_fd does not hand the socket
// over, so it is closed here separately.
net_connection_s::~net_connection_s() {
    if (session)
        SSL_free(session);
    if (sock >= 0)
        ::close(sock);
}

// The caller owns the context and must free it; null on failure. Servers have to prove their
// certificate and speak at least TLS 1.2. When the system's roots cannot be loaded the context is
// still returned, and only certificates added by net_tls_trust_file can then be verified.
SSL_CTX* net_tls_context_new() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        klog("Unable to create TLS context: %s", tls_error_text());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        klog("Unable to load the trusted roots: %s", tls_error_text());
    return ctx;
}

int net_tls_trust_file(SSL_CTX* ctx, const std::string& pem_file, std::string& why) {
    // Old errors are cleared first because tls_error_text reports the oldest one in the queue.
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx, pem_file.c_str(), nullptr) != 1) {
        why = "no certificate could be read from " + pem_file + ": " + tls_error_text();
        return -1;
    }
    return 0;
}

// Returns null on failure, with the reason in error when the caller passed one. The link is held
// by a unique_ptr from the start, so each early return also closes the socket and frees the
// session. The permanent flag separates failures that would repeat, such as a refused connection
// or a certificate not accepted, from those that may pass, such as a timeout.
std::unique_ptr<net_connection_s> net_connect(const sockaddr_storage& address, int ssl,
                                              SSL_CTX* ctx, const std::string& host,
                                              net_connect_error_s* error) {
    net_connect_error_s ignored;
    net_connect_error_s& e = error ? *error : ignored;
    auto fail = [&](std::string text, bool permanent) -> std::unique_ptr<net_connection_s> {
        e.text = std::move(text);
        e.permanent = permanent;
        klog("Unable to connect to %s: %s", host, e.text);
        return nullptr;
    };
    auto link = std::make_unique<net_connection_s>();
    link->ssl = ssl;
    link->sock = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link->sock < 0)
        return fail(errno_text(errno), false);
    link->timeout_seconds = g_timeout_seconds.load();
    // Set before connecting, since on Linux the send timeout limits connect as well.
    set_timeouts(link->sock, link->timeout_seconds);
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(link->sock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int err = errno;
        return fail(errno_text(err, link->timeout_seconds),
                    err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH ||
                        err == EADDRNOTAVAIL);
    }
    if (!ssl)
        return link;
    if (!ctx)
        return fail("no TLS context", true);
    link->session = SSL_new(ctx);
    if (!link->session || SSL_set_fd(link->session, link->sock) != 1)
        return fail(tls_error_text(), true);
    // The certificate must name the host we asked for; SNI tells the server which one.
    SSL_set_tlsext_host_name(link->session, host.c_str());
    in_addr literal{};
    in6_addr literal6{};
    // A certificate lists IP addresses apart from host names, so a host given as an address has to
    // be compared by the address check.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1 ||
        inet_pton(AF_INET6, host.c_str(), &literal6) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(link->session), host.c_str());
    else
        SSL_set1_host(link->session, host.c_str());
    ERR_clear_error();
    int rc = SSL_connect(link->session);
    if (rc != 1) {
        // Asked first, because a rejected certificate would otherwise show up only as a general
        // handshake failure.
        long verify = SSL_get_verify_result(link->session);
        if (verify != X509_V_OK)
            return fail(std::string("TLS certificate not accepted: ") +
                            X509_verify_cert_error_string(verify),
                        true);
        int err = SSL_get_error(link->session, rc);
        if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            return fail("TLS handshake timed out", false);
        // A plain-text server answers the handshake with its greeting: that never changes.
        return fail("TLS handshake failed (is this a TLS port?): " + tls_error_text(), true);
    }
    return link;
}

// Returns the bytes received, 0 when the server closed the connection and -1 on an error. One call
// takes at most recv_size bytes, however large the buffer is. Both 0 and -1 mark the link broken.
ssize_t net_recv_into(net_connection_s* link, char* buffer, size_t capacity) {
    size_t want = std::min(capacity, link->recv_size);
    ssize_t got;
    if (link->ssl) {
        int n = SSL_read(link->session, buffer, static_cast<int>(want));
        if (n > 0) {
            got = n;
        } else {
            int err = SSL_get_error(link->session, n);
            // The server ended the TLS session in the regular way, which is reported like a closed
            // plain socket.
            got = (err == SSL_ERROR_ZERO_RETURN) ? 0 : -1;
            if (got < 0)
                link->error = err == SSL_ERROR_SYSCALL ? errno_text(errno, link->timeout_seconds)
                                                       : tls_error_text();
        }
    } else {
        do {
            got = ::recv(link->sock, buffer, want, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            link->error = errno_text(errno, link->timeout_seconds);
    }
    if (got == 0)
        link->error = "the server closed the connection";
    if (got < 0)
        klog("Unable to receive: %s", link->error);
    if (got <= 0) {
        link->broken = true;
        return got;
    }
    link->total += static_cast<uint64_t>(got);
    return got;
}

// Replaces the text with what one receive brought; it is empty after a close or an error.
ssize_t net_recv(net_connection_s* link, std::string& out) {
    char buffer[kMaxRecvSize];
    ssize_t got = net_recv_into(link, buffer, sizeof buffer);
    out.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

// Formats like printf and sends all of it; returns the bytes sent, or -1 with the link marked
// broken. A text that comes out empty sends nothing and returns 0.
ssize_t net_send(net_connection_s* link, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The arguments are walked twice, once to measure and once to write, and a va_list cannot be
    // reused, hence the copy. "MODE %s\r\n" with "READER" measures 13.
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n;
        if (link->ssl) {
            int r =
                SSL_write(link->session, text.data() + sent, static_cast<int>(text.size() - sent));
            n = r > 0 ? r : -1;
        } else {
            // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
            // SIGPIPE that would end the process. A short send goes round the loop with the rest.
            n = ::send(link->sock, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
        }
        if (n <= 0) {
            link->error = errno_text(errno, link->timeout_seconds);
            klog("Unable to send: %s", link->error);
            link->broken = true;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

// Ends the traffic but keeps the descriptor, so a thread blocked in a receive on this link wakes
// up. The socket is closed only by the link's destructor.
void net_shutdown(net_connection_s* link) {
    if (link && link->sock >= 0)
        ::shutdown(link->sock, SHUT_RDWR);
}
