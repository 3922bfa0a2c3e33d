// A scripted news server on loopback: speaks enough NNTP for the engine and misbehaves on cue.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace usenet_test {

struct ScriptedServerOptions {
    int greeting = 200;
    std::string greeting_text;       // replaces the whole greeting line when set
    std::optional<std::string> user; // AUTHINFO is required when set
    std::optional<std::string> password;
    int user_reply = 381;            // reply to a correct AUTHINFO USER
    std::string cert_file, key_file; // TLS when both are set
    size_t write_chunk = 0;          // split every reply into writes of this size
};

class ScriptedNewsServer {
public:
    explicit ScriptedNewsServer(ScriptedServerOptions options = {});
    ~ScriptedNewsServer();
    ScriptedNewsServer(const ScriptedNewsServer&) = delete;
    ScriptedNewsServer& operator=(const ScriptedNewsServer&) = delete;

    // Serves `body` (an article body, not dot-stuffed) under the message id.
    void add_article(const std::string& id, const std::string& body);
    // Replies 430 to BODY for this id.
    void set_missing(const std::string& id);
    // Serves the article again (as a server whose propagation caught up).
    void clear_missing(const std::string& id);
    // Closes the connection halfway through this article the next `times` times it is asked.
    void set_drop(const std::string& id, int times);
    // When this article is first asked for, drops every connection and, for `seconds`, closes
    // each new one at once, as a network outage would; then serves normally.
    // A negative `seconds` lasts until end_outage(). With a `reply` ("400 busy"), the asking
    // connection gets it before it is closed, and so does every new one during the outage, in
    // place of the greeting.
    void set_outage(const std::string& id, int seconds, const std::string& reply = {});
    void end_outage();
    // Sends this article `chunk` bytes every `interval_ms` the next `times` times it is asked.
    void set_trickle(const std::string& id, int interval_ms, int times, size_t chunk = 1);
    // Sends this raw text instead of the article.
    void set_raw_reply(const std::string& id, const std::string& raw);

    int port() const { return port_; }
    int body_requests(const std::string& id) const;
    int connections() const { return connections_.load(); }
    std::vector<std::string> commands() const;

private:
    struct Client;
    void accept_loop();
    void serve(std::shared_ptr<Client> client);

    ScriptedServerOptions options_;
    SSL_CTX* tls_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> wire_;
    std::set<std::string> missing_;
    std::map<std::string, int> drops_;
    std::map<std::string, std::string> raw_;
    struct Outage {
        int seconds = 0;
        std::string reply;
    };
    struct Trickle {
        int interval_ms = 0;
        int times = 0;
        size_t chunk = 1;
    };
    std::map<std::string, Outage> outages_;
    std::map<std::string, Trickle> trickles_;
    std::atomic<int64_t> outage_until_ms_{0};
    std::string outage_reply_; // under mutex_
    std::map<std::string, int> requests_;
    std::vector<std::string> commands_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::vector<std::thread> workers_;
};

// Makes a test CA and a server certificate for "localhost" (DNS name only) in `dir`;
// returns false when the openssl tool failed.
bool make_test_certificates(const std::string& dir);

} // namespace usenet_test
