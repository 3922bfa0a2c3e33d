/*
 * Runs the life of a fetch: it builds and tears down the engine, queues a post's segments, moves
 * work between server levels and turns fetched articles into written parts. Each pending segment
 * becomes a queue item on level 0, the main queue; when no live server of a level can still take
 * an item, a sweep moves it to the next live level or fails it. Every final segment status passes
 * through one function, which finishes the post's file once nothing is pending and then reports it
 * by callback. The route lock is taken before a queue's list lock, and the stop lock guards the
 * waits for shutdown, rate limit and disk space.
 */
#include "usenet/process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <openssl/ssl.h>
#include <sys/statvfs.h>

#include "platform/Log.h"
#include "usenet/file.h"
#include "usenet/journal.h"
#include "usenet/net.h"
#include "usenet/nttp_connection.h"
#include "usenet/parse_nzb.h"
#include "usenet/server.h"
#include "usenet/yenc.h"

using platform::klog;

namespace {

// A peer that closes while we write must fail the write, not end the process.
void ignore_sigpipe() {
    struct sigaction current {};
    // Only the default action is replaced, so a SIGPIPE handler the host program installed stays
    // in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

// With a null item this asks whether the level has any live connection; with an item, servers that
// already failed it do not count.
bool level_has_live_server(nzb_fetch_s* engine, int level, const queue_item_s* item) {
    for (server_s* s = engine->servers; s; s = s->next) {
        if (s->priority == level && s->live_connections > 0 &&
            (!item || !queue_item_is_failed(item, s)))
            return true;
    }
    return false;
}

// Gives the smallest priority above the level that has a live connection, or -1. With live servers
// at 2 and 5, level 0 leads to 2, and level 5 to -1. The sweep uses the result as an index into
// the queues.
int next_live_level(nzb_fetch_s* engine, int level) {
    int next = -1;
    for (server_s* s = engine->servers; s; s = s->next) {
        if (s->priority > level && s->live_connections > 0 && (next < 0 || s->priority < next))
            next = s->priority;
    }
    return next;
}

std::atomic<int64_t> g_default_retry_delay_ms{60000};

} // namespace

std::chrono::milliseconds nzb_fetch_default_retry_delay() {
    return std::chrono::milliseconds(g_default_retry_delay_ms.load());
}

void nzb_fetch_set_default_retry_delay(std::chrono::milliseconds delay) {
    g_default_retry_delay_ms = delay.count();
}

nzb_fetch_s::~nzb_fetch_s() {
    stopping = true;
    {
        // Taking the lock before notifying closes a gap: a waiter that has just read the flag as
        // unset is already asleep by then, so it cannot miss the wake-up.
        std::lock_guard lock(stop_lock);
        stop_cond.notify_all();
    }
    for (auto& queue : queues)
        queue_list_close(queue.get());
    // Every link is shut down before the first join, so a thread blocked on its socket is not
    // waited for while still blocked.
    for (server_s* server = servers; server; server = server->next) {
        for (auto& connection : server->conn_threads) {
            std::lock_guard lock(connection->link_lock);
            net_shutdown(connection->net.get());
        }
    }
    for (server_s* server = servers; server; server = server->next) {
        for (auto& connection : server->conn_threads) {
            if (connection->thread.joinable())
                connection->thread.join();
        }
    }
    // The context goes last, because connection threads may use it until they are joined.
    if (ssl_ctx)
        SSL_CTX_free(ssl_ctx);
}

std::unique_ptr<nzb_fetch_s> nzb_fetch_new() {
    auto engine = std::make_unique<nzb_fetch_s>();
    auto main_queue = queue_list_new();
    main_queue->name = "main queue";
    engine->main_queue = main_queue.get();
    // The main queue must be the first element, since queues are indexed by level and new work
    // starts at level 0.
    engine->queues.push_back(std::move(main_queue));
    ignore_sigpipe();
    OPENSSL_init_ssl(0, nullptr);
    engine->ssl_ctx = net_tls_context_new();
    return engine;
}

int nzb_fetch_set_callback(nzb_fetch_s* engine, std::function<void(nzb_file_entry_s*)> callback) {
    engine->callback = std::move(callback);
    return 0;
}

int nzb_fetch_add_file(nzb_fetch_s* engine, nzb_file_entry_s* entry) {
    post_s* post = entry->post;
    post->entry = entry;
    // What an earlier run wrote of this post is not fetched again.
    journal_resume_post(post);
    int queued = 0;
    for (const auto& segment : post->segments) {
        if (post->status[segment->index].load() != SEGMENT_PENDING)
            continue;
        ++queued;
        auto* item = new queue_item_s;
        item->segment = segment.get();
        // Counted before it is queued: a connection may take and release the item at once, and the
        // engine must not look idle in between.
        engine->items_in_flight++;
        queue_list_append(engine->main_queue, item);
    }
    bool nobody_serves;
    {
        // Before the start no server is live yet, so the flag keeps new items from being failed
        // too early. The scope ends before the sweep, which takes the same lock.
        std::lock_guard route(engine->route_lock);
        nobody_serves = engine->started && !level_has_live_server(engine, 0, nullptr);
    }
    if (nobody_serves)
        process_sweep_level(engine, 0);
    // With nothing queued, no segment will arrive to trigger the verdict, so it is given here; a
    // post without segments takes this path too.
    if (queued == 0) {
        // Everything was written before: the post only needs its verdict.
        file_finish(post);
        bool complete;
        {
            std::lock_guard lock(post->output.lock);
            complete = post->output.complete;
        }
        if (complete && engine->callback)
            engine->callback(entry);
    }
    return 0;
}

int nzb_fetch_connection_rates(nzb_fetch_s* engine,
                               std::vector<std::pair<std::string, int>>& rates) {
    rates.clear();
    for (server_s* server = engine->servers; server; server = server->next) {
        for (auto& connection : server->conn_threads)
            rates.emplace_back(server->host, server_calc_transfer_rate(connection.get()));
    }
    return static_cast<int>(rates.size());
}

int nzb_fetch_trust_certificate(nzb_fetch_s* engine, const std::string& pem_file,
                                std::string* why) {
    std::string reason;
    if (!engine->ssl_ctx)
        reason = "no TLS context";
    else if (net_tls_trust_file(engine->ssl_ctx, pem_file, reason) == 0)
        return 0;
    klog("Cannot trust %s: %s", pem_file, reason);
    if (why)
        *why = reason;
    return -1;
}

int nzb_fetch_set_rate_limit(nzb_fetch_s* engine, int64_t bytes_per_second) {
    // A negative rate is refused and the old limit stays; zero lifts the limit, as the throttle
    // skips any limit not above zero.
    if (bytes_per_second < 0)
        return -1;
    engine->rate_limit = bytes_per_second;
    return 0;
}

// Returns the planned wait in microseconds, even if a stop cuts it short. At 1,000,000 bytes per
// second after an idle spell, 500,000 bytes put the next slot at now + 250,000 and the due time at
// now, so there is no wait; the same amount again at once waits 500,000.
int64_t process_throttle(nzb_fetch_s* engine, size_t bytes) {
    const int64_t limit = engine->rate_limit.load();
    if (limit <= 0 || bytes == 0)
        return 0;
    using clock = std::chrono::steady_clock;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(clock::now().time_since_epoch())
            .count();
    // A quarter of a second may be received at once; beyond that every byte waits its turn.
    const int64_t burst_us = 250000;
    int64_t due;
    {
        // The slot is booked under the lock but waited for outside it, so connections share one
        // limit without blocking each other's booking.
        std::lock_guard lock(engine->throttle_lock);
        int64_t start = std::max(engine->throttle_next_us, now - burst_us);
        engine->throttle_next_us = start + static_cast<int64_t>(static_cast<double>(bytes) * 1e6 /
                                                                static_cast<double>(limit));
        due = engine->throttle_next_us - burst_us;
    }
    if (due <= now)
        return 0;
    std::unique_lock lock(engine->stop_lock);
    engine->stop_cond.wait_until(lock, clock::time_point(std::chrono::microseconds(due)),
                                 [&] { return engine->stopping.load(); });
    return due - now;
}

bool process_wait_for_space(nzb_fetch_s* engine) {
    std::unique_lock lock(engine->stop_lock);
    while (engine->disk_full && !engine->stopping) {
        // The wait releases the lock and ends on a stop, on another thread lifting the pause, or
        // after the poll interval; only the last leads to a new check.
        engine->stop_cond.wait_for(lock, engine->space_poll, [&] {
            return engine->stopping.load() || !engine->disk_full.load();
        });
        if (engine->stopping || !engine->disk_full)
            break;
        engine->space_checks++;
        struct statvfs fs {};
        // A failed query counts as no space, so the pause lasts at least until the next poll.
        if (::statvfs(engine->full_dir.c_str(), &fs) == 0 &&
            static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) >=
                engine->space_needed) {
            klog("Space is free again in %s: fetching goes on", engine->full_dir);
            engine->disk_full = false;
            engine->stop_cond.notify_all();
        }
    }
    return !engine->stopping;
}

std::string nzb_fetch_paused_reason(nzb_fetch_s* engine) {
    if (!engine->disk_full)
        return {};
    std::lock_guard lock(engine->stop_lock);
    // Rounded up to whole MiB: exactly 64 MiB shows as 64, one byte more as 65.
    return "the disk is full: fetching paused until " +
           std::to_string((engine->space_needed + (1 << 20) - 1) >> 20) + " MiB are free in " +
           engine->full_dir;
}

bool nzb_fetch_idle(nzb_fetch_s* engine) {
    return engine->items_in_flight.load() == 0;
}

int nzb_fetch_live_connections(nzb_fetch_s* engine) {
    int live = 0;
    for (server_s* server = engine->servers; server; server = server->next)
        live += server->live_connections;
    return live;
}

void segment_set_status(segment_s* segment, int value) {
    segment->post->status[segment->index].store(value);
}

// Returns -1 while a segment is pending and 0 when all are settled; failed segments count as
// settled.
int process_post_has_pending(const post_s* post) {
    for (const auto& status : post->status) {
        if (status.load() == SEGMENT_PENDING)
            return -1;
    }
    return 0;
}

void process_release_item(nzb_fetch_s* engine, queue_item_s* item) {
    delete item;
    engine->items_in_flight--;
}

void process_sweep_level(nzb_fetch_s* engine, int level) {
    if (level < 0 || level >= static_cast<int>(engine->queues.size()))
        return;
    std::lock_guard route(engine->route_lock);
    queue_list_s* queue = engine->queues[level].get();
    std::vector<queue_item_s*> stranded;
    {
        std::lock_guard list(queue->list_lock);
        for (queue_item_s* item = queue->head; item;) {
            // The successor is read first, because the item may leave the list below.
            queue_item_s* next = item->next;
            if (!level_has_live_server(engine, level, item)) {
                queue_list_unlink_locked(queue, item);
                stranded.push_back(item);
            }
            item = next;
        }
    }
    int next = next_live_level(engine, level);
    for (queue_item_s* item : stranded) {
        if (next >= 0) {
            // The marks were gathered on the level being left, so the item starts afresh; its
            // error is kept for the final message. It stays in flight, so the counter is
            // untouched.
            item->failed.clear();
            item->failed_count = 0;
            queue_list_append(engine->queues[next].get(), item);
        } else {
            klog("Segment <%s> failed on every server%s%s", item->segment->messageid,
                 item->error ? ": " : "", item->error_text());
            // The segment is ended before the item is released, so the engine does not look idle
            // until the post's verdict and callback are done.
            process_end_segment(engine, item->segment, SEGMENT_ERROR);
            process_release_item(engine, item);
        }
    }
}

void process_end_segment(nzb_fetch_s* engine, segment_s* segment, int value) {
    post_s* post = segment->post;
    // Stored before the scan: when two threads settle the last two segments together, at least one
    // of them sees nothing pending.
    segment_set_status(segment, value);
    if (process_post_has_pending(post) != 0)
        return;
    if (file_finish(post) == 0 && engine->callback && post->entry)
        engine->callback(post->entry);
}

// Returns 0 when the part is written, -1 when the segment failed, or FILE_NO_SPACE. In the last
// case the segment stays pending and is not ended, so its item must be kept for another try.
int process_fetched_segment(nzb_fetch_s* engine, segment_s* segment, const std::string& article,
                            std::vector<char>& scratch, std::string& reason) {
    yenc_part_s part;
    int64_t length = yenc_decode_part(article.data(), article.size(), scratch, part);
    segment->bytes = 0;
    int status = SEGMENT_DONE;
    if (length < 0) {
        reason = part.error;
        status = SEGMENT_ERROR;
    } else if (int rc =
                   file_write_part(segment->post, part, scratch.data(), reason, segment->index);
               rc == FILE_NO_SPACE) {
        const std::string dir = segment->post->entry && segment->post->entry->file
                                    ? segment->post->entry->file->complete_dir
                                    : std::string();
        std::lock_guard lock(engine->stop_lock);
        // Several connections can hit the full disk together; only the first records the folder
        // and logs.
        if (!engine->disk_full.exchange(true)) {
            engine->full_dir = dir;
            klog("The disk is full (%s): fetching paused until %lld MiB are free", reason,
                 static_cast<long long>((engine->space_needed + (1 << 20) - 1) >> 20));
        }
        return FILE_NO_SPACE;
    } else if (rc != 0) {
        status = SEGMENT_ERROR;
    }
    if (status == SEGMENT_ERROR)
        klog("Segment <%s> failed: %s", segment->messageid, reason);
    process_end_segment(engine, segment, status);
    return status == SEGMENT_DONE ? 0 : -1;
}
