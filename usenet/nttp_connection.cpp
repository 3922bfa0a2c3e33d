#include "usenet/nttp_connection.h"

#include <algorithm>
#include <chrono>

#include "platform/Log.h"
#include "usenet/file.h"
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

// Empties the buffer but keeps its room for the next article.
void release_data(segment_s* segment, std::string& article) {
    article.clear();
    segment->bytes = 0;
}

// Waits the engine's retry delay before attempt `attempt` (the same delay every time: a
// server restart or a busy spell takes minutes, and growing waits that start at one second
// give up long before it is over). Returns false when the engine stops meanwhile.
bool wait_before_retry(nzb_fetch_s* engine, int attempt) {
    if (engine->retry_wait)
        return engine->retry_wait(attempt, engine->retry_delay) && !engine->stopping;
    std::unique_lock lock(engine->stop_lock);
    return !engine->stop_cond.wait_for(lock, engine->retry_delay,
                                       [&] { return engine->stopping.load(); });
}

// Answers that speak of the server, not of the article: "400" (service not available now,
// the server closes the session) and "502" (service permanently unavailable, as overloaded
// servers also say for a while).
bool is_server_answer(int status) {
    return status == 400 || status == 502;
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
    net_connect_error_s error;
    auto link = net_connect(server->address, server->ssl, engine->ssl_ctx, server->host, &error);
    {
        std::lock_guard lock(connection->link_lock);
        if (link && connection->net)
            link->total = connection->net->total.load();
        connection->net = std::move(link);
        // The engine may have stopped while we connected; it could not reach this link then.
        if (engine->stopping && connection->net)
            net_shutdown(connection->net.get());
    }
    if (!connection->net) {
        server_set_error(server, "cannot connect to " + server->host + ": " + error.text);
        return error.permanent ? -2 : -1;
    }
    std::string reply;
    // A news server greets at once. One that says nothing is most likely a TLS port spoken to
    // in plain (it waits for our handshake): that is known in seconds, not after the long
    // receive timeout of a transfer.
    net_set_receive_timeout(connection->net.get(), net_get_greeting_timeout());
    int greeted = read_reply(connection->net.get(), reply);
    net_set_receive_timeout(connection->net.get(), net_get_timeout());
    if (greeted != 0) {
        bool silent = connection->net->error.rfind("no data", 0) == 0 && reply.empty();
        if (silent && !server->ssl) {
            server_set_error(server, "no greeting from " + server->host + " within " +
                                         std::to_string(net_get_greeting_timeout()) +
                                         " seconds: is this a TLS port? (use SSL)");
            return -2;
        }
        server_set_error(server,
                         "no greeting from " + server->host + ": " + connection->net->error);
        return -1;
    }
    int status = nttp_get_status(reply);
    if (status != 200 && status != 201) {
        klog("Greeting of %s refused: %d", server->host, status);
        server_set_error(server, "greeting of " + server->host +
                                     " refused: " + reply.substr(0, reply.find_first_of("\r\n")));
        // 400 is "try later"; a reply that is not NNTP or 502 will not change.
        return status == 400 ? -1 : -2;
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
    if (net_send(link, "AUTHINFO USER %s\r\n", user->c_str()) < 0 || read_reply(link, reply) != 0)
        return -1;
    int status = nttp_get_status(reply);
    if (status == 281)
        return 0; // the user name alone was enough
    if (status != 381) {
        klog(":: Command 'authinfo user' return status code %d", status);
        return status == 400 || status < 0 ? -1 : -2;
    }
    if (net_send(link, "AUTHINFO PASS %s\r\n", password->c_str()) < 0 ||
        read_reply(link, reply) != 0)
        return -1;
    status = nttp_get_status(reply);
    if (status != 281) {
        klog(":: Authorization failed..");
        return status == 400 || status < 0 ? -1 : -2;
    }
    return 0;
}

int nttp_select_group(net_connection_s* link, const std::string& group) {
    if (!is_safe_argument(group)) {
        klog("Group name holds a line break, not selected");
        return -1;
    }
    std::string reply;
    if (net_send(link, "GROUP %s\r\n", group.c_str()) < 0 || read_reply(link, reply) != 0)
        return -1;
    return nttp_get_status(reply) == 211 ? 0 : -1;
}

int nttp_retrieve_segment(net_connection_s* link, segment_s* segment, std::string& article,
                          nzb_fetch_s* engine) {
    release_data(segment, article);
    const std::string& id = segment->messageid;
    if (id.empty() || !is_safe_argument(id) || id.find_first_of("<> \t") != std::string::npos) {
        klog("Segment %d has no usable message id", segment->number);
        link->error = "no usable message id";
        return -1;
    }
    if (net_send(link, "BODY <%s>\r\n", id.c_str()) < 0)
        return -1;

    // However slowly an article comes, it is waited for as long as bytes arrive: the link's
    // receive timeout (no byte for that long) is the only time limit.
    const size_t limit = nttp_article_limit(segment);
    std::string& data = article;
    size_t expected = segment->size > 0 ? static_cast<size_t>(segment->size) : 0;
    data.reserve(std::min<size_t>(expected + expected / 16 + 4096, 32u << 20));
    bool status_read = false;
    auto fail = [&](bool broken, std::string why) {
        if (broken)
            link->broken = true; // the stream can no longer be trusted
        link->error = std::move(why);
        release_data(segment, article);
        return -1;
    };
    for (;;) {
        // Receive straight into the buffer's spare room, in large reads.
        size_t used = data.size();
        if (data.capacity() - used < kMaxRecvSize / 4)
            data.reserve(std::max(data.capacity() * 2, used + kMaxRecvSize));
        size_t room = std::min(data.capacity() - used, kMaxRecvSize);
        data.resize(used + room);
        ssize_t got = net_recv_into(link, data.data() + used, room);
        data.resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got <= 0) {
            std::string why = link->error;
            return fail(true, why);
        }
        if (engine)
            process_throttle(engine, static_cast<size_t>(got));
        if (!status_read) {
            size_t eol = data.find('\n');
            if (eol == std::string::npos) {
                if (data.size() <= kMaxReplyLine)
                    continue;
                klog("Reply is not NNTP: no line end in %d bytes", static_cast<int>(data.size()));
                return fail(true, "the reply is not NNTP");
            }
            int status = nttp_get_status(data);
            if (status != 222) {
                std::string line = data.substr(0, data.find_first_of("\r\n"));
                klog(":: %d ", status);
                // A server that is busy or going down ends the session: the link is retried
                // like a lost connection, and the article has not failed.
                bool broken = status < 0 || is_server_answer(status);
                return fail(broken, status < 0 ? "the reply is not NNTP" : line);
            }
            status_read = true;
        }
        if (ends_article(data))
            break;
        if (data.size() > limit) {
            klog("Article <%s> is larger than %lld bytes, refused", id,
                 static_cast<long long>(limit));
            // The rest of the article is still on its way: this link is done for.
            return fail(true, "larger than " + std::to_string(limit) + " bytes");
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
    // Reused for every article of this connection: received article and decoded part.
    std::string buffer;
    std::vector<char> scratch;
    while (!link->broken) {
        if (engine->disk_full && !process_wait_for_space(engine))
            return;
        queue_item_s* item = queue_list_shift(queue, server);
        if (!item)
            return;
        segment_s* segment = item->segment;
        post_s* post = segment->post;
        if (post->group_count > 0 && post->groups[0] != connection->selected_group) {
            nttp_select_group(link, post->groups[0]);
            connection->selected_group = post->groups[0];
        }
        int rc = nttp_retrieve_segment(link, segment, buffer, engine);
        if (rc == 0) {
            // Whatever decoding says is final; the item counts as in flight until the part is
            // written and its post possibly ended.
            std::string reason;
            int done = process_fetched_segment(engine, segment, buffer, scratch, reason);
            buffer.clear();
            if (done == FILE_NO_SPACE) {
                queue_list_prepend(queue, item); // fetched again once there is room
                continue;
            }
            process_release_item(engine, item);
            continue;
        }
        buffer.clear();
        if (engine->stopping) {
            queue_list_prepend(queue, item); // freed with the queue
            return;
        }
        item->error = std::make_unique<std::string>(link->error);
        // A link that broke mid-article says nothing about the article: fetch it again here
        // once the connection is back, a few times, before passing it on.
        if (link->broken && item->link_retries < kLinkRetries) {
            item->link_retries++;
            klog("Segment <%s> lost with the connection (%s), fetching it again",
                 segment->messageid, link->error);
            queue_list_prepend(queue, item);
            return;
        }
        if (nttp_requeue_failed(connection, item) < 0) {
            klog("Segment <%s> failed on every server: %s", segment->messageid, item->error_text());
            process_end_segment(engine, segment, SEGMENT_ERROR);
            process_release_item(engine, item);
        }
    }
}

void nttp_connection_thread(nzb_connections_s* connection) {
    server_s* server = connection->server;
    nzb_fetch_s* engine = connection->engine;
    bool gave_up = false;
    int attempts_made = 0;
    while (!engine->stopping) {
        bool connected = false;
        bool permanent = false;
        for (int attempt = 1; attempt <= kConnectAttempts && !engine->stopping; ++attempt) {
            attempts_made = attempt;
            int rc = nttp_connect(connection);
            if (rc == 0) {
                rc = nttp_authenticate(connection->net.get(), server->user, server->password);
                if (rc == -2)
                    server_set_error(server, "login to " + server->host + " refused");
                else if (rc != 0)
                    server_set_error(server, "login to " + server->host +
                                                 " failed: " + connection->net->error);
            }
            if (rc == 0) {
                connected = true;
                break;
            }
            // What cannot change ends at once, unless the server worked before: then this is
            // an outage, and it is waited out.
            if (rc == -2 && !connection->ever_connected && !server->answered) {
                permanent = true;
                break;
            }
            if (attempt == kConnectAttempts || !wait_before_retry(engine, attempt + 1))
                break;
        }
        if (!connected) {
            gave_up = !engine->stopping;
            if (permanent)
                attempts_made = 1;
            break;
        }
        connection->ever_connected = true;
        server->answered = true;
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
        klog("Connection %d to %s given up after %d attempts: %s", connection->id, server->host,
             attempts_made, server_get_error(server));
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
