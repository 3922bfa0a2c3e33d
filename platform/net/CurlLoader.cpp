// The default loader: libcurl's multi interface on one network thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <strings.h>

#include "platform/Log.h"
#include "platform/net/CookieStore.h"
#include "platform/net/HTTPClientConnection.h"
#include "platform/net/URLProtocol.h"

namespace platform::net {

namespace {

// 262144 bytes. curl takes the size as a wish and may use a smaller buffer.
constexpr long kReceiveBuffer = 256 * 1024;

// Both NetworkThread and makeTransfer call this, since either may be the first to touch curl;
// later calls do nothing.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Turns curl's result into the loader's own error code and text. curl's detail is added in
// brackets: CURLE_OPERATION_TIMEDOUT with "no data" reads "The request timed out. (no data)".
URLError errorFor(CURLcode code, const std::string& detail, const std::string& url) {
    URLError e;
    e.url = url;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        e.code = error::cannotFindHost;
        e.message = "A server with the specified hostname could not be found.";
        break;
    case CURLE_COULDNT_CONNECT:
        e.code = error::cannotConnectToHost;
        e.message = "Could not connect to the server.";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        e.code = error::timedOut;
        e.message = "The request timed out.";
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (detail.find("HTTP/0.9") != std::string::npos) {
            // What curl says of an answer with no status line: a server (or a proxy) that
            // does not speak HTTP, not an address we cannot load.
            e.code = error::badServerResponse;
            e.message = "The server returned an invalid response.";
            break;
        }
        e.code = error::unsupportedURL;
        e.message = "unsupported URL";
        break;
    case CURLE_WEIRD_SERVER_REPLY:
        e.code = error::badServerResponse;
        e.message = "The server returned an invalid response.";
        break;
    case CURLE_URL_MALFORMAT:
        e.code = error::badURL;
        e.message = "bad URL";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        e.code = error::serverCertificateUntrusted;
        e.message = "The certificate for this server is invalid.";
        break;
    case CURLE_SSL_CONNECT_ERROR:
        e.code = error::secureConnectionFailed;
        e.message = "A TLS error caused the secure connection to fail.";
        break;
    case CURLE_WRITE_ERROR:
        e.code = error::cannotWriteToFile;
        e.message = "The data could not be written.";
        break;
    // A code not listed above, such as an empty reply or a failed read, is reported as a lost
    // connection.
    default:
        e.code = error::networkConnectionLost;
        e.message = "The network connection was lost.";
        break;
    }
    if (!detail.empty())
        e.message += " (" + detail + ")";
    return e;
}

// What a transfer tells its owner, on the network thread.
struct TransferSink {
    virtual ~TransferSink() = default;
    // Comes before the body of the response it describes. It can come again within one transfer,
    // as when curl goes through a login exchange, so a receiver starts afresh each time.
    virtual void onResponse(URLResponse response) = 0;
    virtual void onData(const char* data, size_t size) = 0;
    // The last call for a transfer. A transfer removed before it finished does not get it.
    virtual void onDone(CURLcode code, const std::string& detail) = 0;
};

// One curl handle together with the memory it points into. curl keeps bare pointers to the body,
// the header list, the error text and this object, so they must live, and stay in place, as long
// as the handle. The handle must have left the multi handle before this is destroyed.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::string url;
    std::shared_ptr<TransferSink> sink;
    // The response being built up by headerLine; it is handed on at the blank line that ends its
    // header block.
    URLResponse pending;
    bool responseSent = false;
    char errorText[CURL_ERROR_SIZE] = {};

    // The handle goes before the header list, which it still refers to.
    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
        if (headers)
            curl_slist_free_all(headers);
    }

    // Called at the end of a header block, before body data and after a successful end. The flag
    // makes the sink hear of each response once, whichever comes first.
    void sendResponseIfNeeded() {
        if (responseSent)
            return;
        responseSent = true;
        // No status was read from a status line, so curl is asked for one, which may again be 0,
        // and the requested address stands in for the final one.
        if (pending.statusCode == 0) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            pending.statusCode = static_cast<int>(code);
            pending.url = url;
        }
        completeResponse(pending);
        sink->onResponse(pending);
    }

    static size_t headerLine(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        // curl hands over one header line at a time, without a terminating zero, so the length has
        // to be given. Returning anything but `n` would end the transfer.
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new header block: the status line of an interim or the final response.
            t->pending = URLResponse{};
            t->responseSent = false;
            size_t sp = line.find(' ');
            // In "HTTP/1.1 404 Not Found" the space is at index 8; atoi starts at 9 and stops
            // after 404.
            t->pending.statusCode = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
            char* effective = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
            t->pending.url = effective ? effective : t->url;
        } else if (line.empty()) {
            // Interim responses such as 100 or 103 are not handed on: the next status line
            // replaces them.
            if (t->pending.statusCode >= 200 || t->pending.statusCode == 0)
                t->sendResponseIfNeeded();
        } else {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                size_t b = value.find_first_not_of(" \t");
                value = b == std::string::npos ? std::string() : value.substr(b);
                t->pending.headers.emplace_back(line.substr(0, colon), value);
            }
        }
        return n;
    }

    static size_t bodyData(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->sendResponseIfNeeded();
        t->sink->onData(data, size * count);
        // curl treats any other count as a write error and ends the transfer.
        return size * count;
    }
};

// Runs the transfers on one thread. Other threads queue their adds and removes under mutex_ and
// then call curl_multi_wakeup, which curl allows from any thread; the rest of the work on multi_
// belongs to the loop while it runs. active_ needs no lock, since the destructor touches it only
// after the join, and its references keep each Transfer alive while curl holds bare pointers to
// it.
class NetworkThread {
public:
    static NetworkThread& shared() {
        static NetworkThread thread;
        return thread;
    }

    void add(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard lock(mutex_);
            adds_.push_back(t);
        }
        // Without the wakeup a new transfer could wait out the rest of the loop's poll, up to a
        // second.
        curl_multi_wakeup(multi_);
    }

    // Returns before the transfer is really out, so events can still arrive until the loop takes
    // the command. The loads therefore keep a stopped flag of their own.
    void remove(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard lock(mutex_);
            removes_.push_back(t);
        }
        curl_multi_wakeup(multi_);
    }

private:
    NetworkThread() {
        initCurlOnce();
        multi_ = curl_multi_init();
        // Started in the constructor's body, once every member exists: quit_, mutex_ and the
        // queues are declared after thread_, and the loop uses them at once.
        thread_ = std::thread([this] { loop(); });
    }

    ~NetworkThread() {
        quit_ = true;
        curl_multi_wakeup(multi_);
        // After the join no other code uses active_, so the remaining handles can be taken out
        // here.
        thread_.join();
        for (auto& [easy, t] : active_)
            curl_multi_remove_handle(multi_, easy);
        // Dropping these references may destroy transfers and clean up their handles, which must
        // have left the multi handle first.
        active_.clear();
        curl_multi_cleanup(multi_);
    }

    void takeCommands() {
        std::vector<std::shared_ptr<Transfer>> adds, removes;
        {
            std::lock_guard lock(mutex_);
            // Swapping the queues out keeps the lock short: the curl calls below run without it,
            // and callers of add and remove are not held up.
            adds.swap(adds_);
            removes.swap(removes_);
        }
        for (auto& t : adds) {
            // Both commands came in the same round: the handle is never given to curl, and the
            // loop below finds nothing in active_ to remove.
            if (std::find(removes.begin(), removes.end(), t) != removes.end())
                continue; // cancelled before it started
            active_[t->easy] = t;
            curl_multi_add_handle(multi_, t->easy);
        }
        for (auto& t : removes) {
            // A transfer that has already finished is no longer in active_; erase then gives 0 and
            // curl is left alone. `removes` still holds a reference, so the handle is valid after
            // the erase.
            if (active_.erase(t->easy))
                curl_multi_remove_handle(multi_, t->easy);
        }
    }

    // Each turn takes the queued commands, lets curl move data and call the sinks, reports the
    // finished transfers, and then sleeps until there is something to do.
    void loop() {
        while (!quit_) {
            takeCommands();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end())
                    continue;
                // This copy keeps the transfer alive once it is erased from active_ and until
                // onDone returns.
                auto t = it->second;
                // Read before the handle is removed, because curl's message is no longer valid
                // after that.
                CURLcode code = msg->data.result;
                active_.erase(it);
                curl_multi_remove_handle(multi_, t->easy);
                // Makes sure a successful transfer has reported a response before onDone. A failed
                // one may end without any.
                if (code == CURLE_OK)
                    t->sendResponseIfNeeded();
                t->sink->onDone(code, t->errorText);
            }
            // Wakes on socket activity, on one of curl's own timeouts or on a wakeup, and after
            // 1000 ms at the latest.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> adds_, removes_;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Other 3xx statuses, 304 among them, are passed on as ordinary responses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The curl methods for a challenge's scheme: the one named, so that the credential goes
// with the first request; both when none is known, which costs curl a probing request.
long authMethodsFor(const std::string& scheme) {
    if (strcasecmp(scheme.c_str(), "Basic") == 0)
        return CURLAUTH_BASIC;
    if (strcasecmp(scheme.c_str(), "Digest") == 0)
        return CURLAUTH_DIGEST;
    return CURLAUTH_BASIC | CURLAUTH_DIGEST;
}

// With a proxy dictionary the transfer goes through that proxy (or straight to the server
// when it names none, whatever the environment says), the body comes as the server sent it,
// and a credential is for the proxy when `credentialForProxy` is set; `scheme` is the one
// the credential answers.
std::shared_ptr<Transfer>
makeTransfer(const URLRequest& request, const std::optional<Credential>& credential,
             std::shared_ptr<TransferSink> sink, const ProxyDictionary* proxy = nullptr,
             bool credentialForProxy = false, const std::string& scheme = {}) {
    initCurlOnce();
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    t->url = request.url;
    t->sink = std::move(sink);
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Timeouts by signal do not work in a program with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // curl must not follow redirects itself: CurlLoad offers the next request to its client, and
    // HTTPClientConnection hands the redirect on as a plain response.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Large reads: a download's bytes cross to the client's thread in fewer, bigger pieces.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!proxy)
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps the proxy's answer to CONNECT away from headerLine, where it would look like the
    // server's response. That is why Load has to ask curl for the CONNECT status when a tunnel
    // fails.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::headerLine);
    // A bare pointer that holds no reference: active_ in NetworkThread keeps the transfer alive
    // while callbacks can come.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // Large reads: a body arrives in fewer, larger pieces, each one a call up the stack.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::bodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // The request's timeout is an idle limit, as on the platform: a slow but moving
    // download goes on.
    long timeout = static_cast<long>(request.timeoutSeconds > 0 ? request.timeoutSeconds : 60);
    // With 30, the connection must be made within 30 seconds, and the transfer ends after 30
    // seconds below 1 byte a second; its total time has no limit. Zero or less gives 60.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout);
    if (!request.trustedCertificateFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, request.trustedCertificateFile.c_str());
        // The named file is to be the sole source of trust, so the default certificate directory
        // is switched off with it.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells curl that no body follows; otherwise it would wait for the bytes a Content-Length
        // announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // CURLOPT_POSTFIELDS keeps the pointer and copies nothing, so the body is stored in the
        // transfer. The explicit size lets it contain zero bytes.
        t->body = request.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        // Setting the fields has already made this a POST; for PUT, DELETE and the like only the
        // method word is changed.
        if (request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    HeaderList headers = request.headers;
    // A Cookie header set on the request wins, and the store's cookies are then left out.
    if (request.handleCookies && !findHeader(headers, "Cookie")) {
        std::string cookies = CookieStore::shared().cookieHeaderForURL(request.url);
        if (!cookies.empty())
            headers.emplace_back("Cookie", cookies);
    }
    // In curl's list "Name: value" sends a header, "Name;" sends one with an empty value, and
    // "Name:" would remove it. curl copies each string, so the temporaries may go.
    for (auto& [k, v] : headers)
        t->headers =
            curl_slist_append(t->headers, v.empty() ? (k + ";").c_str() : (k + ": " + v).c_str());
    // curl would ask to continue before a body; proxies such as squid refuse any Expect,
    // even an empty one, so the header is left out altogether ("Name:" removes it).
    if (!findHeader(headers, "Expect"))
        t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (proxy) {
        std::string via = proxy->proxyURLFor(request.url);
        curl_easy_setopt(e, CURLOPT_PROXY, via.c_str());
        // A SOCKS login comes from the dictionary, an HTTP proxy's from an answered challenge. The
        // branch below asks for no SOCKS, so the two cannot overwrite each other.
        if (proxy->hasSocks() && (!proxy->socksUser.empty() || !proxy->socksPassword.empty())) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->socksUser.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->socksPassword.c_str());
        }
        if (credential && credentialForProxy && !proxy->hasSocks()) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, credential->user.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, credential->password.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYAUTH, authMethodsFor(scheme));
        } else if (credential && !credentialForProxy) {
            curl_easy_setopt(e, CURLOPT_USERNAME, credential->user.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, credential->password.c_str());
            curl_easy_setopt(e, CURLOPT_HTTPAUTH, authMethodsFor(scheme));
        }
    } else if (credential) {
        curl_easy_setopt(e, CURLOPT_USERNAME, credential->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, credential->password.c_str());
        // Here curl finds out which methods the server offers before it sends the login, at the
        // cost of an extra request.
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    return t;
}

// Reads a challenge from its header: `Basic realm="files", charset="UTF-8"` gives scheme "Basic"
// and realm "files". A 407 marks it as the proxy's. `failures` is the number of answers already
// refused.
AuthenticationChallenge challengeFor(const URLResponse& response, const std::string& header,
                                     int failures) {
    AuthenticationChallenge c;
    c.host = hostOf(response.url);
    c.proxy = response.statusCode == 407;
    c.failureResponse = response;
    c.previousFailureCount = failures;
    c.scheme = header.substr(0, header.find(' '));
    size_t realm = header.find("realm=");
    if (realm != std::string::npos) {
        std::string rest = header.substr(realm + 6);
        // From `"files", charset=...` the closing quote is at index 6, so 5 characters are taken
        // from index 1. With no closing quote the rest of the header is taken; a realm without
        // quotes ends at a comma or space.
        if (!rest.empty() && rest[0] == '"')
            c.realm = rest.substr(1, rest.find('"', 1) - 1);
        else
            c.realm = rest.substr(0, rest.find_first_of(", "));
    }
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, response.url.c_str(), 0) == CURLUE_OK) {
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
            c.port = std::atoi(port);
            curl_free(port);
        }
    }
    curl_url_cleanup(u);
    return c;
}

// One load of one request, with the redirect and challenge decisions made as the response
// arrives. Client calls happen on the network thread (the client moves them on) or, for
// answers to a challenge, on the thread that answered. The load outlives its protocol while
// a transfer runs, so it keeps the client itself and the protocol only as a name.
class CurlLoad : public TransferSink {
public:
    CurlLoad(URLProtocol& owner, URLRequest request)
        : owner_(&owner), client_(owner.client()), request_(std::move(request)) {}

    // selfRef_ must be set by now, because launch turns it into the sink reference the transfer
    // holds.
    void start() {
        failures_ = 0;
        launch(std::nullopt);
    }

    void stop() {
        // The flag comes first, so events already under way are dropped even though the transfer
        // leaves the network thread a little later.
        stopped_ = true;
        if (auto t = transfer_.lock())
            NetworkThread::shared().remove(t);
    }

    void answer(ChallengeDisposition disposition, const std::optional<Credential>& credential) {
        // A challenge takes one answer: a second one, one nobody asked for, or one after stop does
        // nothing.
        if (stopped_ || !challenged_)
            return;
        challenged_ = false;
        switch (disposition) {
        case ChallengeDisposition::UseCredential:
            // Counted before the new attempt: the first challenge reports 0 earlier failures, and
            // if this credential is refused the next reports 1.
            ++failures_;
            launch(credential);
            break;
        case ChallengeDisposition::ContinueWithoutCredential:
            // The held 401 or 407 becomes the result, told in the same order as a normal load:
            // response, body, end.
            client_->didReceiveResponse(*owner_, held_);
            if (!heldBody_.empty())
                client_->didLoadData(*owner_, heldBody_);
            client_->didFinishLoading(*owner_);
            break;
        case ChallengeDisposition::Cancel: {
            URLError e;
            e.code = error::userCancelledAuthentication;
            e.message = "The user cancelled authentication.";
            e.url = request_.url;
            client_->didFail(*owner_, e);
            break;
        }
        }
    }

    void onResponse(URLResponse response) override {
        // Done for every response, redirects and challenges included, so a cookie set by a
        // redirect is in the store before the next request is made.
        if (request_.handleCookies)
            for (auto& [k, v] : response.headers)
                if (k.size() == 10 && strncasecmp(k.c_str(), "set-cookie", 10) == 0)
                    CookieStore::shared().setCookieFromHeader(response.url, v);
        // Starts afresh because one transfer can bring several responses. onDone and answer work
        // from this copy.
        held_ = response;
        heldBody_.clear();
        mode_ = Mode::Pass;
        // The header is part of the condition: a redirect without Location, or a 401 without a
        // challenge, passes as an ordinary response. onDone relies on this when it dereferences
        // the header.
        if (isRedirect(response.statusCode) && response.header("Location"))
            mode_ = Mode::Redirect;
        else if (response.statusCode == 401 && response.header("WWW-Authenticate"))
            mode_ = Mode::Challenge;
        else if (response.statusCode == 407 && response.header("Proxy-Authenticate"))
            mode_ = Mode::Challenge;
        if (mode_ == Mode::Pass && !stopped_)
            client_->didReceiveResponse(*owner_, response);
    }

    void onData(const char* data, size_t size) override {
        if (stopped_)
            return;
        // An ordinary body goes straight on, piece by piece. Others are held, and since the size
        // is tested before the append, a held body may exceed 1048576 bytes by part of one piece;
        // later pieces are dropped.
        if (mode_ == Mode::Pass)
            client_->didLoadData(*owner_, std::string_view(data, size));
        else if (heldBody_.size() < (1u << 20)) // an error page, not a download
            heldBody_.append(data, size);
    }

    // Redirects and challenges are acted on here rather than in onResponse, so that the held body
    // is complete when the client gets it.
    void onDone(CURLcode code, const std::string& detail) override {
        if (stopped_)
            return;
        if (code != CURLE_OK) {
            client_->didFail(*owner_, errorFor(code, detail, request_.url));
            return;
        }
        if (mode_ == Mode::Redirect) {
            URLRequest next = request_;
            // Location may be relative, so it is resolved against the address that answered.
            next.url = resolveURL(held_.url, *held_.header("Location"));
            if (next.url.empty()) {
                client_->didFail(*owner_,
                                 errorFor(CURLE_URL_MALFORMAT, "bad redirect", request_.url));
                return;
            }
            int s = held_.statusCode;
            // A 303 asks for a GET, and a POST answered with 301 or 302 becomes one too. Otherwise
            // method and body stay: a PUT after 302 is still a PUT, and a POST after 307 is sent
            // again with its body.
            if (s == 303 || ((s == 301 || s == 302) && request_.method == "POST")) {
                next.method = "GET";
                next.body.clear();
                removeHeader(next.headers, "Content-Type");
                removeHeader(next.headers, "Content-Length");
            }
            // Credentials belong to the host they were given for.
            if (hostOf(next.url) != hostOf(request_.url))
                removeHeader(next.headers, "Authorization");
            // The load ends here and does not send `next` itself; what follows is up to the
            // client.
            client_->wasRedirected(*owner_, next, held_, heldBody_);
            return;
        }
        if (mode_ == Mode::Challenge) {
            std::string header =
                *held_.header(held_.statusCode == 407 ? "Proxy-Authenticate" : "WWW-Authenticate");
            // Set before the client hears of the challenge, because its answer may come during the
            // call or from another thread.
            challenged_ = true;
            client_->didReceiveChallenge(*owner_, challengeFor(held_, header, failures_));
            return;
        }
        client_->didFinishLoading(*owner_);
    }

private:
    // What happens to the response now arriving: Pass streams it to the client, the other two hold
    // it until onDone.
    enum class Mode { Pass, Redirect, Challenge };

    void launch(const std::optional<Credential>& credential) {
        mode_ = Mode::Pass;
        // The transfer owns this load through its sink, while the load keeps the transfer only
        // weakly. That keeps the load alive during a transfer without a cycle.
        auto t = makeTransfer(request_, credential, selfRef_.lock());
        transfer_ = t;
        NetworkThread::shared().add(t);
    }

public:
    // Set right after make_shared, since the constructor cannot yet hand out a reference to
    // itself.
    std::weak_ptr<CurlLoad> selfRef_;

private:
    URLProtocol* owner_;
    std::shared_ptr<URLProtocolClient> client_;
    URLRequest request_;
    // Set on the client's thread and read on the network thread, hence atomic.
    std::atomic<bool> stopped_{false};
    std::atomic<bool> challenged_{false};
    Mode mode_ = Mode::Pass;
    URLResponse held_;
    std::string heldBody_;
    int failures_ = 0;
    std::weak_ptr<Transfer> transfer_;
};

class DefaultProtocol : public URLProtocol {
public:
    DefaultProtocol(const URLRequest& request, std::shared_ptr<URLProtocolClient> client)
        : URLProtocol(request, std::move(client)) {
        load_ = std::make_shared<CurlLoad>(*this, request);
        load_->selfRef_ = load_;
    }
    // Destroying the protocol stops its load, though a running transfer may keep the load object
    // itself a little longer.
    ~DefaultProtocol() override { load_->stop(); }

    void startLoading() override { load_->start(); }
    void stopLoading() override { load_->stop(); }
    void didAnswerChallenge(ChallengeDisposition disposition,
                            const std::optional<Credential>& credential) override {
        load_->answer(disposition, credential);
    }

private:
    std::shared_ptr<CurlLoad> load_;
};

} // namespace

std::unique_ptr<URLProtocol> makeDefaultProtocol(const URLRequest& request,
                                                 std::shared_ptr<URLProtocolClient> client) {
    return std::make_unique<DefaultProtocol>(request, std::move(client));
}

// ---- The stream-based HTTP client connection ----------------------------------------

namespace {

std::string hostForURL(const std::string& host) {
    // An IPv6 address is written in brackets inside an address.
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The scheme the challenge names, when it is one we can answer: "Basic" or "Digest" from
// any of the response's challenge headers.
std::optional<std::string> answerableScheme(const URLResponse& response,
                                            const std::string& headerName) {
    // The first header that fits wins: "Negotiate" followed by `Basic realm="x"` gives the second.
    // The whole value is returned, not just the scheme, because challengeFor reads the realm from
    // it.
    for (const auto& [name, value] : response.headers) {
        if (strcasecmp(name.c_str(), headerName.c_str()) != 0)
            continue;
        std::string scheme = value.substr(0, value.find(' '));
        if (strcasecmp(scheme.c_str(), "Basic") == 0 || strcasecmp(scheme.c_str(), "Digest") == 0)
            return value;
    }
    return std::nullopt;
}

} // namespace

std::string ProxyDictionary::proxyURLFor(const std::string& url) const {
    // SOCKS goes before the HTTP proxies whatever the address. With "socks5h" the proxy resolves
    // the host name.
    if (hasSocks())
        // SOCKS4 as the version was first made (the address resolved here): servers such as
        // dante do not take the later 4a form that sends the name.
        return std::string(socksVersion == 4 ? "socks4://" : "socks5h://") +
               hostForURL(socksProxyHost) + ":" + std::to_string(socksProxyPort);
    const bool secure = strcasecmp(schemeOf(url).c_str(), "https") == 0;
    const std::string& host = secure ? httpsProxyHost : httpProxyHost;
    int port = secure ? httpsProxyPort : httpProxyPort;
    // No proxy for this scheme: the empty result means straight to the server.
    if (host.empty())
        return {};
    return "http://" + hostForURL(host) + ":" + std::to_string(port);
}

// One attempt of the request. Events reach the connection only while it still runs this
// attempt; a challenge holds the failed response and its body until it is answered.
class HTTPClientConnection::Load : public TransferSink {
public:
    explicit Load(std::weak_ptr<HTTPClientConnection> owner) : owner_(std::move(owner)) {}

    void launch(const URLRequest& request, const std::optional<Credential>& credential,
                const ProxyDictionary& proxy, bool forProxy, const std::string& scheme) {
        // The dictionary is read while the transfer is made and not kept, so the reference need
        // not outlive this call.
        auto t = makeTransfer(request, credential, selfRef_.lock(), &proxy, forProxy, scheme);
        transfer_ = t;
        NetworkThread::shared().add(t);
    }

    void stop() {
        stopped_ = true;
        if (auto t = transfer_.lock())
            NetworkThread::shared().remove(t);
    }

    void onResponse(URLResponse response) override {
        if (stopped_)
            return;
        // The connection owns this load, so the way back is weak. The locked reference keeps the
        // connection alive until the event has been handled.
        auto c = owner_.lock();
        if (!c)
            return;
        if (c->request_.handleCookies)
            for (auto& [k, v] : response.headers)
                if (strcasecmp(k.c_str(), "set-cookie") == 0)
                    CookieStore::shared().setCookieFromHeader(response.url, v);
        held_ = response;
        heldBody_.clear();
        // A login exchange can bring several responses in one transfer, so nothing of the one
        // before may linger.
        challengeHeader_.reset();
        proxyRefusal_ = false;
        if (response.statusCode == 401) {
            challengeHeader_ = answerableScheme(response, "WWW-Authenticate");
            // Some proxies refuse a login they asked for with a 401 that repeats their own
            // challenge word for word: that is the proxy asking again, not the server.
            std::lock_guard lock(c->delegateMutex_);
            // Say a 407 asked with `Basic realm="p"`, a login was sent, and a 401 arrives with
            // that same text: the proxy is refusing the login. Before any answer has been sent,
            // failures_ is 0 and a 401 counts as the server's.
            proxyRefusal_ = challengeHeader_ && c->failures_ > 0 && c->challengeForProxy_ &&
                            *challengeHeader_ == c->proxyChallenge_;
        } else if (response.statusCode == 407) {
            challengeHeader_ = answerableScheme(response, "Proxy-Authenticate");
        }
        // With a challenge to answer, the delegate hears nothing yet; onDone reports it once the
        // held body is complete.
        if (!challengeHeader_)
            deliver(*c, [&](auto& d) { d.connectionDidReceiveResponse(*c, response); });
    }

    void onData(const char* data, size_t size) override {
        if (stopped_)
            return;
        if (challengeHeader_) {
            if (heldBody_.size() < (1u << 20)) // an error page, not a download
                heldBody_.append(data, size);
            return;
        }
        if (auto c = owner_.lock())
            deliver(*c,
                    [&](auto& d) { d.connectionDidReceiveData(*c, std::string_view(data, size)); });
    }

    void onDone(CURLcode code, const std::string& detail) override {
        if (stopped_)
            return;
        auto c = owner_.lock();
        if (!c)
            return;
        // The refused CONNECT never reaches onResponse, as curl keeps its headers back and reports
        // a failed transfer. A 407 is put together here so that the code below can treat both
        // kinds of refusal alike.
        if (code != CURLE_OK && proxyRefusedTunnel()) {
            // An HTTPS request whose tunnel the proxy refused until we log in.
            held_ = URLResponse{};
            held_.url = c->request_.url;
            held_.statusCode = 407;
            held_.headers.emplace_back("Proxy-Authenticate", tunnelScheme() + " realm=\"proxy\"");
            completeResponse(held_);
            heldBody_.clear();
            challengeHeader_ = held_.headers.back().second;
        } else if (code != CURLE_OK) {
            URLError e = errorFor(code, detail, c->request_.url);
            deliver(*c, [&](auto& d) { d.connectionDidFailWithError(*c, e); });
            return;
        }
        if (challengeHeader_) {
            AuthenticationChallenge challenge;
            {
                // The next useCredential reads these fields, on whichever thread it runs, so they
                // are written under the lock and before the delegate is told.
                std::lock_guard lock(c->delegateMutex_);
                challenge = challengeFor(held_, *challengeHeader_, c->failures_);
                challenge.proxy = challenge.proxy || proxyRefusal_;
                c->challengeForProxy_ = challenge.proxy;
                c->challengeScheme_ = challenge.scheme;
                // Remembers the proxy's words so that onResponse can recognise them if they come
                // back in a 401.
                if (held_.statusCode == 407)
                    c->proxyChallenge_ = *challengeHeader_;
            }
            if (challenge.proxy) {
                // The proxy asked, not the server: name the proxy.
                std::string via = c->proxy_.proxyURLFor(c->request_.url);
                challenge.host = hostOf(via);
            }
            deliver(*c,
                    [&](auto& d) { d.connectionDidReceiveAuthenticationChallenge(*c, challenge); });
            return;
        }
        deliver(*c, [&](auto& d) { d.connectionDidFinishLoading(*c); });
    }

    // Continuing without a credential: the held response is the result.
    void handOnHeld(HTTPClientConnection& c) {
        URLResponse response = held_;
        // The body is moved out so that it is handed on once. Each deliver below checks again, so
        // a delegate that cancels at the first event gets no more.
        std::string body = std::move(heldBody_);
        challengeHeader_.reset();
        deliver(c, [&](auto& d) { d.connectionDidReceiveResponse(c, response); });
        if (!body.empty())
            deliver(c, [&](auto& d) { d.connectionDidReceiveData(c, body); });
        deliver(c, [&](auto& d) { d.connectionDidFinishLoading(c); });
    }

    std::weak_ptr<Load> selfRef_;

private:
    template <class F> void deliver(HTTPClientConnection& c, F&& event) {
        // The lock is held during the delegate's call: a cancel from another thread waits for a
        // running event to end, and none follows it. The load_ test drops events of an attempt
        // that start has since replaced.
        std::lock_guard lock(c.delegateMutex_);
        if (stopped_ || !c.delegate_ || c.load_.get() != this)
            return;
        event(*c.delegate_);
    }

    bool proxyRefusedTunnel() const {
        // During onDone the network thread's loop still holds the transfer, so the weak reference
        // can be locked and the handle asked.
        auto t = transfer_.lock();
        if (!t)
            return false;
        long connectCode = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        return connectCode == 407;
    }

    std::string tunnelScheme() const {
        long methods = 0;
        if (auto t = transfer_.lock())
            curl_easy_getinfo(t->easy, CURLINFO_PROXYAUTH_AVAIL, &methods);
        // Basic when the proxy offers it or when nothing is known, Digest when it is offered
        // without Basic.
        return (methods & CURLAUTH_BASIC) || !(methods & CURLAUTH_DIGEST) ? "Basic" : "Digest";
    }

    std::weak_ptr<HTTPClientConnection> owner_;
    std::weak_ptr<Transfer> transfer_;
    std::atomic<bool> stopped_{false};
    URLResponse held_;
    std::string heldBody_;
    // Set while a response is being held for an answer. onData and onDone go by it to tell a held
    // response from one passed straight on.
    std::optional<std::string> challengeHeader_;
    bool proxyRefusal_ = false;
};

std::shared_ptr<HTTPClientConnection>
HTTPClientConnection::create(const URLRequest& request, HTTPClientConnectionDelegate* delegate,
                             const ProxyDictionary& proxy,
                             const std::optional<BasicProxyLogin>& login) {
    // start calls weak_from_this, which works only once a shared_ptr owns the object, so the first
    // attempt starts here and not in the constructor.
    std::shared_ptr<HTTPClientConnection> c(new HTTPClientConnection(request, delegate, proxy));
    if (login && proxy.hasHttp() && !proxy.hasSocks()) {
        std::lock_guard lock(c->delegateMutex_);
        // The fields are set as if the proxy had already asked and this login were the answer. The
        // login then goes with the first request, and the known challenge text lets onResponse
        // recognise a refusal sent as a 401.
        c->challengeForProxy_ = true;
        c->challengeScheme_ = "Basic";
        c->proxyChallenge_ = login->challenge;
        // A refusal of this login is the first failed answer.
        c->failures_ = 1;
        c->start(login->credential, true);
    } else {
        c->start(std::nullopt, false);
    }
    return c;
}

HTTPClientConnection::HTTPClientConnection(const URLRequest& request,
                                           HTTPClientConnectionDelegate* delegate,
                                           const ProxyDictionary& proxy)
    : request_(request), proxy_(proxy), delegate_(delegate) {
    // We inflate what we asked to be compressed ourselves; a request that names no encoding
    // asks for gzip.
    if (!request_.header("Accept-Encoding"))
        request_.setHeader("Accept-Encoding", "gzip");
}

HTTPClientConnection::~HTTPClientConnection() {
    if (load_)
        load_->stop();
}

void HTTPClientConnection::start(const std::optional<Credential>& credential, bool forProxy) {
    // useCredential and create already hold this mutex when they call start, so it has to be a
    // recursive one.
    std::lock_guard lock(delegateMutex_);
    // One attempt at a time: the old one is stopped before it is replaced.
    if (load_)
        load_->stop();
    auto load = std::make_shared<Load>(weak_from_this());
    load->selfRef_ = load;
    // Stored before the launch, because deliver drops the events of a load that is not the current
    // one.
    load_ = load;
    load->launch(request_, credential, proxy_, forProxy, credential ? challengeScheme_ : "");
}

void HTTPClientConnection::useCredential(const Credential& credential) {
    std::lock_guard lock(delegateMutex_);
    if (!delegate_)
        return;
    // Counted before the attempt, so a refusal is reported with this answer included. The
    // credential goes to whichever side, proxy or server, asked last.
    ++failures_;
    start(credential, challengeForProxy_);
}

void HTTPClientConnection::continueWithoutCredential() {
    std::lock_guard lock(delegateMutex_);
    if (!delegate_ || !load_)
        return;
    // A reference of its own keeps the load alive through handOnHeld, even if the delegate's code
    // replaces load_ during an event.
    auto load = load_;
    load->handOnHeld(*this);
}

void HTTPClientConnection::cancelAuthenticationChallenge() {
    cancel();
}

void HTTPClientConnection::cancel() {
    // Waits for an event running on another thread. With the delegate gone, later answers to a
    // challenge do nothing.
    std::lock_guard lock(delegateMutex_);
    delegate_ = nullptr;
    if (load_)
        load_->stop();
}

std::string HTTPClientConnection::describe() const {
    std::string via = proxy_.proxyURLFor(request_.url);
    return request_.method + " " + request_.url + (via.empty() ? " direct" : " via " + via);
}

} // namespace platform::net
