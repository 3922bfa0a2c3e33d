// One network link to a news server: a TCP socket, optionally carrying a TLS session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Upper bound of recv_size.
constexpr size_t kMaxRecvSize = 64 * 1024;

struct net_connection_s {
    int sock = -1;
    int ssl = 0;
    SSL* session = nullptr;
    size_t recv_size = kMaxRecvSize;
    std::atomic<uint64_t> total{0}; // bytes received, replies and bodies counted
    bool broken = false;            // the peer closed, a transfer failed or timed out
    int timeout_seconds = 0;        // the receive and send timeout in force
    std::string error;              // why the last receive or send failed

    net_connection_s() = default;
    net_connection_s(const net_connection_s&) = delete;
    net_connection_s& operator=(const net_connection_s&) = delete;
    ~net_connection_s();
};

// Seconds a receive or send may wait without a byte moving before the link counts as broken
// (0: no limit); 60 unless set otherwise. A slow link that keeps moving is never cut.
void net_set_timeout(int seconds);
int net_get_timeout();
// Seconds a new link waits for the server's greeting (10 unless set otherwise).
void net_set_greeting_timeout(int seconds);
int net_get_greeting_timeout();
// Sets the link's receive and send timeout (0: no limit).
void net_set_receive_timeout(net_connection_s* link, int seconds);

// Why a link could not be opened.
struct net_connect_error_s {
    std::string text;
    bool permanent = false; // trying again cannot help: refused, or TLS that cannot work
};

// The client context of the engine: peers are checked against the system's trusted roots
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured). Returns nullptr when it cannot be created.
SSL_CTX* net_tls_context_new();

// Adds the certificates of a PEM file to the context's trusted ones. 0, or -1 with `why`.
int net_tls_trust_file(SSL_CTX* ctx, const std::string& pem_file, std::string& why);

// Connects to the address; with `ssl` the TLS handshake runs and the server's certificate must
// verify and match `host`. Returns nullptr when the link cannot be opened.
std::unique_ptr<net_connection_s> net_connect(const sockaddr_storage& address, int ssl,
                                              SSL_CTX* ctx, const std::string& host,
                                              net_connect_error_s* error = nullptr);
// Receives at most recv_size bytes into `out`. Returns the count, 0 when the peer closed,
// or -1 on failure.
ssize_t net_recv(net_connection_s* link, std::string& out);
// The same into a caller's buffer: at most min(capacity, recv_size) bytes, nothing else touched.
ssize_t net_recv_into(net_connection_s* link, char* buffer, size_t capacity);
ssize_t net_send(net_connection_s* link, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Unblocks a receive or send running on another thread; the link is then broken.
void net_shutdown(net_connection_s* link);
