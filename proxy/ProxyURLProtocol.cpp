/*
 * Carries one request over an HTTP connection through the proxy chosen for it and reports the
 * outcome to the loading system's client. startLoading picks the proxy and creates the connection,
 * whose callbacks then bring the response, the body, challenges and the end or failure. A redirect
 * ends the load here and goes to the client, or to the reloader when it leads back to the same
 * address. Gzip bodies are gathered in a GzipCollector and delivered in one piece.
 * connectionMutex_ guards the connection and done_, which stopping and the callbacks share; a
 * process-wide map remembers the proxies that want a Basic login.
 */
#include "proxy/ProxyURLProtocol.h"

#include <cctype>
#include <map>
#include <strings.h>

#include "platform/Log.h"
#include "platform/Text.h"
#include "proxy/ProxySettings.h"

namespace kestrel {

using namespace platform::net;
using platform::klog;

// ---- gzip ----------------------------------------------------------------------------

namespace {
// 15 bits of window, gzip or zlib header recognised by itself.
constexpr int kWindowBits = 47;
} // namespace

std::optional<std::string> ProxyURLProtocol::gzipInflate(const std::string& input) {
    if (input.empty())
        return input;
    const size_t full = input.size();
    // The buffer starts at one and a half times the input and grows by half the input: 1000 bytes
    // start at 1500, then 2000, 2500. The minimum of 1 lets a one-byte input grow too.
    const size_t half = input.size() / 2 > 0 ? input.size() / 2 : 1;
    std::string out(full + half, '\0');
    z_stream s{};
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.avail_in = static_cast<uInt>(full);
    if (inflateInit2(&s, kWindowBits) != Z_OK)
        return std::nullopt;
    bool complete = false;
    while (!complete) {
        if (s.total_out >= out.size()) {
            if (out.size() + half > GzipCollector::kMaxInflated) {
                inflateEnd(&s);
                return std::nullopt;
            }
            out.resize(out.size() + half);
        }
        // Worked out anew each round because resize may move the buffer; total_out counts what is
        // already written.
        s.next_out = reinterpret_cast<Bytef*>(out.data()) + s.total_out;
        s.avail_out = static_cast<uInt>(out.size() - s.total_out);
        // Input that stops short ends in Z_BUF_ERROR once inflate can make no progress, which
        // leaves the loop with complete still false.
        int status = inflate(&s, Z_SYNC_FLUSH);
        if (status == Z_STREAM_END)
            complete = true;
        else if (status != Z_OK)
            break;
    }
    if (inflateEnd(&s) != Z_OK || !complete)
        return std::nullopt;
    out.resize(s.total_out);
    return out;
}

GzipCollector::GzipCollector() = default;

GzipCollector::~GzipCollector() {
    reset();
}

// Closes the stream but leaves out_ alone, so append can close it on completion and take still
// finds the body.
void GzipCollector::reset() {
    if (open_)
        inflateEnd(&stream_);
    open_ = false;
    stream_ = z_stream{};
}

// Feeds one piece to a stream that stays open between calls. The first piece opens it and clears
// the old output; the piece's bytes need to last just for the call.
GzipCollector::Result GzipCollector::append(std::string_view piece) {
    if (!open_) {
        out_.clear();
        if (inflateInit2(&stream_, kWindowBits) != Z_OK)
            return Result::Broken;
        open_ = true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    char buffer[64 * 1024];
    for (;;) {
        stream_.next_out = reinterpret_cast<Bytef*>(buffer);
        stream_.avail_out = sizeof buffer;
        int status = inflate(&stream_, Z_SYNC_FLUSH);
        // Added before the status is looked at, since the call that ends the stream may also give
        // its last bytes.
        out_.append(buffer, sizeof buffer - stream_.avail_out);
        if (out_.size() > kMaxInflated) {
            reset();
            return Result::Broken;
        }
        if (status == Z_STREAM_END) {
            // Bytes after the end of the stream do not belong to it; a whole stream is
            // handed on, as when the data are inflated at once.
            bool trailing = stream_.avail_in > 0;
            reset();
            return trailing ? Result::Broken : Result::Complete;
        }
        // A full output buffer with no input left may hide more output, so the loop goes round
        // again; if there was none, Z_BUF_ERROR says so, and that is no failure here.
        if (status == Z_BUF_ERROR ||
            (status == Z_OK && stream_.avail_in == 0 && stream_.avail_out != 0))
            return Result::Incomplete; // wants more input
        if (status != Z_OK) {
            reset();
            return Result::Broken;
        }
    }
}

std::string GzipCollector::take() {
    return std::move(out_);
}

// ---- Proxies that take a Basic login ---------------------------------------------------

namespace {

// The proxies (with the user that logged in) that asked for a Basic login: later requests
// through them carry it from the start, one request each instead of a refused one first.
std::mutex basicProxiesMutex;
std::map<std::string, std::string> basicProxies; // → the proxy's challenge

std::string basicProxyKey(const ProxyDictionary& proxy, const std::string& url,
                          const std::string& user) {
    // The password is not part of the key: after it changes the remembered challenge still holds,
    // and startLoading pairs it with the current login.
    return proxy.proxyURLFor(url) + " " + user;
}

} // namespace

// ---- The class -----------------------------------------------------------------------

bool ProxyURLProtocol::canInitWithRequest(const URLRequest& request) {
    // The scheme as written, whether or not an address parser knows it ("data:" has no "//").
    const std::string scheme = platform::text::lower(request.url.substr(0, request.url.find(':')));
    return scheme != "file" && scheme != "data" && scheme != "itms" && scheme != "itms-apps";
}

URLProtocolClass ProxyURLProtocol::protocolClass(Environment environment, Reloader reloader) {
    URLProtocolClass c;
    c.name = kClassName;
    c.canInitWithRequest = &ProxyURLProtocol::canInitWithRequest;
    // The environment is passed on as a function and asked in startLoading, so a changed edition
    // or proxy number counts from the next load.
    c.create = [environment, reloader](const URLRequest& request,
                                       std::shared_ptr<URLProtocolClient> client) {
        return std::make_unique<ProxyURLProtocol>(canonicalRequestForRequest(request),
                                                  std::move(client), environment, reloader);
    };
    return c;
}

URLRequest ProxyURLProtocol::mutableCopy(const URLRequest& request) {
    URLRequest copy = request;
    URLProtocol::setProperty(ProxySettings{}.usePipelining ? "YES" : "NO", kPipeliningProperty,
                             copy);
    return copy;
}

ProxyURLProtocol::ProxyURLProtocol(const URLRequest& r, std::shared_ptr<URLProtocolClient> client,
                                   Environment environment, Reloader reloader)
    : URLProtocol(mutableCopy(r), std::move(client)), request(mutableCopy(r)),
      environment_(std::move(environment)), reloader_(std::move(reloader)) {}

// The connection was given this object to call back, so it must be cancelled before the object
// goes.
ProxyURLProtocol::~ProxyURLProtocol() {
    stopLoading();
}

void ProxyURLProtocol::startLoading() {
    // Kept for the whole load, so a later challenge is answered for the same environment the proxy
    // was chosen in.
    current_ = environment_ ? environment_() : ProxyEnvironment{};
    UserProxy user = UserProxy::stored();
    ProxyDictionary proxy = chooseProxy(current_, user);
    if (!isUsable(proxy)) {
        klog("proxy not usable: %@", proxy.hasSocks() ? proxy.socksProxyHost : proxy.httpProxyHost);
        URLError e{error::cannotConnectToHost, kUnusableProxyMessage, request.url};
        client()->didFail(*this, e);
        return;
    }
    std::optional<BasicProxyLogin> upFront;
    if (proxy.hasHttp()) {
        Credential login = proxyCredential(current_, user);
        std::lock_guard lock(basicProxiesMutex);
        auto known = basicProxies.find(basicProxyKey(proxy, request.url, login.user));
        if (known != basicProxies.end())
            upFront = BasicProxyLogin{login, known->second};
    }
    proxy_ = proxy;
    auto c = HTTPClientConnection::create(request, this, proxy, upFront);
    std::lock_guard lock(connectionMutex_);
    // stopLoading may have run while the connection was being made and found nothing to cancel;
    // storing it now would leave it running.
    if (done_)
        c->cancel();
    else
        connection = std::move(c);
}

// The connection is taken out under the lock but cancelled after the lock is released, so that a
// callback waiting for it in dropConnection is not held up by the cancel.
void ProxyURLProtocol::stopLoading() {
    std::shared_ptr<HTTPClientConnection> c;
    {
        std::lock_guard lock(connectionMutex_);
        done_ = true;
        c = std::move(connection);
    }
    if (c)
        c->cancel();
}

// Lets go of the connection without cancelling it. A callback's own reference may be dead
// afterwards, so callbacks finish with c, cancelling included, before they call this.
void ProxyURLProtocol::dropConnection() {
    std::shared_ptr<HTTPClientConnection> c;
    {
        std::lock_guard lock(connectionMutex_);
        c = std::move(connection);
    }
    data.clear();
    gzip_.take();
}

// With "%" among the kept characters an escape is not escaped twice: "/a b%20c" becomes
// "/a%20b%20c".
std::string ProxyURLProtocol::escapeLocation(const std::string& location) {
    // The reserved delimiters and escapes already made stay; everything else is escaped.
    std::string out = platform::text::percentEncodeExcept(location, ":/?#[]@!$&'()*+,;=%");
    return out;
}

void ProxyURLProtocol::connectionDidReceiveResponse(HTTPClientConnection& c,
                                                    const URLResponse& response) {
    // 1. A new response: nothing held from before.
    isGzippedResponse = false;
    data.clear();
    gzip_.take();
    // 2. Redirects: a reload when they lead back here, else reported.
    int status = response.statusCode;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        std::string location = escapeLocation(response.header("Location").value_or(""));
        // Compared as text before it is resolved, so a relative Location is treated as an ordinary
        // redirect even if it leads back here.
        if (!location.empty() && location == request.url) {
            klog("redirect to the same address: reload");
            c.cancel();
            dropConnection();
            if (reloader_)
                reloader_();
            URLError e{error::cancelled, "cancelled", request.url};
            client()->didFail(*this, e);
            return;
        }
        // A redirect without a Location falls through and is handed on as a plain response, body
        // and all.
        if (!location.empty()) {
            URLRequest next = mutableCopy(request);
            next.url = resolveURL(request.url, location);
            if (next.url.empty()) {
                c.cancel();
                dropConnection();
                client()->didFail(*this, URLError{error::badURL, "bad redirect", request.url});
                return;
            }
            request = next;
            // Cancelled and dropped before the client hears of the redirect, so that none of this
            // response's body follows it.
            c.cancel();
            dropConnection();
            client()->wasRedirected(*this, next, response);
            return;
        }
    }
    // 3. Type, encoding and character set.
    URLResponse handed;
    handed.url = response.url.empty() ? request.url : response.url;
    handed.statusCode = response.statusCode;
    handed.headers = response.headers;
    completeResponse(handed);
    if (auto type = response.header("Content-Type")) {
        std::string mime = type->substr(0, type->find(';'));
        while (!mime.empty() && mime.back() == ' ')
            mime.pop_back();
        if (auto encoding = response.header("Content-Encoding");
            encoding && strcasecmp(encoding->c_str(), "gzip") == 0)
            isGzippedResponse = true;
        size_t at = type->find("charset=");
        std::string charset = at == std::string::npos ? "UTF-8" : type->substr(at + 8);
        std::string scheme = schemeOf(handed.url);
        if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
            // Not an HTTP response: a plain one with the type, length and character set.
            URLResponse plain;
            plain.url = handed.url;
            plain.mimeType = mime;
            plain.expectedContentLength = handed.expectedContentLength;
            plain.textEncoding = charset;
            plain.suggestedFilename = handed.suggestedFilename;
            handed = plain;
        }
    }
    // 4. Handed on; the loading system keeps nothing of it on disk.
    client()->didReceiveResponse(*this, handed);
}

void ProxyURLProtocol::connectionDidReceiveData(HTTPClientConnection& c, std::string_view bytes) {
    if (!isGzippedResponse) {
        client()->didLoadData(*this, bytes);
        return;
    }
    // The compressed bytes are kept as a sign: as long as data is not empty, the gzip stream has
    // not reached its end.
    data.append(bytes);
    switch (gzip_.append(bytes)) {
    case GzipCollector::Result::Incomplete:
        break;
    case GzipCollector::Result::Complete:
        data.clear();
        client()->didLoadData(*this, gzip_.take());
        break;
    case GzipCollector::Result::Broken:
        c.cancel();
        failUninflated();
        break;
    }
}

void ProxyURLProtocol::failUninflated() {
    // A body that can never inflate is lost, not an empty page or file: the client hears an
    // error instead of a finished load.
    klog("gzip body does not inflate: %@", request.url);
    isGzippedResponse = false;
    dropConnection();
    client()->didFail(*this, URLError{error::cannotDecodeContentData,
                                      "The data could not be decoded.", request.url});
}

void ProxyURLProtocol::connectionDidFinishLoading(HTTPClientConnection&) {
    // The connection ended in the middle of the gzip stream. A gzip response with no body at all
    // has empty data and finishes normally.
    if (isGzippedResponse && !data.empty()) {
        failUninflated();
        return;
    }
    client()->didFinishLoading(*this);
    dropConnection();
}

void ProxyURLProtocol::connectionDidFailWithError(HTTPClientConnection& c, const URLError& error) {
    // c is described before dropConnection, which may release the last reference to it.
    klog("HTTP connection Failed %@ %@", error.message, c.describe());
    client()->didFail(*this, error);
    dropConnection();
}

void ProxyURLProtocol::connectionDidReceiveAuthenticationChallenge(
    HTTPClientConnection& c, const AuthenticationChallenge& challenge) {
    // The count is of earlier failures: at 0 and 1 a proxy still gets the login, at 2 the load
    // fails. This comes before the proxy test, so it holds for a server's challenges too.
    if (challenge.previousFailureCount > 1) {
        klog("wrong user / pass");
        c.cancelAuthenticationChallenge();
        dropConnection();
        URLError e{error::userCancelledAuthentication, "wrong user / pass", request.url};
        client()->didFail(*this, e);
        return;
    }
    if (!challenge.proxy) {
        // The server's own challenge is the page's business.
        c.continueWithoutCredential();
        return;
    }
    Credential login = proxyCredential(current_, UserProxy::stored());
    auto asked = challenge.failureResponse.header("Proxy-Authenticate");
    // Basic alone is remembered, because its answer does not depend on a value made up for each
    // challenge, as Digest's nonce is.
    if (strcasecmp(challenge.scheme.c_str(), "Basic") == 0 &&
        challenge.failureResponse.statusCode == 407 && asked) {
        std::lock_guard lock(basicProxiesMutex);
        basicProxies.emplace(basicProxyKey(proxy_, request.url, login.user), *asked);
    }
    c.useCredential(login);
}

} // namespace kestrel
