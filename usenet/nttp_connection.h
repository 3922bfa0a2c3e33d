// The NNTP dialogue of one connection and the thread that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usenet/net.h"

struct nzb_fetch_s;
struct queue_list_s;
struct queue_item_s;
struct segment_s;
struct server_s;

struct nzb_connections_s {
    int id = 0;
    std::atomic<int> connected{0};
    std::unique_ptr<net_connection_s> net; // replaced only under link_lock
    std::atomic<uint64_t> last_bytes{0};
    std::atomic<int64_t> last_time{0}; // microseconds on the monotonic clock
    std::vector<std::unique_ptr<queue_list_s>>* queues = nullptr;
    bool ever_connected = false; // a link was opened and logged in at least once
    std::thread thread;
    server_s* server = nullptr;
    nzb_fetch_s* engine = nullptr;
    std::mutex link_lock;           // guards replacing `net` against readers on other threads
    std::string selected_group;     // the group last selected on the current link
    std::atomic<bool> alive{false}; // the thread runs
};

// Result of opening a connection: 0, -1 when trying again may help, -2 when it cannot.
int nttp_connect(nzb_connections_s* connection);
// 0, -1 when trying again may help, -2 when the server refused the credentials.
int nttp_authenticate(net_connection_s* link, const std::optional<std::string>& user,
                      const std::optional<std::string>& password);
int nttp_get_status(const std::string& reply);
int nttp_select_group(net_connection_s* link, const std::string& group);
// Fetches the segment's article into `article` (the caller's buffer, reused: its room is kept),
// status line and terminating line included; segment->bytes is its length. On failure the
// buffer is left empty and bytes 0. With an engine, its speed limit is kept.
int nttp_retrieve_segment(net_connection_s* link, segment_s* segment, std::string& article,
                          nzb_fetch_s* engine = nullptr);
void nttp_connection_thread(nzb_connections_s* connection);
// Serves segments until the link breaks or the engine stops.
void nttp_process_queue(nzb_connections_s* connection);
int nttp_requeue_failed(nzb_connections_s* connection, queue_item_s* item);

// Fetches lost to a broken link that are retried on the same server before the segment is
// passed on like any other failure.
constexpr int kLinkRetries = 4;

// Bytes an article may take before it is refused: 16 times its announced size, 16 MiB at least.
size_t nttp_article_limit(const segment_s* segment);
