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

std::atomic<int> g_timeout_seconds{120};

std::string tls_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "no further detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

void set_timeouts(int sock) {
    int seconds = g_timeout_seconds.load();
    if (seconds <= 0)
        return;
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

net_connection_s::~net_connection_s() {
    if (session)
        SSL_free(session);
    if (sock >= 0)
        ::close(sock);
}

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

std::unique_ptr<net_connection_s> net_connect(const sockaddr_in& address, int ssl, SSL_CTX* ctx,
                                              const std::string& host) {
    auto link = std::make_unique<net_connection_s>();
    link->ssl = ssl;
    link->sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link->sock < 0) {
        klog("Unable to connect: %s", std::strerror(errno));
        return nullptr;
    }
    set_timeouts(link->sock);
    if (::connect(link->sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        klog("Unable to connect: %s", std::strerror(errno));
        return nullptr;
    }
    if (!ssl)
        return link;
    if (!ctx) {
        klog("Unable to connect: no TLS context");
        return nullptr;
    }
    link->session = SSL_new(ctx);
    if (!link->session || SSL_set_fd(link->session, link->sock) != 1) {
        klog("Unable to connect: %s", tls_error_text());
        return nullptr;
    }
    // The certificate must name the host we asked for; SNI tells the server which one.
    SSL_set_tlsext_host_name(link->session, host.c_str());
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(link->session), host.c_str());
    else
        SSL_set1_host(link->session, host.c_str());
    if (SSL_connect(link->session) != 1) {
        long verify = SSL_get_verify_result(link->session);
        if (verify != X509_V_OK)
            klog("TLS certificate of %s not accepted: %s", host,
                 X509_verify_cert_error_string(verify));
        else
            klog("TLS handshake with %s failed: %s", host, tls_error_text());
        return nullptr;
    }
    return link;
}

ssize_t net_recv_into(net_connection_s* link, char* buffer, size_t capacity) {
    size_t want = std::min(capacity, link->recv_size);
    ssize_t got;
    if (link->ssl) {
        int n = SSL_read(link->session, buffer, static_cast<int>(want));
        if (n > 0) {
            got = n;
        } else {
            int err = SSL_get_error(link->session, n);
            got = (err == SSL_ERROR_ZERO_RETURN) ? 0 : -1;
            if (got < 0)
                klog("Unable to receive: %s",
                     err == SSL_ERROR_SYSCALL ? std::strerror(errno) : tls_error_text());
        }
    } else {
        do {
            got = ::recv(link->sock, buffer, want, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            klog("Unable to receive: %s", std::strerror(errno));
    }
    if (got <= 0) {
        link->broken = true;
        return got;
    }
    link->total += static_cast<uint64_t>(got);
    return got;
}

ssize_t net_recv(net_connection_s* link, std::string& out) {
    char buffer[kMaxRecvSize];
    ssize_t got = net_recv_into(link, buffer, sizeof buffer);
    out.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

ssize_t net_send(net_connection_s* link, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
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
            n = ::send(link->sock, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
        }
        if (n <= 0) {
            klog("Unable to send: %s", std::strerror(errno));
            link->broken = true;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

void net_shutdown(net_connection_s* link) {
    if (link && link->sock >= 0)
        ::shutdown(link->sock, SHUT_RDWR);
}
