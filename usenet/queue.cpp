#include "usenet/queue.h"

#include <algorithm>

queue_list_s::~queue_list_s() {
    while (queue_item_s* item = head) {
        head = item->next;
        delete item;
    }
}

std::unique_ptr<queue_list_s> queue_list_new() {
    return std::make_unique<queue_list_s>();
}

int queue_item_is_failed(const queue_item_s* item, const server_s* server) {
    return std::find(item->failed.begin(), item->failed.end(), server) != item->failed.end() ? 1
                                                                                             : 0;
}

void queue_list_append(queue_list_s* queue, queue_item_s* item) {
    {
        std::lock_guard list(queue->list_lock);
        item->prev = queue->tail;
        item->next = nullptr;
        if (queue->tail)
            queue->tail->next = item;
        else
            queue->head = item;
        queue->tail = item;
    }
    // A new item has failed nowhere, so whichever taker wakes can take it.
    std::lock_guard wait(queue->wait_lock);
    queue->cond.notify_one();
}

void queue_list_prepend(queue_list_s* queue, queue_item_s* item) {
    {
        std::lock_guard list(queue->list_lock);
        item->next = queue->head;
        item->prev = nullptr;
        if (queue->head)
            queue->head->prev = item;
        else
            queue->tail = item;
        queue->head = item;
    }
    // A requeued item may have failed on some of the waiting takers' servers: waking only one
    // could pick a taker that must pass it over while the one that may take it sleeps on.
    std::lock_guard wait(queue->wait_lock);
    queue->cond.notify_all();
}

void queue_list_unlink_locked(queue_list_s* queue, queue_item_s* item) {
    if (item->prev)
        item->prev->next = item->next;
    else
        queue->head = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else
        queue->tail = item->prev;
    item->next = nullptr;
    item->prev = nullptr;
}

queue_item_s* queue_list_shift(queue_list_s* queue, const server_s* server) {
    // The wait lock is held from the check to the wait, and every signal is sent under it, so
    // an item linked between the two cannot go unnoticed.
    std::unique_lock wait(queue->wait_lock);
    for (;;) {
        {
            std::lock_guard list(queue->list_lock);
            if (queue->closed)
                return nullptr;
            queue_item_s* item = queue->head;
            while (item && server && queue_item_is_failed(item, server))
                item = item->next;
            if (item) {
                queue_list_unlink_locked(queue, item);
                return item;
            }
        }
        queue->cond.wait(wait);
    }
}

void queue_list_close(queue_list_s* queue) {
    {
        std::lock_guard list(queue->list_lock);
        queue->closed = true;
    }
    std::lock_guard wait(queue->wait_lock);
    queue->cond.notify_all();
}
