/*
 * Keeps the engine's list of news servers, turns their priority values into queue levels, starts
 * their connection threads and measures what each connection receives. Servers are added first,
 * since each addition re-ranks the whole list and makes the queues that the levels index; starting
 * then resolves each server and launches its threads. The threads are handed pointers to the
 * engine, its queues and their server, so those records must outlive them. Error texts are shared
 * between threads under the server's own lock.
 */
#include "usenet/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netdb.h>

#include "platform/Log.h"
#include "usenet/nttp_connection.h"
#include "usenet/process.h"

using platform::klog;

// Defined here, where nzb_connections_s is a complete type: the header only declares it, and
// destroying the vector of unique_ptr needs the full definition.
server_s::server_s() = default;
server_s::~server_s() = default;

// Both checks come before anything is linked, so a return of -1 leaves the engine unchanged.
int nzb_fetch_add_server(nzb_fetch_s* engine, const char* host, int port, const char* user,
                         const char* password, int connection_count, int ssl, int priority_value) {
    if (priority_value < 0) {
        klog("Error: priority should be > 0");
        return -1;
    }
    if (!host || !*host) {
        klog("Error: no host name");
        return -1;
    }
    auto server = std::make_unique<server_s>();
    server->host = host;
    if (user)
        server->user = user;
    if (password)
        server->password = password;
    server->port = port;
    server->connection_count = std::max(connection_count, 0);
    server->ssl = ssl ? 1 : 0;
    server->priority_value = priority_value;

    // The list holds plain pointers while server_store owns the records; moving the unique_ptr
    // does not move the record, so `raw` stays valid.
    server_s* raw = server.get();
    server_s* tail = engine->servers;
    while (tail && tail->next)
        tail = tail->next;
    if (tail) {
        tail->next = raw;
        raw->prev = tail;
    } else {
        engine->servers = raw;
    }
    engine->server_store.push_back(std::move(server));

    int levels = server_rank_priorities(engine);
    // Queues are only added, up to one per distinct priority value; a server sharing an existing
    // value needs no new one.
    while (static_cast<int>(engine->queues.size()) < levels) {
        auto queue = queue_list_new();
        queue->name = "priority queue";
        engine->queues.push_back(std::move(queue));
    }
    return 0;
}

// Levels are the dense ranks of the distinct values: 0, 10, 10, 50 become levels 0, 1, 1, 2 and
// the result is 3.
int server_rank_priorities(nzb_fetch_s* engine) {
    std::vector<int> values;
    for (server_s* s = engine->servers; s; s = s->next)
        values.push_back(s->priority_value);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (server_s* s = engine->servers; s; s = s->next)
        s->priority = static_cast<int>(
            std::lower_bound(values.begin(), values.end(), s->priority_value) - values.begin());
    return static_cast<int>(values.size());
}

int server_resolve(server_s* server) {
    if (server->port <= 0 || server->port > 65535) {
        klog("Error invalid port %d", server->port);
        klog("Unable to resolve hostname %s", server->host);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // Brackets are stripped for the lookup only, so "[::1]" is looked up as "::1" while `host`
    // keeps its form.
    std::string name = server->host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        klog("Error %s", gai_strerror(rc));
        server_set_error(server, std::string("unable to resolve ") + server->host + ": " +
                                     gai_strerror(rc));
        klog("Unable to resolve hostname %s", server->host);
        return -1;
    }
    // A literal IPv6 address may come in brackets; getaddrinfo has dealt with the plain form.
    server->address = sockaddr_storage{};
    std::memcpy(&server->address, result->ai_addr,
                std::min<size_t>(result->ai_addrlen, sizeof server->address));
    // The lookup was given no service, so the port is filled in here, in network byte order and at
    // the place the address family dictates.
    uint16_t port = htons(static_cast<uint16_t>(server->port));
    if (server->address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&server->address)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in*>(&server->address)->sin_port = port;
    freeaddrinfo(result);
    return 0;
}

int nzb_fetch_start_connections(nzb_fetch_s* engine) {
    int id = 0;
    for (server_s* server = engine->servers; server; server = server->next) {
        if (server_resolve(server) != 0)
            continue;
        for (int i = 0; i < server->connection_count; ++i) {
            klog("Creating connection to %s", server->host);
            auto connection = std::make_unique<nzb_connections_s>();
            connection->id = id++;
            connection->queues = &engine->queues;
            connection->server = server;
            connection->engine = engine;
            connection->alive = true;
            // Counted before the thread exists, so the sweep below cannot take a server for dead
            // merely because its threads have not run yet.
            server->live_connections++;
            nzb_connections_s* raw = connection.get();
            server->conn_threads.push_back(std::move(connection));
            raw->thread = std::thread(nttp_connection_thread, raw);
        }
    }
    engine->started = true;
    // Levels whose servers all failed to resolve hand their segments on at once.
    for (int level = 0; level < static_cast<int>(engine->queues.size()); ++level)
        process_sweep_level(engine, level);
    return 0;
}

// A call made a second or more after the last sample starts a new one, so all callers share the
// same sampling state.
int server_calc_transfer_rate(nzb_connections_s* connection) {
    if (!connection->connected)
        return 0;
    uint64_t total;
    {
        std::lock_guard lock(connection->link_lock);
        total = connection->net ? connection->net->total.load() : connection->last_bytes.load();
    }
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t elapsed_us = now - connection->last_time;
    // A counter that restarted below the last sample counts as 0 bytes instead of wrapping to a
    // huge unsigned difference.
    uint64_t bytes = total >= connection->last_bytes ? total - connection->last_bytes : 0;
    int64_t seconds = elapsed_us / 1000000;
    if (seconds < 1) {
        // Too soon for a whole second: report the rate so far and keep the sample running.
        if (elapsed_us <= 0)
            return 0;
        // For example, 50,000 bytes in 250,000 microseconds give 200,000 bytes per second.
        return static_cast<int>(static_cast<float>(bytes) * 1e6f / static_cast<float>(elapsed_us));
    }
    connection->last_bytes = total;
    connection->last_time = now;
    return static_cast<int>(static_cast<float>(bytes) / static_cast<float>(seconds));
}

void server_set_error(server_s* server, const std::string& text) {
    std::lock_guard lock(server->error_lock);
    server->last_error = text;
}

// Returns a copy made while the lock is held, so a later server_set_error cannot change the text
// under the caller.
std::string server_get_error(server_s* server) {
    std::lock_guard lock(server->error_lock);
    return server->last_error;
}
