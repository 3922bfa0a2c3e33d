// Shared by the companion's tests: a loopback origin server with routes written in the test,
// a plain GET client, and the answer reading Kestrel applies to a media check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <civetweb.h>
#include <curl/curl.h>

#include "core/Companion.h"

namespace companion::test {

// civetweb on 127.0.0.1 with one handler per exact path.
class Origin {
public:
    using Handler = std::function<void(mg_connection*)>;

    void route(const std::string& path, Handler h) { routes_[path] = std::move(h); }

    // A 200 answer with a body.
    void page(const std::string& path, std::string body,
              std::string type = "text/html; charset=utf-8") {
        route(path, [body = std::move(body), type = std::move(type)](mg_connection* c) {
            mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n",
                      type.c_str(), body.size());
            mg_write(c, body.data(), body.size());
        });
    }

    void redirect(const std::string& path, std::string to) {
        route(path, [to = std::move(to)](mg_connection* c) {
            mg_printf(c, "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n",
                      to.c_str());
        });
    }

    // A path whose handler never answers until release() (or 20 s, a bound for a broken run).
    void hang(const std::string& path) {
        route(path, [this](mg_connection*) {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
        });
    }

    bool start() {
        mg_init_library(0);
        const char* options[] = {"listening_ports",   "127.0.0.1:0", "num_threads", "16",
                                 "enable_keep_alive", "yes",         nullptr};
        mg_callbacks callbacks{};
        context_ = mg_start(&callbacks, this, options);
        if (!context_)
            return false;
        mg_set_request_handler(
            context_, "/",
            [](mg_connection* c, void* self) -> int {
                auto* origin = static_cast<Origin*>(self);
                std::string uri = mg_get_request_info(c)->local_uri;
                auto it = origin->routes_.find(uri);
                if (it == origin->routes_.end()) {
                    mg_printf(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    return 404;
                }
                it->second(c);
                return 200;
            },
            this);
        mg_server_port ports[2]{};
        mg_get_server_ports(context_, 2, ports);
        port_ = ports[0].port;
        return true;
    }

    void release() {
        std::lock_guard lock(mutex_);
        released = true;
        released_.notify_all();
    }

    void stop() {
        release();
        if (context_)
            mg_stop(context_);
        context_ = nullptr;
    }

    ~Origin() { stop(); }

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::map<std::string, Handler> routes_;
    mg_context* context_ = nullptr;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
};

struct HttpAnswer {
    long status = 0;
    std::string contentType;
    std::string body;
    bool ok = false; // the transfer itself worked
};

inline size_t appendBody(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

// A GET of `url` as any client sends it; no redirects followed. An https address is trusted
// when its certificate is the one in `trustedCertificate`.
inline HttpAnswer get(const std::string& url, long timeoutMs = 30000,
                      const std::string& trustedCertificate = "") {
    HttpAnswer a;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!trustedCertificate.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, trustedCertificate.c_str());
    a.ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    a.contentType = type ? type : "";
    curl_easy_cleanup(c);
    return a;
}

// How Kestrel reads a media check, with "<unread>" for an answer that says nothing.
inline std::string mediaAddressFromAnswer(const std::string& answer) {
    return kestrel::companion::mediaAddressInCheckAnswer(answer).value_or("<unread>");
}

// The line of the answer that starts with `label`, without it.
inline std::string answerField(const std::string& answer, const std::string& label) {
    size_t at = answer.find("\n" + label);
    if (answer.starts_with(label))
        at = 0;
    else if (at == std::string::npos)
        return "<missing>";
    else
        at += 1;
    size_t end = answer.find('\n', at);
    return answer.substr(at + label.size(),
                         end == std::string::npos ? std::string::npos : end - at - label.size());
}

// Waits for `done`, checking every 20 ms, at most `bound`.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace companion::test
