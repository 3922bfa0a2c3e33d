/*
 * Accepts FTP clients, limits how many may be connected, and builds the directory listings sent to
 * them. The constructor binds a port and starts a thread that runs the I/O context; accepting
 * happens there, and each new socket is then posted to the main run loop, where the list of
 * connections is kept without a lock. A shared alive flag lets tasks still queued at shutdown
 * notice that the server is gone. Stopping joins the thread, so it must not be done from that
 * thread. Both listing functions apply the same name filter and leave out entries that lead
 * outside the root.
 */
#include "transfer/FtpServer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "transfer/ConfinedPath.h"
#include "transfer/FtpConnection.h"
#include "transfer/ReplacedFile.h"

namespace fs = std::filesystem;
using asio::ip::tcp;
using platform::klog;

namespace kestrel {

// Picks out each key directly followed by a string and skips other plist content. Keys are
// lower-cased and values keep their case, so LIST paired with Abc is stored as list and Abc. When
// a key occurs twice, the later value wins.
std::map<std::string, std::string> parseCommandTable(const std::string& plistText) {
    std::map<std::string, std::string> table;
    static const std::regex entry(R"(<key>\s*([^<]*?)\s*</key>\s*<string>\s*([^<]*?)\s*</string>)");
    for (auto it = std::sregex_iterator(plistText.begin(), plistText.end(), entry);
         it != std::sregex_iterator(); ++it) {
        table[platform::text::lower((*it)[1])] = (*it)[2];
    }
    return table;
}

// Gives composed and decomposed spellings one form: "e" followed by U+0301 becomes U+00E9. If ICU
// reports an error the text comes back unchanged, so callers always get a usable name.
std::string normalizedNFC(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return text;
    }
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) {
        return text;
    }
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// Finds the name as it is spelled on disk when the client's spelling differs only in Unicode
// composition. Just the last component is matched, so the parent must already be spelled as
// stored. With no match the path is returned as given, which also suits a file yet to be created.
std::string storedPath(const std::string& path) {
    std::error_code ec;
    fs::path p(path);
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // existing. The directory is scanned only when the exact name is absent.
    if (fs::exists(fs::symlink_status(p, ec)) || !p.has_parent_path()) {
        return path;
    }
    std::string wanted = normalizedNFC(p.filename().string());
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (normalizedNFC(it->path().filename().string()) == wanted) {
            return it->path().string();
        }
    }
    return path;
}

FtpServer::FtpServer(std::uint16_t port, const std::string& dir, std::function<void()> notifyObject,
                     FtpLogin login, std::uint16_t fallbackPort)
    : notificationObject(std::move(notifyObject)), login(std::move(login)),
      work_(asio::make_work_guard(io_)), listenSocket(io_) {
    loadCommands();
    bool bound = bindListenSocket(port);
    if (!bound && fallbackPort != 0) {
        // Tries up to 100 ports: 2121 covers 2121 to 2220, and 65500 stops at 65535. The counter
        // is wider than 16 bits, so it can pass 65535 and end the loop instead of wrapping to 0.
        for (unsigned p = fallbackPort; p < fallbackPort + 100u && p <= 65535 && !bound; ++p) {
            bound = bindListenSocket(static_cast<std::uint16_t>(p));
        }
    }
    if (bound) {
        listening_ = true;
        klog("Listening on %u", static_cast<unsigned>(portNumber));
    }
    std::error_code ec;
    baseDir = fs::is_directory(dir, ec) ? standardizedRoot(dir) : dir;
    changeRoot = true;
    clientEncoding = "UTF-8";
    if (listening_) {
        acceptNext();
    }
    // Started even when no port could be bound; the work guard keeps run() from returning while
    // there is nothing to do. Code that needs to know whether clients can connect must look at
    // listening_.
    ioThread_ = std::thread([this] { io_.run(); });
}

FtpServer::~FtpServer() {
    stopFtpServer();
}

// A missing resource is only logged: the server still starts, with commands left as it was.
void FtpServer::loadCommands() {
    std::optional<std::string> path;
    if (platform::Application::hasShared()) {
        path = platform::Application::shared().pathForResource("ftp_commands", "plist");
    }
    std::ifstream in(path.value_or(std::string()));
    if (!path || !in) {
        klog("ftp_commands.plist missing");
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    commands = parseCommandTable(text.str());
}

// Both address families on one socket where the system has IPv6; IPv4 alone where not.
bool FtpServer::bindListenSocket(std::uint16_t port) {
    std::error_code ec;
    // Tries IPv6 first and falls back to IPv4 if any step fails, each time on a new acceptor. The
    // error logged at the end is therefore the one from the IPv4 attempt.
    for (auto protocol : {tcp::v6(), tcp::v4()}) {
        ec.clear();
        tcp::acceptor acceptor(io_);
        acceptor.open(protocol, ec);
        if (!ec && protocol == tcp::v6())
            acceptor.set_option(asio::ip::v6_only(false), ec);
        // Allows binding again soon after a restart, while old connections on the port linger in
        // TIME_WAIT.
        if (!ec)
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(tcp::endpoint(protocol, port), ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            // Read back from the socket because port 0 makes the system choose one.
            portNumber = acceptor.local_endpoint().port();
            listenSocket = std::move(acceptor);
            return true;
        }
    }
    klog("-- %@", ec.message());
    return false;
}

// Keeps one accept pending by calling itself from the handler; an error other than an abort does
// not end the chain.
void FtpServer::acceptNext() {
    listenSocket.async_accept(
        [this, alive = std::weak_ptr<bool>(alive_)](std::error_code ec, tcp::socket socket) {
            // this may be used only after this test: an abort means the listening socket was
            // closed, and an expired flag that the server has stopped.
            if (ec == asio::error::operation_aborted || alive.expired()) {
                return;
            }
            if (!ec) {
                // Hand the socket to the main run loop, where the connection lives.
                auto shared = std::make_shared<tcp::socket>(std::move(socket));
                platform::RunLoop::main().post([this, alive, shared] {
                    // Tested again because the server may have stopped between the post and its
                    // turn on the main run loop.
                    if (auto a = alive.lock(); a && *a) {
                        didAcceptNewSocket(std::move(*shared));
                    }
                });
            }
            acceptNext();
        });
}

void FtpServer::turnAway(tcp::socket socket, const char* reply) {
    // Told on the socket directly: it never becomes a connection.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    // The handlers hold the socket and the text, keeping both alive until the reply is written and
    // the socket closed.
    auto msg = std::make_shared<std::string>(reply);
    asio::post(io_, [s, msg] {
        asio::async_write(*s, asio::buffer(*msg), [s, msg](std::error_code, size_t) {
            std::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
            s->close(ignored);
        });
    });
}

// Runs on the main run loop. The limits that refuse the newcomer come first and the one that drops
// an older connection last, so a client that is refused never costs another its place.
void FtpServer::didAcceptNewSocket(tcp::socket socket) {
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    // Unmapped so that one IPv4 host is counted once, however its address was delivered.
    auto address = unmapped(remote.address());
    if (connections.size() >= maxConnections) {
        klog("FS:too many connections, turned away port:%i", static_cast<int>(remote.port()));
        return turnAway(std::move(socket), "421 Too many connections, try again later.\r\n");
    }
    size_t fromThere = std::count_if(connections.begin(), connections.end(),
                                     [&](const auto& c) { return c->peerAddress() == address; });
    if (fromThere >= maxConnectionsPerAddress) {
        // One host cannot take every place.
        klog("FS:too many connections from %@", address.to_string());
        return turnAway(std::move(socket),
                        "421 Too many connections from your address, try again later.\r\n");
    }
    auto waiting = [&](const auto& c) { return !c->loggedIn; };
    size_t waitingThere = std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
        return !c->loggedIn && c->peerAddress() == address;
    });
    if (waitingThere >= maxWaitingPerAddress) {
        klog("FS:too many connections not logged in from %@", address.to_string());
        return turnAway(std::move(socket),
                        "421 Too many connections from your address, try again later.\r\n");
    }
    if (static_cast<size_t>(std::count_if(connections.begin(), connections.end(), waiting)) >=
        maxWaiting) {
        // connections is in the order of arrival: the first not logged in waited longest.
        auto oldest = *std::find_if(connections.begin(), connections.end(), waiting);
        klog("FS:too many connections not logged in; dropped the oldest, from %@",
             oldest->peerAddress().to_string());
        oldest->turnAway("421 Login timed out.");
    }
    platform::Device::current().setIdleTimerDisabled(true);
    auto connection = std::make_shared<FtpConnection>(std::move(socket), *this);
    // Listed before start(), so closeConnection can find it should it end at once.
    connections.push_back(connection);
    klog("FS:didAcceptNewSocket  port:%i", static_cast<int>(remote.port()));
    connection->start();
}

void FtpServer::closeConnection(FtpConnection* connection) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it != connections.end()) {
        auto keep = *it; // the connection may be the caller
        connections.erase(it);
        // The empty task holds the last reference until the caller has returned, so the connection
        // is not destroyed inside its own method. A pointer no longer in the list is ignored,
        // which makes a repeated call harmless.
        platform::RunLoop::main().post([keep] {});
    }
}

void FtpServer::didReceiveFileListChanged() {
    if (notificationObject) {
        notificationObject();
    }
}

// The order matters: the flag is cleared first so queued accepts do nothing, then connections are
// closed, then the I/O thread is ended. Later calls, such as the destructor's, return at once.
void FtpServer::stopFtpServer() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    *alive_ = false;
    alive_.reset();
    // Moved out first, so a close() that calls back into closeConnection finds an empty list and
    // cannot disturb this loop.
    auto dropped = std::move(connections);
    connections.clear();
    for (auto& c : dropped) {
        c->close();
    }
    asio::post(io_, [this] {
        std::error_code ec;
        listenSocket.close(ec);
    });
    // Without the guard, run() may return once its work is done; the stop posted next ends it even
    // if operations are still pending. Joining before returning keeps this valid for both posted
    // tasks.
    work_.reset();
    // Let the I/O thread finish the closes it was given, then stop it for good.
    asio::post(io_, [this] { io_.stop(); });
    if (ioThread_.joinable()) {
        ioThread_.join();
    }
    listening_ = false;
}

namespace {

std::string permissionString(mode_t mode) {
    const char letters[] = "rwxrwxrwx";
    std::string s(9, '-');
    for (int i = 0; i < 9; ++i) {
        // Bit 8 is the owner's read permission and bit 0 execute for others, so 0644 gives
        // rw-r--r--. Setuid, setgid and sticky bits are not shown.
        if (mode & (1 << (8 - i))) {
            s[i] = letters[i];
        }
    }
    return s;
}

// Falls back to the number when the user is unknown or its entry does not fit the buffer, so the
// column is never empty.
std::string ownerName(uid_t uid) {
    struct passwd pw, *result = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result) {
        return pw.pw_name;
    }
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    struct group gr, *result = nullptr;
    char buf[4096];
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &result) == 0 && result) {
        return gr.gr_name;
    }
    return std::to_string(gid);
}

std::string listingDate(time_t t) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    // As ls does: the time for the last half year, the year for anything older or in the
    // future, so that clients do not date an old file to this year.
    time_t now = std::time(nullptr);
    // Up to an hour ahead still counts as recent. Both forms are 12 characters wide, as in "Mar 05
    // 14:07" and "Mar 05  1999", so the names stay aligned.
    bool recent = t <= now + 3600 && now - t < 183 * 24 * 3600;
    if (recent) {
        std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d", months[tm.tm_mon], tm.tm_mday,
                      tm.tm_hour, tm.tm_min);
    } else {
        std::snprintf(buf, sizeof buf, "%s %02d  %04d", months[tm.tm_mon], tm.tm_mday,
                      tm.tm_year + 1900);
    }
    return buf;
}

bool hiddenFromListing(const std::string& name) {
    using platform::text::endsWithIgnoringCase;
    return name.empty() || name[0] == '.' || endsWithIgnoringCase(name, ".mkv.mp4") ||
           endsWithIgnoringCase(name, ".aud") || isUploadTemporary(name);
}

} // namespace

std::string FtpServer::createList(const std::string& path) const {
    klog("Get LS for %@", path);
    std::string lines;
    int count = 0;
    auto addLine = [&](const fs::path& entry) {
        std::string name = entry.filename().string();
        if (hiddenFromListing(name)) {
            return;
        }
        // A link that leads out of the root is not listed: nothing could be done with it.
        if (!confinedPath(baseDir, entry.string())) {
            return;
        }
        struct stat st {};
        // stat describes a link's target; lstat is the fallback for a link whose target is
        // missing, which is then listed with its own size and date.
        if (::stat(entry.c_str(), &st) != 0 && ::lstat(entry.c_str(), &st) != 0) {
            return;
        }
        bool isDir = S_ISDIR(st.st_mode);
        int links = 1;
        if (isDir) {
            std::error_code inner;
            // The link column holds the number of entries in the directory, at least 1; one that
            // cannot be opened also shows 1.
            links = static_cast<int>(
                std::distance(fs::directory_iterator(entry, inner), fs::directory_iterator()));
            links = std::max(links, 1);
        }
        char line[1024];
        std::snprintf(line, sizeof line, "%s%s %5i %12s %12s %10llu %s %s\n", isDir ? "d" : "-",
                      permissionString(st.st_mode).c_str(), links, ownerName(st.st_uid).c_str(),
                      groupName(st.st_gid).c_str(), static_cast<unsigned long long>(st.st_size),
                      listingDate(st.st_mtime).c_str(), name.c_str());
        lines += line;
        // Counted only once a line is added, so the total matches the lines shown, not disk blocks
        // as in ls.
        ++count;
    };
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        // LIST of a file lists that file.
        addLine(path);
    } else {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            addLine(it->path());
        }
    }
    return "total " + std::to_string(count) + "\r\n" + lines;
}

// The time is in UTC, so an mtime of 0 gives modify=19700101000000. The space after the last
// semicolon separates the facts from the name that createFactsList appends.
std::string FtpServer::facts(const struct stat& st) {
    struct tm tm {};
    gmtime_r(&st.st_mtime, &tm);
    char modified[32];
    std::strftime(modified, sizeof modified, "%Y%m%d%H%M%S", &tm);
    return std::string("type=") + (S_ISDIR(st.st_mode) ? "dir" : "file") +
           ";size=" + std::to_string(st.st_size) + ";modify=" + modified + "; ";
}

// Unlike createList it has no lstat fallback, so a link without a target is skipped, and a path
// that is not a readable directory gives an empty string.
std::string FtpServer::createFactsList(const std::string& path) const {
    std::string lines;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        struct stat st {};
        if (hiddenFromListing(name) || !confinedPath(baseDir, it->path().string()) ||
            ::stat(it->path().c_str(), &st) != 0) {
            continue;
        }
        lines += facts(st) + name + "\r\n";
    }
    return lines;
}

} // namespace kestrel
