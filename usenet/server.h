// News servers, their priority levels and the per-connection transfer rate.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

struct nzb_connections_s;
struct nzb_fetch_s;

struct server_s {
    std::optional<std::string> user;
    std::optional<std::string> password;
    int priority = -1;      // level: index into the engine's queue array
    int priority_value = 0; // as given; a lower value is served first
    int connection_count = 0;
    int ssl = 0;
    int port = 0;
    std::string host;
    server_s* next = nullptr;
    server_s* prev = nullptr;
    sockaddr_storage address{};                                   // IPv4 or IPv6
    std::vector<std::unique_ptr<nzb_connections_s>> conn_threads; // empty when unresolved
    // Connection threads still running (connected or still trying). A server without any can
    // take no segment, so retries pass it by.
    std::atomic<int> live_connections{0};
    // A connection has logged in: from then on a refusal is an outage to wait out.
    std::atomic<bool> answered{false};
    std::mutex error_lock;
    std::string last_error; // why a connection last failed or gave up

    server_s();
    ~server_s();
};

// `user` and `password` may be null (not given). Returns -1 for a negative priority value.
int nzb_fetch_add_server(nzb_fetch_s* engine, const char* host, int port, const char* user,
                         const char* password, int connection_count, int ssl, int priority_value);
int nzb_fetch_start_connections(nzb_fetch_s* engine);
int server_resolve(server_s* server);
int server_rank_priorities(nzb_fetch_s* engine);
int server_calc_transfer_rate(nzb_connections_s* connection);
void server_set_error(server_s* server, const std::string& text);
std::string server_get_error(server_s* server);
