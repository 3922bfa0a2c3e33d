/*
 * Signs an account in with OAuth and turns folder listings and downloads into asynchronous
 * requests whose results reach a delegate. The session keeps no token in its fields: tokens live
 * in keychain items filed under the app key, so a refreshed token is picked up by the next request
 * that starts. Each API request of a client is a Call, owned by the client's calls_ list, which
 * reads the token as it starts, may start itself again, and leaves the list before handing on its
 * result. A completion callback then reports to the delegate or starts a further Call, as for the
 * next page of a listing. Token requests and revocation block their caller instead.
 */
#include "downloads/DropboxClient.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/Json.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

namespace kestrel {

namespace net = platform::net;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::klog;

namespace {

// Null until a session is set. Ownership is shared, so a client that holds the session keeps it
// alive after this is replaced.
std::shared_ptr<DropboxSession> sharedDropboxSession;

// Saved sign-ins are looked up under this service name; changing it would leave existing tokens
// unfound.
constexpr const char* kKeychainService = "Dropbox";
// The service answers small requests quickly; a stalled one is given up.
constexpr double kRequestTimeout = 30;
// A page of a listing is small; more than this is not one.
constexpr size_t kMaxAnswer = 8u << 20;

// PKCE wants the URL alphabet without padding. The bytes FB FF FE encode as "+//+" and come out as
// "-__-".
std::string base64Url(std::string_view bytes) {
    std::string b = platform::base64Encode(bytes);
    for (char& c : b)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    // Sixteen bytes encode to 24 characters ending in "==", which leaves 22 here.
    while (!b.empty() && b.back() == '=')
        b.pop_back();
    return b;
}

// Takes a count of random bytes, not of characters: 48 bytes give 64 characters, within the 43 to
// 128 PKCE allows for a verifier. Empty when the generator fails, which the caller must check.
std::string randomToken(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        return {};
    return base64Url(raw);
}

// Returns the 32 raw digest bytes, not hex text, because the PKCE challenge is the base64url of
// the raw digest.
std::string sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The length is given because a digest may hold zero bytes, which would end a plain C string
    // early.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Serves both as a query string and as a form body. Fields keep their order, and an empty value is
// still written as "key=".
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty())
            out += '&';
        out += platform::text::percentEncode(k) + "=" + platform::text::percentEncode(v);
    }
    return out;
}

// The query values of an address (after "?", before "#").
std::map<std::string, std::string> queryOf(const std::string& url) {
    // Keys and values are decoded after splitting, so an escaped "&" or "=" stays inside its
    // value. When a key appears twice the later value wins.
    std::map<std::string, std::string> out;
    size_t q = url.find('?');
    if (q == std::string::npos)
        return out;
    // Without a "#", find gives npos and the length becomes huge; substr then stops at the end of
    // the text.
    std::string query = url.substr(q + 1, url.find('#', q) - q - 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
        // A pair without "=" becomes a key with an empty value, since substr up to npos takes the
        // whole pair.
        size_t eq = pair.find('=');
        if (!pair.empty())
            out[platform::text::percentDecode(pair.substr(0, eq), true)] =
                eq == std::string::npos ? ""
                                        : platform::text::percentDecode(pair.substr(eq + 1), true);
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return out;
}

// A path as the API writes it: "" for the root, else "/a/b" without repeated or trailing
// slashes.
std::string apiPath(const std::string& path) {
    std::string out;
    // For "//a//b/" the two leading slashes and the doubled one are skipped, giving "a/b/"; the
    // last slash is then dropped and one put in front, giving "/a/b".
    for (char c : path) {
        if (c == '/' && (out.empty() || out.back() == '/'))
            continue;
        out += c;
    }
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    // The root has to stay empty: loadMetadata recognises it by that, and the listing request
    // names it so.
    if (!out.empty())
        out.insert(out.begin(), '/');
    // The leading slash was skipped with the others.
    if (out.starts_with("//"))
        out.erase(0, 1);
    return out;
}

// By default dump throws on text that is not UTF-8. The replace handler writes U+FFFD instead, so
// a path with stray bytes still makes a request.
std::string jsonText(const json& doc) {
    // Header values carry JSON too: everything outside ASCII is written as \u escapes.
    return doc.dump(-1, ' ', true, json::error_handler_t::replace);
}

// A missing key, a value that is not a string and a document that is not an object all give empty
// text, so callers can pass whatever the parser returned.
std::string textOf(const json& doc, const char* key) {
    if (!doc.is_object())
        return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A folder's entry has no size and keeps totalBytes at 0, as does one whose size is not an
// integer.
DropboxMetadata entryOf(const json& entry) {
    DropboxMetadata m;
    m.filename = textOf(entry, "name");
    m.path = textOf(entry, "path_display");
    m.isDirectory = textOf(entry, ".tag") == "folder";
    if (auto size = entry.find("size"); size != entry.end() && size->is_number_integer())
        m.totalBytes = size->get<long long>();
    return m;
}

// The error an answer that is not 200 stands for.
DropboxError errorOf(int status, const std::string& body) {
    DropboxError e;
    e.statusCode = status;
    json doc = platform::parseJson(body);
    // API errors carry an "error_summary"; OAuth errors carry "error" as plain text. When neither
    // is there, as with an HTML page sent with status 500, the text is "HTTP 500".
    std::string summary = textOf(doc, "error_summary");
    if (summary.empty() && doc.is_object())
        summary = textOf(doc, "error");
    e.description = summary.empty() ? "HTTP " + std::to_string(status) : summary;
    e.needsSignIn = status == 401;
    return e;
}

} // namespace

// ---- Session -------------------------------------------------------------------------

DropboxSession::DropboxSession(std::string appKey, std::string appSecret, std::string root,
                               DropboxAddresses addresses)
    : appKey_(std::move(appKey)), appSecret_(std::move(appSecret)), root_(std::move(root)),
      addresses_(std::move(addresses)) {}

std::shared_ptr<DropboxSession> DropboxSession::sharedSession() {
    return sharedDropboxSession;
}

void DropboxSession::setSharedSession(std::shared_ptr<DropboxSession> session) {
    sharedDropboxSession = std::move(session);
}

// Entries are named like "<app key>.access", so sessions with different app keys do not read each
// other's tokens.
std::optional<std::string> DropboxSession::item(const std::string& name) const {
    return platform::Keychain::shared().password(kKeychainService, appKey_ + "." + name);
}

// A failed write is logged by item name, without the value, and the caller is not told; the item
// then reads as it did before or as missing.
void DropboxSession::setItem(const std::string& name, const std::string& value) {
    if (!platform::Keychain::shared().setPassword(kKeychainService, appKey_ + "." + name, value))
        klog("Dropbox: the keychain did not keep the %@", name);
}

void DropboxSession::removeItem(const std::string& name) {
    platform::Keychain::shared().deletePassword(kKeychainService, appKey_ + "." + name);
}

// Looks for stored tokens without asking the service, so an account revoked elsewhere counts as
// linked until a request is refused.
bool DropboxSession::isLinked() const {
    return item("access").has_value() || item("refresh").has_value();
}

std::string DropboxSession::accessToken() const {
    return item("access").value_or("");
}

// OAuth requires the same address when asking for the code and when exchanging it, so both places
// take it from here. Its scheme is also what handleOpenURL matches.
std::string DropboxSession::redirectURI() const {
    return "db-" + appKey_ + "://2/token";
}

// Calling this again replaces the stored verifier and state, so an answer from an earlier sign-in
// page is no longer accepted.
std::string
DropboxSession::linkFromController(const std::function<void(const std::string&)>& open) {
    const std::string verifier = randomToken(48), state = randomToken(16);
    if (verifier.empty() || state.empty() || addresses_.authorize.empty()) {
        klog("Dropbox: cannot start signing in");
        return {};
    }
    setItem("verifier", verifier);
    setItem("state", state);
    // The address carries the hash of the verifier; the verifier itself stays in the keychain
    // until the code is exchanged. "offline" asks for a refresh token as well as an access token.
    std::string address = addresses_.authorize + "?" +
                          form({{"client_id", appKey_},
                                {"response_type", "code"},
                                {"code_challenge", base64Url(sha256(verifier))},
                                {"code_challenge_method", "S256"},
                                {"token_access_type", "offline"},
                                {"redirect_uri", redirectURI()},
                                {"state", state}});
    // Logs the base address alone, because the full one carries the state.
    klog("Dropbox sign-in at %@", addresses_.authorize);
    if (open)
        open(address);
    return address;
}

// The result tells whether the address was meant for this session, not whether sign-in worked: a
// refusal also returns true. The scheme is compared without regard to case, since URL schemes may
// arrive in lower case.
bool DropboxSession::handleOpenURL(const std::string& url) {
    const std::string prefix = "db-" + appKey_ + "://";
    if (appKey_.empty() ||
        platform::text::lower(url.substr(0, prefix.size())) != platform::text::lower(prefix))
        return false;
    auto query = queryOf(url);
    auto expected = item("state");
    auto verifier = item("verifier");
    // An answer to a sign-in this session did not start is not taken.
    if (!expected || query["state"] != *expected || !verifier) {
        // The stored state and verifier are left in place here, so the genuine answer can still be
        // taken afterwards.
        klog("Dropbox: a sign-in answer that does not belong to this sign-in");
        return true;
    }
    // Both are removed before the outcome is looked at, so they serve one answer: opening the same
    // address again is turned away. The verifier is still held in the local copy for the exchange.
    removeItem("state");
    removeItem("verifier");
    if (query.contains("error")) {
        klog("Dropbox: sign-in refused: %@ %@", query["error"], query["error_description"]);
        return true;
    }
    if (query["code"].empty()) {
        klog("Dropbox: the sign-in answer holds no code");
        return true;
    }
    // The service hashes the verifier and compares it with the challenge sent earlier, which ties
    // the code to the session that asked for it.
    requestTokens(form({{"grant_type", "authorization_code"},
                        {"code", query["code"]},
                        {"client_id", appKey_},
                        {"code_verifier", *verifier},
                        {"redirect_uri", redirectURI()}}));
    return true;
}

// Shared by the first exchange and by refreshing. Blocks until the answer or the timeout, and
// returns true once an access token has been received and passed to the keychain.
bool DropboxSession::requestTokens(const std::string& body) {
    net::URLRequest request(addresses_.api + "oauth2/token");
    request.method = "POST";
    request.body = body;
    request.timeoutSeconds = kRequestTimeout;
    request.handleCookies = false;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    net::URLResponse response;
    std::optional<net::URLError> error;
    std::string answer = net::sendSynchronousRequest(request, &response, &error);
    // No answer says nothing about the tokens, so they are kept and being offline does not sign
    // the account out.
    if (error) {
        klog("Dropbox: token request failed: %@", error->message);
        return false;
    }
    json doc = platform::parseJson(answer);
    std::string access = textOf(doc, "access_token");
    if (response.statusCode != 200 || access.empty()) {
        klog("Dropbox: token request refused: HTTP %d %@", response.statusCode,
             textOf(doc, "error"));
        // OAuth answers 400 or 401 when the code, refresh token or client is refused, so the
        // stored tokens are dropped. Another status, such as 500, leaves them for a later attempt.
        if (response.statusCode == 400 || response.statusCode == 401)
            forgetTokens();
        return false;
    }
    setItem("access", access);
    // An answer to a refresh may come without a new refresh token; the stored one then stays in
    // use.
    if (std::string refresh = textOf(doc, "refresh_token"); !refresh.empty())
        setItem("refresh", refresh);
    return true;
}

// False can mean a refusal, with the tokens gone, or a failed connection, with them kept; isLinked
// tells the two apart.
bool DropboxSession::refreshAccessToken() {
    auto refresh = item("refresh");
    if (!refresh) {
        forgetTokens();
        return false;
    }
    klog("Dropbox: refreshing the access token");
    return requestTokens(form(
        {{"grant_type", "refresh_token"}, {"refresh_token", *refresh}, {"client_id", appKey_}}));
}

// The state and verifier are left alone, so a sign-in that is waiting for its answer can still
// complete.
void DropboxSession::forgetTokens() {
    removeItem("access");
    removeItem("refresh");
}

// The token is read and revoked before the keychain entries go, because the request needs it.
// Removal follows even when the service cannot be reached.
void DropboxSession::unlinkAll() {
    if (std::string token = accessToken(); !token.empty() && !addresses_.api.empty()) {
        net::URLRequest request(addresses_.api + "2/auth/token/revoke");
        request.method = "POST";
        // Shorter than for other requests, since the caller waits here for something the local
        // sign-out does not depend on.
        request.timeoutSeconds = 10;
        request.handleCookies = false;
        request.setHeader("Authorization", "Bearer " + token);
        std::optional<net::URLError> error;
        net::sendSynchronousRequest(request, nullptr, &error);
        if (error)
            klog("Dropbox: the token was not revoked: %@", error->message);
    }
    forgetTokens();
    removeItem("state");
    removeItem("verifier");
}

// ---- Calls -----------------------------------------------------------------------------

double dropboxRetryWait(const std::optional<std::string>& retryAfter) {
    // Bounded, so that a hostile value never parks a request for good.
    constexpr double kMaxWait = 60, kDefaultWait = 2;
    if (!retryAfter)
        return kDefaultWait;
    const std::string text = platform::text::trim(*retryAfter);
    long long seconds = -1;
    // The whole text must be a number that fits: "7" gives 7 and "300" is cut to 60, while "7s",
    // "-1", a date or an overflowing number gives 2.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0)
        return kDefaultWait;
    return std::min<double>(static_cast<double>(seconds), kMaxWait);
}

// One request of the API: sent with the access token, sent again once after a refresh when
// the token had expired, its answer kept (or, for a download, streamed into a file).
class DropboxRestClient::Call : public net::URLConnectionDelegate,
                                public std::enable_shared_from_this<DropboxRestClient::Call> {
public:
    // A busy service is asked again this many times, waiting what it says (within bounds).
    static constexpr int kMaxRetries = 4;

    using Done = std::function<void(int status, const std::string& body,
                                    const std::optional<DropboxError>& error)>;

    // The client is held by reference and has to outlive the call's work; its destructor drops the
    // calls it still owns.
    Call(DropboxRestClient& client, net::URLRequest request, Done done)
        : client_(client), request_(std::move(request)), done_(std::move(done)) {}
    // Also runs when cancelAll drops an unfinished call. The connection was given a plain pointer
    // to this object, so it is cancelled here. After a successful download the part file has
    // already been renamed, and removing it does nothing.
    ~Call() override {
        if (retryTimer_)
            platform::RunLoop::main().cancel(retryTimer_);
        if (connection_)
            connection_->cancel();
        closeFile(true);
    }

    // Streams the body of a 200 answer into `destPath` (through a file beside it).
    void intoFile(std::string destPath) {
        // Must be called before start. The part file lies in the destination's folder, so the
        // final rename stays within one file system.
        destPath_ = std::move(destPath);
        partPath_ = destPath_ + ".part";
    }

    // Used for the first send and for each resend, so what belongs to one attempt is reset here.
    // retries_ and refreshed_ are kept, which is what bounds the resends.
    void start() {
        std::string token = client_.session_->accessToken();
        if (token.empty()) {
            // Reports at once, so the delegate may hear of the failure before loadMetadata or
            // loadFile has returned.
            finish(0, {}, DropboxError{0, "not signed in", true});
            return;
        }
        request_.setHeader("Authorization", "Bearer " + token);
        status_ = 0;
        body_.clear();
        received_ = 0;
        connection_ = net::URLConnection::create(request_, this);
    }

    void didReceiveResponse(net::URLConnection&, const net::URLResponse& response) override {
        status_ = response.statusCode;
        retryAfter_ = response.header("Retry-After");
        body_.clear();
        expected_ = response.expectedContentLength;
        // A download describes its file in this header, and the size given there takes precedence
        // over the content length.
        if (auto result = response.header("Dropbox-API-Result")) {
            json meta = platform::parseJson(*result);
            if (auto size = meta.is_object() ? meta.find("size") : meta.end();
                meta.is_object() && size != meta.end() && size->is_number_integer())
                expected_ = size->get<long long>();
        }
        // A file is opened for a 200 alone; the body of an error answer is gathered in body_,
        // where errorOf reads its text.
        if (status_ == 200 && !destPath_.empty()) {
            closeFile(true);
            file_ = std::fopen(partPath_.c_str(), "wb");
            if (!file_) {
                // The text is taken before abort, whose clean-up calls could change errno.
                std::string why = std::strerror(errno);
                abort(DropboxError{0, "The file could not be written: " + why, false});
                return;
            }
            if (client_.delegate_)
                client_.delegate_->restClientLoadProgress(0, destPath_);
        }
    }

    void didReceiveData(net::URLConnection&, std::string_view data) override {
        if (file_) {
            if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
                std::string why = std::strerror(errno);
                abort(DropboxError{0, "The file could not be written: " + why, false});
                return;
            }
            received_ += static_cast<long long>(data.size());
            // The length may be unknown (-1) or zero, and neither can be divided by. With 2048
            // bytes expected and 512 received the progress is 0.25.
            if (expected_ > 0 && client_.delegate_) {
                float p = static_cast<float>(static_cast<double>(received_) /
                                             static_cast<double>(expected_));
                // A value of 1 is held back, since the file is not in place yet; loadFile's
                // callback sends it after the rename.
                if (p < 1)
                    client_.delegate_->restClientLoadProgress(p, destPath_);
            }
            return;
        }
        // Tested before appending, so body_ itself does not grow past the limit.
        if (body_.size() + data.size() > kMaxAnswer) {
            abort(DropboxError{status_, "The answer is too large.", false});
            return;
        }
        body_.append(data);
    }

    void didFailWithError(net::URLConnection&, const net::URLError& error) override {
        connection_.reset();
        closeFile(true);
        finish(0, {}, DropboxError{0, error.message, false});
    }

    // The order of cases matters: a busy answer is retried first, then an expired token is
    // renewed, then other statuses become errors, and what remains is a 200.
    void didFinishLoading(net::URLConnection&) override {
        connection_.reset();
        // Four resends at most; a fifth busy answer falls through and is reported as an error.
        if ((status_ == 429 || status_ == 503) && retries_ < kMaxRetries) {
            ++retries_;
            const double wait = dropboxRetryWait(retryAfter_);
            klog("Dropbox: busy (HTTP %d), asking again in %@ s", status_, std::to_string(wait));
            if (client_.delegate_)
                client_.delegate_->restClientRetrying(wait);
            // The timer holds a weak reference, so a call dropped by cancelAll is not kept alive
            // by its wait.
            retryTimer_ = platform::RunLoop::main().schedule(wait, [weak = weak_from_this()] {
                if (auto call = weak.lock()) {
                    // Cleared first, because this timer has fired and the destructor should not
                    // cancel it.
                    call->retryTimer_ = 0;
                    call->start();
                }
            });
            return;
        }
        if (status_ == 401 && !refreshed_) {
            // An expired token is renewed once and the request sent again; a refused one
            // means signing in again.
            json doc = platform::parseJson(body_);
            std::string summary = textOf(doc, "error_summary");
            if (summary.starts_with("expired_access_token")) {
                // Set before refreshing and not reset, so a second 401 after the resend is
                // reported instead of starting another round.
                refreshed_ = true;
                if (client_.session_->refreshAccessToken()) {
                    // start reads the token from the keychain again and so sends the new one.
                    start();
                    return;
                }
            } else {
                // The token was refused for a reason other than expiry, so the refresh token is
                // dropped along with it.
                client_.session_->forgetTokens();
            }
            DropboxError e = errorOf(status_, body_);
            e.needsSignIn = true;
            finish(status_, {}, e);
            return;
        }
        if (status_ != 200) {
            closeFile(true);
            finish(status_, {}, errorOf(status_, body_));
            return;
        }
        if (file_) {
            // Buffered bytes may reach the disk only now, so a full disk can show here; closeFile
            // does not look at what fclose returns.
            bool ok = std::fflush(file_) == 0;
            closeFile(!ok);
            std::error_code ec;
            // With 100 bytes expected and 60 received the part file is removed and nothing appears
            // at the destination. An unknown length (-1) skips the check.
            if (ok && expected_ >= 0 && received_ != expected_) {
                fs::remove(partPath_, ec);
                finish(status_, {},
                       DropboxError{status_, "The transfer broke off before the end.", false});
                return;
            }
            if (ok)
                fs::rename(partPath_, destPath_, ec);
            if (!ok || ec) {
                fs::remove(partPath_, ec);
                finish(status_, {}, DropboxError{0, "The file could not be written.", false});
                return;
            }
        }
        // For a download body_ is empty here, as the data went to the file.
        finish(status_, body_, std::nullopt);
    }

private:
    void abort(const DropboxError& error) {
        if (connection_)
            connection_->cancel();
        connection_.reset();
        closeFile(true);
        finish(0, {}, error);
    }

    // May be called repeatedly: a closed file is skipped, and a missing part file sets the error
    // code instead of throwing.
    void closeFile(bool remove) {
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        if (remove && !partPath_.empty()) {
            std::error_code ec;
            fs::remove(partPath_, ec);
        }
    }

    // Hands on the result at most once. The call may be destroyed as this returns, so callers must
    // return without touching its members.
    void finish(int status, const std::string& body, const std::optional<DropboxError>& error) {
        if (finished_)
            return;
        finished_ = true;
        // The callback and the client reference are copied to locals because the work below may
        // release what the members hold.
        Done done = std::move(done_);
        DropboxRestClient& client = client_;
        // The call is let go after its answer was handed on.
        auto self = std::find_if(client.calls_.begin(), client.calls_.end(),
                                 [this](const auto& c) { return c.get() == this; });
        // Leaving the list gives up the client's ownership, so this reference keeps the object
        // alive while the callback runs.
        std::shared_ptr<Call> keep = self != client.calls_.end() ? *self : nullptr;
        client.callEnded(this);
        // Comes last: the call has already left the list, so the callback can queue another, and
        // the client is not used again here.
        if (done)
            done(status, body, error);
        (void)keep;
    }

    DropboxRestClient& client_;
    net::URLRequest request_;
    Done done_;
    std::shared_ptr<net::URLConnection> connection_;
    int status_ = 0;
    std::string body_, destPath_, partPath_;
    std::FILE* file_ = nullptr;
    // An expected_ below zero means the length is not known.
    long long received_ = 0, expected_ = -1;
    bool refreshed_ = false, finished_ = false;
    std::optional<std::string> retryAfter_;
    int retries_ = 0;
    // Zero means no retry is waiting.
    platform::RunLoop::TimerId retryTimer_ = 0;
};

// The delegate is not owned and may be null; otherwise it has to outlive the client, which has no
// way to replace it.
DropboxRestClient::DropboxRestClient(std::shared_ptr<DropboxSession> session,
                                     DropboxRestClientDelegate* delegate)
    : session_(std::move(session)), delegate_(delegate) {}

// The delegate is cleared first, so nothing that happens while the calls are torn down can reach
// it.
DropboxRestClient::~DropboxRestClient() {
    delegate_ = nullptr;
    cancelAll();
}

// Cancelled calls end silently: their callbacks do not run. The list is emptied before the calls
// are destroyed, and their destructors stop timers and connections and remove part files.
void DropboxRestClient::cancelAll() {
    auto calls = std::move(calls_);
    calls_.clear();
}

void DropboxRestClient::callEnded(Call* call) {
    std::erase_if(calls_, [call](const auto& c) { return c.get() == call; });
}

namespace {

// Carries no authorisation; Call::start adds it, so that a resend can use a newer token.
net::URLRequest apiRequest(const std::string& address, const json& argument) {
    net::URLRequest request(address);
    request.method = "POST";
    request.body = jsonText(argument);
    request.timeoutSeconds = kRequestTimeout;
    request.handleCookies = false;
    request.setHeader("Content-Type", "application/json");
    return request;
}

} // namespace

// Failures of both the item request and the listing end here. Pages already gathered are not
// delivered, so the delegate does not see a partial folder as complete.
void DropboxRestClient::metadataFailed(const DropboxError& error) {
    klog("Dropbox: metadata request failed: %@", error.description);
    if (delegate_)
        delegate_->restClientLoadMetadataFailedWithError(error);
}

// A file takes one request. A folder takes that one to learn what it is and then at least one for
// its entries, while the root is known to be a folder and goes straight to the listing.
void DropboxRestClient::loadMetadata(const std::string& path) {
    const std::string p = apiPath(path);
    if (p.empty()) {
        DropboxMetadata root;
        root.path = "/";
        root.isDirectory = true;
        listFolder("", std::move(root), {});
        return;
    }
    auto call = std::make_shared<Call>(
        *this, apiRequest(session_->addresses().api + "2/files/get_metadata", {{"path", p}}),
        [this, p](int, const std::string& body, const std::optional<DropboxError>& error) {
            if (error) {
                metadataFailed(*error);
                return;
            }
            json doc = platform::parseJson(body);
            if (!doc.is_object()) {
                metadataFailed({200, "The answer is not JSON.", false});
                return;
            }
            DropboxMetadata item = entryOf(doc);
            // The answer may lack a display path, in which case the requested one stands in.
            if (item.path.empty())
                item.path = p;
            if (item.isDirectory) {
                listFolder(p, std::move(item), {});
                return;
            }
            if (delegate_)
                delegate_->restClientLoadedMetadata(item);
        });
    // Added before starting, because start can finish at once and finish looks for the call in
    // this list.
    calls_.push_back(call);
    call->start();
}

// Fetches one page per call and chains to the next with the cursor, moving the growing folder from
// callback to callback. An empty cursor means the first page.
void DropboxRestClient::listFolder(const std::string& path, DropboxMetadata folder,
                                   const std::string& cursor) {
    const std::string address =
        session_->addresses().api +
        (cursor.empty() ? "2/files/list_folder" : "2/files/list_folder/continue");
    // Later pages are identified by the cursor alone; the path is just carried along.
    json argument = cursor.empty() ? json{{"path", path}} : json{{"cursor", cursor}};
    auto call = std::make_shared<Call>(
        *this, apiRequest(address, argument),
        [this, path, folder = std::move(folder)](int, const std::string& body,
                                                 const std::optional<DropboxError>& error) mutable {
            if (error) {
                metadataFailed(*error);
                return;
            }
            json doc = platform::parseJson(body);
            auto entries = doc.is_object() ? doc.find("entries") : doc.end();
            if (!doc.is_object() || entries == doc.end() || !entries->is_array()) {
                metadataFailed({200, "The listing is not one the service writes.", false});
                return;
            }
            for (const auto& entry : *entries)
                if (entry.is_object() && !textOf(entry, "name").empty())
                    folder.contents.push_back(entryOf(entry));
            auto more = doc.find("has_more");
            std::string next = textOf(doc, "cursor");
            // A missing or non-boolean "has_more" counts as the last page.
            if (more != doc.end() && more->is_boolean() && more->get<bool>()) {
                if (next.empty()) {
                    metadataFailed({200, "The listing has more but no cursor.", false});
                    return;
                }
                listFolder(path, std::move(folder), next);
                return;
            }
            if (delegate_)
                delegate_->restClientLoadedMetadata(folder);
        });
    calls_.push_back(call);
    call->start();
}

void DropboxRestClient::loadFile(const std::string& path, const std::string& destPath) {
    net::URLRequest request(session_->addresses().content + "2/files/download");
    request.method = "POST";
    request.timeoutSeconds = kRequestTimeout;
    request.handleCookies = false;
    // The path is JSON inside a header, which is why jsonText escapes it to ASCII.
    request.setHeader("Dropbox-API-Arg", jsonText({{"path", apiPath(path)}}));
    // No body: the argument travels in the header.
    request.setHeader("Content-Type", "application/octet-stream");
    auto call = std::make_shared<Call>(
        *this, std::move(request),
        [this, destPath](int, const std::string&, const std::optional<DropboxError>& error) {
            // Without a delegate there is no one to tell, though a successful download has still
            // been put in place.
            if (!delegate_)
                return;
            if (error) {
                klog("Dropbox: download failed: %@", error->description);
                delegate_->restClientLoadFileFailedWithError(*error);
                return;
            }
            delegate_->restClientLoadProgress(1, destPath);
            delegate_->restClientLoadedFile(destPath);
        });
    // Must precede start: without a destination the data would gather in memory and stop at the
    // answer limit.
    call->intoFile(destPath);
    calls_.push_back(call);
    call->start();
}

} // namespace kestrel
