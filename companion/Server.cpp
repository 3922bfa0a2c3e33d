/*
 * Runs the web service: civetweb accepts connections, and every path is answered by handle(). A
 * request goes from onRequest() through handleOnFullStack(), which gives it a thread of its own,
 * to handle(), and comes back as a Response that send() writes out. start() opens either the plain
 * server alone or a plain server on the loopback address with a TLS front before it; stop() takes
 * both down. Handlers run at the same time on several threads and read the shared configuration;
 * the now-playing cache changes while serving and is guarded by its mutex.
 */
#include "companion/Server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <civetweb.h>
#include <curl/curl.h>

#include "companion/Epub.h"
#include "companion/Html.h"
#include "companion/Mail.h"
#include "companion/MediaCheck.h"
#include "companion/Metadata.h"
#include "companion/Pages.h"
#include "companion/Radio.h"
#include "companion/ThemeImage.h"
#include "platform/Log.h"
#include "platform/Text.h"

using platform::klog;

namespace companion {

namespace fs = std::filesystem;

namespace {

const char* kText = "text/plain; charset=utf-8";
const char* kJson = "application/json; charset=utf-8";

Response text(std::string body, int status = 200) {
    Response r;
    r.status = status;
    r.contentType = kText;
    r.body = std::move(body);
    return r;
}

Response html(std::string body, int status = 200) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

template <class Json> Response json(const Json& j) {
    Response r;
    r.contentType = kJson;
    // Names and stream titles may not be UTF-8: such bytes become U+FFFD, never an error.
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

// A missing key and an empty value look alike here. Where the difference counts, as with "size" in
// checkMedia(), the map is asked directly.
std::string value(const std::map<std::string, std::string>& q, const std::string& key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

// The application escapes some values twice (metadata names, "setmeta" links); names that
// reach here never hold a "%" of their own, so a second decoding is safe.
std::string decodedTwice(const std::string& s) {
    return s.find('%') == std::string::npos ? s : platform::text::percentDecode(s);
}

// A Host header worth writing into links: a name or address with an optional port.
bool plainHost(const std::string& h) {
    if (h.empty() || h.size() > 255)
        return false;
    return std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

// "//videos///x" becomes "/videos/x" and an empty path becomes "/". handle() compares whole paths,
// so it relies on this form.
std::string collapseSlashes(std::string path) {
    std::string out;
    for (char c : path)
        if (!(c == '/' && !out.empty() && out.back() == '/'))
            out += c;
    return out.empty() ? "/" : out;
}

// Theme videos offered on the backgrounds page: "*theme.mp4" files of the data folder's
// themes/, by name.
std::vector<std::string> themeVideos(const std::string& dataDir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(fs::path(dataDir) / "themes", ec)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && name.ends_with("theme.mp4"))
            out.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the page the same from one request to the
    // next.
    std::sort(out.begin(), out.end());
    return out;
}

// Counts from an arbitrary start, so only differences between two calls mean anything. The steady
// clock keeps cache ages right when the system time is changed.
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With a file path set, civetweb sends the file with its own headers, and the status, type and
// body of the Response are not used.
void send(mg_connection* conn, const Response& r) {
    if (!r.filePath.empty()) {
        mg_send_file(conn, r.filePath.c_str());
        return;
    }
    // Connections are kept alive, so the exact Content-Length is what tells the client where this
    // answer ends.
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              r.status, mg_get_response_code_text(conn, r.status), r.contentType.c_str(),
              r.body.size());
    mg_write(conn, r.body.data(), r.body.size());
}

} // namespace

Server::Server(Config config, std::string dataDir)
    : config_(std::move(config)), dataDir_(std::move(dataDir)) {
    // Initialising a static runs this once per process, however many servers are made, and before
    // start() creates any thread that uses the libraries.
    static bool initialised = (curl_global_init(CURL_GLOBAL_DEFAULT), mg_init_library(0), true);
    (void)initialised;
}

// The workers hold a pointer to this object, so they must have ended before its members go away.
Server::~Server() {
    stop();
}

// Made anew for each use from the configuration and shared by the media check, the metadata source
// and the Kindle fetch, so all three obey the same address rules and limits.
FetchLimits Server::fetchLimits() const {
    FetchLimits l;
    l.policy.allowLoopback = config_.allowLoopback;
    l.policy.allowPrivate = config_.allowPrivate;
    l.maxBytes = config_.maxPageBytes;
    l.timeoutMs = config_.fetchTimeoutMs;
    l.connectTimeoutMs = config_.connectTimeoutMs;
    l.maxRedirects = config_.maxRedirects;
    return l;
}

// May be called on a running server, which is then stopped and started again. On failure nothing
// is left running.
bool Server::start(const std::string& address, std::uint16_t port) {
    stop();
    if (config_.tlsCertificate.empty())
        return startPlain(address, port);
    // Behind the TLS front the plain server is reachable from this machine only.
    if (!startPlain("127.0.0.1", 0))
        return false;
    std::string error;
    // At this point port_ is still the inner port, which the front needs in order to pass requests
    // on; it is replaced by the public one only after the front has started. Without a separate
    // key setting, the certificate file is expected to hold the key too.
    if (!front_.start(address, port, port_, config_.tlsCertificate,
                      config_.tlsKey.empty() ? config_.tlsCertificate : config_.tlsKey, error)) {
        klog("companion: %@", error);
        stop();
        return false;
    }
    port_ = front_.port();
    klog("companion: http and https on %@:%u", address, static_cast<unsigned>(port_));
    return true;
}

bool Server::startPlain(const std::string& address, std::uint16_t port) {
    std::string ports =
        (address.find(':') != std::string::npos && address.front() != '[' ? "[" + address + "]"
                                                                          : address) +
        ":" + std::to_string(port);
    std::string threads = std::to_string(kThreads);
    // A flat list of names, each followed by its value, which must end with the null pointer.
    // `ports` and `threads` are locals so that their text is still there when mg_start() reads it.
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "num_threads",
                             threads.c_str(),
                             "request_timeout_ms",
                             "60000",
                             "enable_keep_alive",
                             "yes",
                             "enable_directory_listing",
                             "no",
                             "listen_backlog",
                             "256",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = [](const mg_connection*, const char* message) {
        klog("companion: %@", message);
        // A non-zero result tells civetweb that the message was dealt with, so it does not log it
        // a second time.
        return 1;
    };
    context_ = mg_start(&callbacks, this, options);
    if (!context_) {
        klog("companion: cannot listen on %@", ports);
        return false;
    }
    // A handler for "/" receives the paths below it as well, so civetweb's own file serving does
    // not answer them.
    mg_set_request_handler(context_, "/", &Server::onRequest, this);
    mg_server_port bound[4]{};
    int n = mg_get_server_ports(context_, 4, bound);
    // Asked back from civetweb because the requested port may have been 0.
    port_ = n > 0 ? static_cast<std::uint16_t>(bound[0].port) : port;
    klog("companion: listening on %@:%u", address, static_cast<unsigned>(port_));
    return true;
}

// The front goes first, since it passes requests to the plain server. mg_stop() waits for the
// workers, so no request is still using this object afterwards. Calling it again does no harm: the
// context is cleared and the port reset to 0.
void Server::stop() {
    front_.stop();
    if (context_) {
        mg_stop(context_);
        context_ = nullptr;
    }
    port_ = 0;
}

// The static entry point for civetweb, with the Server passed as `data`. The status it returns is
// never 0, which civetweb would take to mean that the request was not handled.
int Server::onRequest(mg_connection* conn, void* data) {
    auto* self = static_cast<Server*>(data);
    const mg_request_info* info = mg_get_request_info(conn);
    Request r;
    r.path = collapseSlashes(info->local_uri ? info->local_uri : "/");
    r.query = info->query_string ? info->query_string : "";
    const char* host = mg_get_header(conn, "Host");
    r.host = host ? host : "";
    std::string method = info->request_method ? info->request_method : "";
    Response response;
    if (method != "GET" && method != "HEAD") {
        response = text("only GET is served\n", 405);
    } else {
        // HEAD takes the same way as GET, so its Content-Length is that of the real body.
        response = self->handleOnFullStack(r);
    }
    klog("companion: %@ %@ -> %d", method, r.path, response.status);
    // Only the headers go out for HEAD. An answer that is a file falls through to send(), which
    // leaves it to civetweb.
    if (method == "HEAD" && response.filePath.empty()) {
        mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n",
                  response.status, mg_get_response_code_text(conn, response.status),
                  response.contentType.c_str(), response.body.size());
        return response.status;
    }
    send(conn, response);
    return response.status;
}

// civetweb's workers run on 100 KiB stacks, a size fixed when the library is built; reading
// pages, writing books and libcurl's transfers need more. Each request's work runs on a
// thread with the usual stack while its worker waits.
Response Server::handleOnFullStack(const Request& request) {
    Response response;
    // Everything is captured by reference, which holds because join() comes before the return. The
    // exception has to be caught inside the thread: one that left it would end the whole process.
    std::thread work([&] {
        // Nothing a request carries may end the service: an unexpected failure is one
        // request's 500.
        try {
            response = handle(request);
        } catch (const std::exception& e) {
            klog("companion: %@ failed: %@", request.path, e.what());
            response = text("internal error\n", 500);
        }
    });
    work.join();
    return response;
}

// Maps a path to its answer. Most tests compare the whole path, so the home pages are listed with
// and without their final slash; theme pictures and videos go by prefix. Whatever matches nothing
// gets the 404 page.
Response Server::handle(const Request& request) {
    const std::string& p = request.path;
    auto q = parseQuery(request.query);
    // This ends up in links that lead back here. The client's own Host header is preferred because
    // that name evidently reached us; one with unexpected characters gives way to the configured
    // name, and without that to the loopback address with the current port.
    std::string host = plainHost(request.host)       ? request.host
                       : !config_.publicHost.empty() ? config_.publicHost
                                                     : "127.0.0.1:" + std::to_string(port_);

    if (p == "/" || p == "/history")
        return html(historyPage());
    if (p == "/marlin/" || p == "/marlin")
        return html(playerHomePage(false));
    if (p == "/vexmoor/" || p == "/vexmoor")
        return html(playerHomePage(true));
    if (p == "/Kestrel2")
        return html(settingsPage(host));
    if (p == "/backgrounds")
        return html(backgroundsPage(host, themeVideos(dataDir_)));
    if (p == "/dlvideos")
        return html(downloadsPage());
    if (p == "/Kestrel/search.php" || p == "/Kestrel/searchmob.php")
        return html(
            searchPage(value(q, "s"), config_.searchEngines, p == "/Kestrel/searchmob.php"));
    if (p == "/gfv/check.php")
        return checkMedia(q);
    if (p == "/videos/javascript2.txt")
        return pageScript();
    if (p == "/videos/dropbox8.txt")
        return text(config_.browserSwitch);
    if (p.starts_with("/Kestrel/themes/") && p.ends_with(".jpg")) {
        // 16 is the length of "/Kestrel/themes/" and 4 that of ".jpg": "/Kestrel/themes/blue.jpg"
        // has 24 characters and leaves "blue". The prefix ends in a slash and cannot overlap the
        // ending, so the length does not go below zero.
        std::string name = p.substr(16, p.size() - 16 - 4);
        std::string jpeg = themeJpeg(name);
        if (jpeg.empty())
            return html(notFoundPage(p), 404);
        Response r;
        r.contentType = "image/jpeg";
        r.body = std::move(jpeg);
        return r;
    }
    if (p.starts_with("/themes/"))
        return themeVideo(p.substr(8));
    if (p == "/videos/metadata.php")
        return metadata(q);
    if (p == "/videos/metasearch.php") {
        // The page gets the decoded name and escapes it again itself, so a name left half-decoded
        // here would be escaped once too often in the links.
        std::string name = decodedTwice(value(q, "f"));
        return html(metaSearchPage(host, name, candidates(name)));
    }
    if (p == "/kindle/kindle/PHPePub-master/single.php")
        return kindle(q);
    if (p == "/radio/stations.txt")
        return text(stationsText(config_.stations));
    if (p == "/backend/nowjson.php")
        return nowPlaying(q);
    return html(notFoundPage(p), 404);
}

// "size" counts by being there, whatever its value. What was found and what went wrong both travel
// in the text of the answer, with status 200.
Response Server::checkMedia(const std::map<std::string, std::string>& q) {
    std::string url = value(q, "url");
    MediaCheck check = checkPage(url, q.contains("size"), fetchLimits());
    klog("companion: check %@: %@", url,
         check.found ? check.media : (check.message.empty() ? "nothing" : check.message));
    return text(formatAnswer(check));
}

Response Server::pageScript() {
    // Read again for each request, so an edited script is served without a restart. With no script
    // configured, or one that cannot be opened, the answer is an empty 404.
    std::ifstream in(config_.pageScript, std::ios::binary);
    if (config_.pageScript.empty() || !in)
        return text("", 404);
    std::ostringstream s;
    s << in.rdbuf();
    Response r = text(s.str());
    r.contentType = "text/plain; charset=utf-8";
    return r;
}

Response Server::metadata(const std::map<std::string, std::string>& q) {
    std::string name = decodedTwice(value(q, "f"));
    NameGuess guess = guessFromName(name);
    // A choice from the search page names its title (and year, season, episode) itself.
    if (std::string title = decodedTwice(value(q, "q")); !title.empty()) {
        guess.title = title;
        guess.year = value(q, "y");
        guess.season = value(q, "se");
        guess.episode = value(q, "ep");
        // Season and episode count only as a pair, as the rest of the code tests the season alone
        // to tell an episode from a film.
        if (guess.season.empty() != guess.episode.empty())
            guess.season = guess.episode = "";
    }
    auto answer = describe(name, guess);
    // The result is not checked, because `answer` already holds the guess and stays unchanged when
    // the source gives nothing.
    if (!config_.metadataSource.empty())
        completeFromSource(answer, guess, config_.metadataSource, fetchLimits(),
                           (fs::path(dataDir_) / "metadata").string());
    return json(answer);
}

// Fetches a page, makes a book of it and mails it. The tests that need no network come first, so a
// bad address or a missing relay costs no download. Every failure is logged and returned as a line
// that starts with "ERROR: ", with status 200; success starts with "OK: ".
Response Server::kindle(const std::map<std::string, std::string>& q) {
    std::string email = value(q, "email");
    std::string url = value(q, "url");
    auto fail = [&](const std::string& why) {
        klog("companion: kindle %@: %@", url, why);
        return text("ERROR: " + why + "\n");
    };
    if (!isPlainAddress(email))
        return fail("the Kindle address must be one plain e-mail address");
    if (config_.smtpUrl.empty())
        return fail("no mail relay is configured");
    FetchResult page = fetch(url, fetchLimits());
    if (page.error != FetchError::None)
        return fail("could not fetch the page: " + page.message);
    if (page.status >= 400)
        return fail("the page answered HTTP " + std::to_string(page.status));
    // A page that names no type is given the benefit of the doubt. "xml" is let through as well,
    // for pages sent as XHTML.
    if (!page.contentType.empty() && page.contentType.find("html") == std::string::npos &&
        page.contentType.find("xml") == std::string::npos)
        return fail("the address is not a web page");
    Article article = extractArticle(page.body);
    if (article.blocks.empty())
        return fail("no readable text on the page");
    // The address after redirects is used for the book and in the mail, so both name the page that
    // was really read.
    std::string book = buildEpub(article, page.finalUrl, (fs::path(dataDir_) / "tmp").string());
    if (book.empty())
        return fail("could not build the book");
    // Filled by position, so the order here must follow the members of MailSettings.
    MailSettings mail{config_.smtpUrl, config_.smtpFrom, config_.smtpUser, config_.smtpPassword,
                      config_.smtpTimeoutMs};
    std::string error;
    if (!sendMail(mail, email, article.title,
                  "Sent from Kestrel: " + article.title + "\n" + page.finalUrl + "\n",
                  {article.title + ".epub", "application/epub+zip", book}, error))
        return fail("the mail was not accepted: " + error);
    klog("companion: kindle %@ sent to %@", url, email);
    return text("OK: sent \"" + article.title + "\"\n");
}

// "station" may be an index from 0 or a title in any case, so station=1 is the second in the list.
// Without it the first station is meant; an unknown one gives an empty JSON object.
Response Server::nowPlaying(const std::map<std::string, std::string>& q) {
    const auto& stations = config_.stations;
    if (stations.empty())
        return json(nlohmann::ordered_json::object());
    std::string which = value(q, "station");
    const Station* station = &stations.front();
    if (!which.empty()) {
        station = nullptr;
        for (size_t i = 0; i < stations.size(); ++i)
            if (which == std::to_string(i) ||
                platform::text::equalsIgnoringCase(which, stations[i].title))
                station = &stations[i];
        if (!station)
            return json(nlohmann::ordered_json::object());
    }
    {
        // The lock covers only the lookup and is released before the stream is read, which may
        // take up to five seconds; other requests are not held up. Two requests may thus read the
        // same stream at once, and the later one's result stays in the cache.
        std::lock_guard lock(nowMutex_);
        auto it = nowCache_.find(station->address);
        if (it != nowCache_.end() && nowSeconds() - it->second.at < 10) {
            Response r;
            r.contentType = kJson;
            r.body = it->second.json;
            return r;
        }
    }
    NowPlaying now = readNowPlaying(station->address, 5000);
    if (!now.error.empty())
        klog("companion: now playing %@: %@", station->address, now.error);
    // A failed read is turned into an answer and cached like a good one, so a dead station is
    // contacted again only after ten seconds. The reason goes to the log and is not part of the
    // JSON.
    Response r = json(nowPlayingJson(*station, now));
    std::lock_guard lock(nowMutex_);
    nowCache_[station->address] = {r.body, nowSeconds()};
    return r;
}

Response Server::themeVideo(const std::string& name) {
    // Letters, digits, dots, hyphens and underscores are allowed and the first character may not
    // be a dot, so the name can hold no separator and cannot be "..". The file always lies
    // directly in themes/.
    bool plain = !name.empty() && name.front() != '.' &&
                 std::all_of(name.begin(), name.end(), [](unsigned char c) {
                     return std::isalnum(c) || c == '.' || c == '-' || c == '_';
                 });
    fs::path file = fs::path(dataDir_) / "themes" / name;
    std::error_code ec;
    // The name is judged before the disk is touched, and the error code makes a failed lookup
    // count as "no such file" instead of throwing.
    if (!plain || !name.ends_with(".mp4") || !fs::is_regular_file(file, ec))
        return html(notFoundPage("/themes/" + name), 404);
    Response r;
    // Only the path is handed on, so a large video is not read into memory here; send() has
    // civetweb deliver it.
    r.filePath = file.string();
    return r;
}

} // namespace companion
