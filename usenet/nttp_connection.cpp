#include "usenet/nttp_connection.h"

#include <algorithm>
#include <chrono>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"
#include "usenet/queue.h"
#include "usenet/server.h"

using platform::klog;

namespace {

constexpr size_t kMaxReplyLine = 4096;
constexpr int kConnectAttempts = 5;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A command argument must not end the command line early or smuggle in a second command.
bool is_safe_argument(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Reads one status line (with anything that came along in the same receives).
int read_reply(net_connection_s* link, std::string& reply) {
    reply.clear();
    std::string piece;
    while (reply.find('\n') == std::string::npos) {
        if (reply.size() > kMaxReplyLine) {
            klog("Reply is not NNTP: no line end in %d bytes", static_cast<int>(reply.size()));
            link->broken = true;
            return -1;
        }
        if (net_recv(link, piece) <= 0)
            return -1;
        reply += piece;
    }
    return 0;
}

bool ends_article(const std::string& data) {
    size_t n = data.size();
    return n >= 4 && data[n - 4] == '\n' && data[n - 3] == '.' && data[n - 2] == '\r' &&
           data[n - 1] == '\n';
}

void release_data(segment_s* segment) {
    std::string().swap(segment->data);
    segment->bytes = 0;
}

// Sleeps between connection attempts; returns false when the engine stops meanwhile.
bool wait_before_retry(nzb_fetch_s* engine) {
    std::unique_lock lock(engine->stop_lock);
    return !engine->stop_cond.wait_for(lock, std::chrono::seconds(engine->retry_delay_seconds),
                                       [&] { return engine->stopping.load(); });
}

} // namespace

size_t nttp_article_limit(const segment_s* segment) {
    constexpr uint64_t kFloor = 16ull << 20;
    uint64_t announced = segment->size > 0 ? static_cast<uint64_t>(segment->size) : 0;
    uint64_t bound = announced > (UINT64_MAX / 16) ? UINT64_MAX : announced * 16;
    return static_cast<size_t>(std::max(bound, kFloor));
}

int nttp_get_status(const std::string& reply) {
    if (reply.size() < 3)
        return -1;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            return -1;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

int nttp_connect(nzb_connections_s* connection) {
    server_s* server = connection->server;
    nzb_fetch_s* engine = connection->engine;
    auto link = net_connect(server->address, server->ssl, engine->ssl_ctx, server->host);
    {
        std::lock_guard lock(connection->link_lock);
        if (link && connection->net)
            link->total = connection->net->total.load();
        connection->net = std::move(link);
        // The engine may have stopped while we connected; it could not reach this link then.
        if (engine->stopping && connection->net)
            net_shutdown(connection->net.get());
    }
    if (!connection->net)
        return -1;
    std::string reply;
    if (read_reply(connection->net.get(), reply) != 0)
        return -1;
    int status = nttp_get_status(reply);
    if (status != 200 && status != 201) {
        klog("Greeting of %s refused: %d", server->host, status);
        return -1;
    }
    return 0;
}

int nttp_authenticate(net_connection_s* link, const std::optional<std::string>& user,
                      const std::optional<std::string>& password) {
    if (!user || !password)
        return 0;
    if (!is_safe_argument(*user) || !is_safe_argument(*password)) {
        klog(":: Authorization failed..");
        return -1;
    }
    std::string reply;
    if (net_send(link, "AUTHINFO USER %s \r\n", user->c_str()) < 0 || read_reply(link, reply) != 0)
        return -1;
    int status = nttp_get_status(reply);
    if (status != 381) {
        klog(":: Command 'authinfo user' return status code %d", status);
        return -2;
    }
    if (net_send(link, "AUTHINFO PASS %s \r\n", password->c_str()) < 0 ||
        read_reply(link, reply) != 0)
        return -1;
    if (nttp_get_status(reply) != 281) {
        klog(":: Authorization failed..");
        return -1;
    }
    return 0;
}

int nttp_select_group(net_connection_s* link, const std::string& group) {
    if (!is_safe_argument(group)) {
        klog("Group name holds a line break, not selected");
        return -1;
    }
    std::string reply;
    if (net_send(link, "GROUP %s \r\n", group.c_str()) < 0 || read_reply(link, reply) != 0)
        return -1;
    return nttp_get_status(reply) == 211 ? 0 : -1;
}

int nttp_retrieve_segment(net_connection_s* link, segment_s* segment) {
    release_data(segment);
    const std::string& id = segment->messageid;
    if (id.empty() || !is_safe_argument(id) || id.find_first_of("<> \t") != std::string::npos) {
        klog("Segment %d has no usable message id", segment->number);
        return -1;
    }
    if (net_send(link, "BODY <%s> \r\n", id.c_str()) < 0)
        return -1;

    const size_t limit = nttp_article_limit(segment);
    std::string& data = segment->data;
    data.reserve(std::min<size_t>(segment->size > 0 ? static_cast<size_t>(segment->size) + 4096 : 0,
                                  32u << 20));
    char piece[kMaxRecvSize];
    bool status_read = false;
    for (;;) {
        ssize_t got = net_recv_into(link, piece, sizeof piece);
        if (got <= 0) {
            release_data(segment);
            return -1;
        }
        data.append(piece, static_cast<size_t>(got));
        if (!status_read) {
            if (data.find('\n') == std::string::npos) {
                if (data.size() <= kMaxReplyLine)
                    continue;
                klog("Reply is not NNTP: no line end in %d bytes", static_cast<int>(data.size()));
                link->broken = true;
                release_data(segment);
                return -1;
            }
            int status = nttp_get_status(data);
            if (status != 222) {
                klog(":: %d ", status);
                if (status < 0)
                    link->broken = true; // the stream can no longer be trusted
                release_data(segment);
                return -1;
            }
            status_read = true;
        }
        if (ends_article(data))
            break;
        if (data.size() > limit) {
            klog("Article <%s> is larger than %lld bytes, refused", id,
                 static_cast<long long>(limit));
            // The rest of the article is still on its way: this link is done for.
            link->broken = true;
            release_data(segment);
            return -1;
        }
    }
    segment->bytes = data.size();
    return 0;
}

int nttp_requeue_failed(nzb_connections_s* connection, queue_item_s* item) {
    nzb_fetch_s* engine = connection->engine;
    server_s* failed_on = connection->server;
    std::lock_guard route(engine->route_lock);
    if (!queue_item_is_failed(item, failed_on)) {
        item->failed.push_back(failed_on);
        item->failed_count++;
    }
    // Another running server of the same level that has not failed it yet takes it first.
    for (server_s* s = engine->servers; s; s = s->next) {
        if (s->priority == failed_on->priority && s->live_connections > 0 &&
            !queue_item_is_failed(item, s)) {
            queue_list_prepend((*connection->queues)[failed_on->priority].get(), item);
            return 1;
        }
    }
    // Then the next level down that still has a running server.
    int next = -1;
    for (server_s* s = engine->servers; s; s = s->next) {
        if (s->priority > failed_on->priority && s->live_connections > 0 &&
            (next < 0 || s->priority < next))
            next = s->priority;
    }
    if (next < 0)
        return -1;
    item->failed.clear();
    item->failed_count = 0;
    queue_list_prepend((*connection->queues)[next].get(), item);
    return 1;
}

void nttp_process_queue(nzb_connections_s* connection) {
    server_s* server = connection->server;
    nzb_fetch_s* engine = connection->engine;
    queue_list_s* queue = (*connection->queues)[server->priority].get();
    net_connection_s* link = connection->net.get();
    while (!link->broken) {
        queue_item_s* item = queue_list_shift(queue, server);
        if (!item)
            return;
        segment_s* segment = item->segment;
        post_s* post = segment->post;
        if (post->group_count > 0 && post->groups[0] != connection->selected_group) {
            nttp_select_group(link, post->groups[0]);
            connection->selected_group = post->groups[0];
        }
        if (nttp_retrieve_segment(link, segment) == 0) {
            queue_list_append(connection->data_queue, item);
            continue;
        }
        if (engine->stopping) {
            queue_list_prepend(queue, item); // freed with the queue
            return;
        }
        if (nttp_requeue_failed(connection, item) < 0) {
            klog("Segment <%s> failed on every server", segment->messageid);
            segment_set_status(segment, SEGMENT_ERROR);
            process_release_item(engine, item);
        }
    }
}

void nttp_connection_thread(nzb_connections_s* connection) {
    server_s* server = connection->server;
    nzb_fetch_s* engine = connection->engine;
    bool gave_up = false;
    while (!engine->stopping) {
        bool connected = false;
        for (int attempt = 1; attempt <= kConnectAttempts && !engine->stopping; ++attempt) {
            if (nttp_connect(connection) == 0 &&
                nttp_authenticate(connection->net.get(), server->user, server->password) == 0) {
                connected = true;
                break;
            }
            if (attempt == kConnectAttempts || !wait_before_retry(engine))
                break;
        }
        if (!connected) {
            gave_up = !engine->stopping;
            break;
        }
        connection->selected_group.clear();
        connection->last_bytes = connection->net->total.load();
        connection->last_time = now_us();
        connection->connected = 1;
        nttp_process_queue(connection);
        connection->connected = 0;
        if (!engine->stopping)
            klog("Connection %d to %s lost, reconnecting", connection->id, server->host);
    }
    if (gave_up)
        klog("Connection %d to %s given up after %d attempts", connection->id, server->host,
             kConnectAttempts);
    bool last;
    {
        std::lock_guard route(engine->route_lock);
        connection->alive = false;
        last = --server->live_connections == 0;
    }
    // Segments waiting for this server alone must not wait for ever.
    if (last && !engine->stopping)
        process_sweep_level(engine, server->priority);
}
