// The engine's root record, the data thread and the segment bookkeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "usenet/queue.h"

typedef struct ssl_ctx_st SSL_CTX;
struct server_s;
struct nzb_file_s;
struct nzb_file_entry_s;
struct post_s;
struct segment_s;

// Segments are fetched, decoded and written by the connection threads themselves: a fetched
// article never waits in memory for another thread, so memory stays flat whatever the size.
// The retry delay new engines start with: 60 seconds unless set otherwise.
std::chrono::milliseconds nzb_fetch_default_retry_delay();
void nzb_fetch_set_default_retry_delay(std::chrono::milliseconds delay);

struct nzb_fetch_s {
    server_s* servers = nullptr;
    queue_list_s* main_queue = nullptr; // queues[0]
    std::vector<std::unique_ptr<queue_list_s>> queues;
    // Called on the thread that ended a post whose file was completed and verified.
    std::function<void(nzb_file_entry_s*)> callback;

    std::vector<std::unique_ptr<server_s>> server_store; // owns the list's records
    SSL_CTX* ssl_ctx = nullptr;
    // Wait between two connection attempts of a connection whose server does not answer.
    std::chrono::milliseconds retry_delay = nzb_fetch_default_retry_delay();
    // When set, called instead of sleeping for the retry delay before attempt `attempt` (2 to
    // 5); returns false when the connection should give up at once.
    std::function<bool(int attempt, std::chrono::milliseconds delay)> retry_wait;
    std::mutex route_lock;               // serialises retry routing against servers going away
    std::atomic<int> items_in_flight{0}; // queued, fetched or being decoded
    std::atomic<bool> started{false};    // connections were started
    std::atomic<bool> stopping{false};
    std::mutex stop_lock;
    std::condition_variable stop_cond;
    // The speed limit of all connections together, in bytes per second; 0: none.
    std::atomic<int64_t> rate_limit{0};
    std::mutex throttle_lock;
    int64_t throttle_next_us = 0; // when the bytes received so far are paid for

    // A full disk pauses fetching until `space_needed` bytes are free again where the write
    // failed; the free space is looked at every `space_poll`.
    std::atomic<bool> disk_full{false};
    std::string full_dir; // under stop_lock
    int64_t space_needed = 64ll << 20;
    std::chrono::milliseconds space_poll{5000};
    std::atomic<int> space_checks{0};

    nzb_fetch_s() = default;
    nzb_fetch_s(const nzb_fetch_s&) = delete;
    nzb_fetch_s& operator=(const nzb_fetch_s&) = delete;
    // Stops every thread of the engine and waits for them.
    ~nzb_fetch_s();
};

std::unique_ptr<nzb_fetch_s> nzb_fetch_new();
int nzb_fetch_set_callback(nzb_fetch_s* engine, std::function<void(nzb_file_entry_s*)> callback);
int nzb_fetch_add_file(nzb_fetch_s* engine, nzb_file_entry_s* entry);
int nzb_fetch_connection_rates(nzb_fetch_s* engine,
                               std::vector<std::pair<std::string, int>>& rates);
// Trusts the PEM certificates of `pem_file` (a self-signed server's own certificate, or the
// authority that signed it) besides the system's roots. Returns 0, or -1 when the file holds
// no usable certificate (`why` says what went wrong).
int nzb_fetch_trust_certificate(nzb_fetch_s* engine, const std::string& pem_file,
                                std::string* why = nullptr);
// Limits the download rate of every connection together (bytes per second, 0: no limit).
int nzb_fetch_set_rate_limit(nzb_fetch_s* engine, int64_t bytes_per_second);
// Called by a connection after receiving `bytes`: waits as long as the speed limit asks (or
// until the engine stops). Returns the microseconds waited.
int64_t process_throttle(nzb_fetch_s* engine, size_t bytes);
// True once every queued segment has been stored or given up.
bool nzb_fetch_idle(nzb_fetch_s* engine);
// Connection threads still running across all servers.
int nzb_fetch_live_connections(nzb_fetch_s* engine);

// Decodes the fetched article (as nttp_retrieve_segment received it) into `scratch` (reused),
// writes it into the post's file and ends the segment. Returns 0, or -1 with `reason` when the
// segment failed, or FILE_NO_SPACE when the disk is full: the segment is then still pending, to be
// fetched again, and the engine is paused (process_wait_for_space).
int process_fetched_segment(nzb_fetch_s* engine, segment_s* segment, const std::string& article,
                            std::vector<char>& scratch, std::string& reason);
// Gives the segment its final status; the thread that ends a post's last pending segment ends
// the post (file_finish) and calls the callback when its file is complete.
void process_end_segment(nzb_fetch_s* engine, segment_s* segment, int value);
void segment_set_status(segment_s* segment, int value);
// Connection threads call this before taking a segment: while the disk is full it waits (until
// there is room again or the engine stops). Returns false when the engine stops.
bool process_wait_for_space(nzb_fetch_s* engine);
// Why fetching is paused, empty when it is not.
std::string nzb_fetch_paused_reason(nzb_fetch_s* engine);
int process_post_has_pending(const post_s* post);

// Gives every item of a level's queue that no running server of that level may still take to
// the next level that has one, or gives it up.
void process_sweep_level(nzb_fetch_s* engine, int level);
// Releases an item that is finished with; the segment's status is already final.
void process_release_item(nzb_fetch_s* engine, queue_item_s* item);
