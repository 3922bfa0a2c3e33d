// Blocking FIFO queues through which segments travel between the engine's threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct segment_s;
struct server_s;

// One queued segment.
struct queue_item_s {
    segment_s* segment = nullptr;
    std::vector<server_s*> failed; // servers on which fetching this segment failed
    int failed_count = 0;
    int link_retries = 0; // fetches lost to a broken link, retried on the same server
    // Why the last fetch failed; made only when one did (most segments never fail, and a
    // .nzb may queue 100,000 of them).
    std::unique_ptr<std::string> error;
    std::string error_text() const { return error ? *error : std::string(); }
    queue_item_s* next = nullptr;
    queue_item_s* prev = nullptr;
};

struct queue_list_s {
    std::mutex list_lock; // guards the links; held by anyone walking the items
    std::mutex wait_lock; // held by a taker from its check until it waits
    std::condition_variable cond;
    std::string name;
    queue_item_s* tail = nullptr;
    queue_item_s* head = nullptr;
    bool closed = false; // set once when the engine stops; takers then get nothing

    ~queue_list_s(); // releases the items still queued
};

std::unique_ptr<queue_list_s> queue_list_new();
void queue_list_append(queue_list_s* queue, queue_item_s* item);
void queue_list_prepend(queue_list_s* queue, queue_item_s* item);
// Blocks until an item the caller may take is queued; without a server the head is taken,
// with one the first item that has not failed on it. Returns nullptr once the queue is closed.
queue_item_s* queue_list_shift(queue_list_s* queue, const server_s* server);
int queue_item_is_failed(const queue_item_s* item, const server_s* server);
// Wakes every taker; from then on queue_list_shift returns nullptr.
void queue_list_close(queue_list_s* queue);
// Unlinks an item; the caller holds the list lock.
void queue_list_unlink_locked(queue_list_s* queue, queue_item_s* item);
