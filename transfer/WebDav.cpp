// The documents folder as a WebDAV drive under "/dav/" (RFC 4918, classes 1 and 2), and
// folders as pages of links for plain HTTP clients. Everything a request names is confined
// to the documents folder like every other route: what leads out is answered as missing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <civetweb.h>
#include <expat.h>

#include "platform/Log.h"
#include "platform/Text.h"
#include "transfer/ConfinedPath.h"
#include "transfer/HttpReplies.h"
#include "transfer/MyHTTPConnection.h"
#include "transfer/PageActions.h"
#include "transfer/ReplacedFile.h"

namespace fs = std::filesystem;
using platform::klog;
namespace text = platform::text;

namespace kestrel {

namespace {

constexpr const char* davRoute = "/dav";
// 1,048,576 bytes: `readBody` gives up on a request's XML beyond this, which also keeps its size
// within the `int` that expat takes.
constexpr size_t maxXmlBody = 1 << 20;

// ---- locks ----

struct Lock {
    std::string token;
    // Also covers what lies below the path, and is reported as depth "infinity".
    bool deep = false;
    std::string owner;
    // On the steady clock, so that setting the device's time neither ends nor prolongs a lock.
    std::chrono::steady_clock::time_point expires;
    // The time last granted, as reported to clients, not the time that is left.
    long seconds = 0;
};

// Write locks by absolute path; one exclusive lock per path.
std::mutex lockMutex;
// Kept in memory alone, so the locks end with the process. Hold `lockMutex` for any access,
// iterators included.
std::map<std::string, Lock> locks;

// Call with `lockMutex` held. No timer runs: an expired lock stays in the map until a lookup or a
// LOCK request comes through here.
void dropExpiredLocks() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = locks.begin(); it != locks.end();)
        it = it->second.expires <= now ? locks.erase(it) : std::next(it);
}

// Compares text alone, so both paths must be in the same absolute form. The "/" check keeps
// "/d/Music2" from counting as inside "/d/Music".
bool isUnder(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

// The lock that covers `path` (its own, or a deep one of a folder above it, or, with
// `below`, one of anything inside it) and whose token the request does not give.
std::optional<Lock> blockingLock(const std::string& path, const std::string& ifHeader, bool below) {
    std::lock_guard<std::mutex> guard(lockMutex);
    dropExpiredLocks();
    // A deep lock on "/d/Music" covers "/d/Music/a.mp3"; the other way round, a lock on that file
    // blocks "/d/Music" only with `below`, as for a delete. The first lock without its token ends
    // the search, so a request that touches several locks must give all their tokens.
    for (const auto& [locked, lock] : locks) {
        bool covers = locked == path || (lock.deep && isUnder(path, locked)) ||
                      (below && isUnder(locked, path));
        if (covers && ifHeader.find("<" + lock.token + ">") == std::string::npos)
            return lock;
    }
    return std::nullopt;
}

// The locks of a removed or moved entry and of everything inside it go with it: a moved
// resource does not keep its locks (RFC 4918, 7.7).
void dropLocks(const std::string& path) {
    std::lock_guard<std::mutex> guard(lockMutex);
    for (auto it = locks.begin(); it != locks.end();)
        it = isUnder(it->first, path) ? locks.erase(it) : std::next(it);
}

std::string newLockToken() {
    // The layout of a random (version 4) UUID: the masks fix the first digit of the third group to
    // 4 and that of the fourth to 8, 9, a or b; 0x1abc becomes 4abc. The text takes 52 characters,
    // so it fits the buffer.
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "opaquelocktoken:%08x-%04x-%04x-%04x-%08x%04x", random(),
                  random() & 0xffff, (random() & 0x0fff) | 0x4000, (random() & 0x3fff) | 0x8000,
                  random(), random() & 0xffff);
    return text;
}

// ---- XML ----

std::string escapeXml(const std::string& s) {
    return text::escapeHtml(s);
}

// The names ("namespace local") of the properties a PROPPATCH body sets or removes, and
// the owner element of a LOCK body as text. False when the body is not well-formed XML.
struct BodyXml {
    std::vector<std::pair<std::string, std::string>> properties;
    std::string owner;
    bool shared = false;
};

bool parseBody(const std::string& body, BodyXml& out) {
    // An empty body is no error: PROPFIND may come without one, and LOCK uses it to refresh.
    if (body.empty())
        return true;
    struct State {
        BodyXml* out;
        int depth = 0;
        // Depth of the open `prop` and `owner` elements; -1 while outside them.
        int propDepth = -1;
        int ownerDepth = -1;
    } state{&out};
    // With this separator expat reports names as "namespace local", whatever prefix the client
    // chose, so `D:prop` and `a:prop` bound to "DAV:" both arrive as "DAV: prop".
    XML_Parser parser = XML_ParserCreateNS("UTF-8", ' ');
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto* s = static_cast<State*>(data);
            std::string n = name;
            std::string ns = n.find(' ') == std::string::npos ? "" : n.substr(0, n.find(' '));
            // A name without a namespace holds no space: `find` gives `npos`, adding 1 wraps to 0,
            // and the whole name is kept.
            std::string local = n.substr(n.find(' ') + 1);
            // Takes the direct children of `prop` alone. In propertyupdate (0), set (1), prop (2),
            // a property is at 3 and is recorded; an element inside its value is at 4 and is not.
            if (s->propDepth >= 0 && s->depth == s->propDepth + 1)
                s->out->properties.emplace_back(ns, local);
            if (n == "DAV: prop")
                s->propDepth = s->depth;
            if (n == "DAV: owner")
                s->ownerDepth = s->depth;
            if (n == "DAV: shared")
                s->out->shared = true;
            // Raised last: the checks above need the depth of this element, not of its children.
            ++s->depth;
        },
        [](void* data, const XML_Char* name) {
            auto* s = static_cast<State*>(data);
            --s->depth;
            if (std::string(name) == "DAV: prop")
                s->propDepth = -1;
            if (std::string(name) == "DAV: owner")
                s->ownerDepth = -1;
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* chars, int length) {
        auto* s = static_cast<State*>(data);
        // Expat may deliver one text in pieces, hence the appending. Text in child elements such
        // as `href` is taken too, their tags are not.
        if (s->ownerDepth >= 0)
            s->out->owner.append(chars, static_cast<size_t>(length));
    });
    // The final 1 says that this is the whole document, so a body that ends with elements still
    // open is an error.
    bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// ---- paths ----

// The part of a /dav/ path below the documents folder: "" for the folder itself, else
// "/a/b". None when the path is not under the route.
std::optional<std::string> davRelative(const std::string& path) {
    std::string route = davRoute;
    if (path == route)
        return std::string();
    // The slash is part of the match, so that "/davx" is not taken for the route.
    if (path.rfind(route + "/", 0) != 0)
        return std::nullopt;
    std::string rest = path.substr(route.size());
    // "/dav/Music/" becomes "/Music", so a folder has one form with or without the final slash;
    // "/dav/" stops at "/" and becomes empty below.
    while (rest.size() > 1 && rest.back() == '/')
        rest.pop_back();
    return rest == "/" ? std::string() : rest;
}

// Builds the address segment by segment, so that the slashes between names are not encoded: "/a/b"
// as a folder gives "/dav/a/b/". `relative` is empty or starts with "/", which `start` = 1 skips.
std::string encodedHref(const std::string& relative, bool folder) {
    std::string href = davRoute;
    size_t start = 1;
    while (start <= relative.size() && !relative.empty()) {
        size_t end = relative.find('/', start);
        href += "/" + text::percentEncode(relative.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (folder)
        href += "/";
    return href;
}

std::string isoDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// With lockMutex held.
std::string lockDiscoveryHeld(const std::string& path) {
    auto it = locks.find(path);
    if (it == locks.end())
        return "<D:lockdiscovery/>";
    const Lock& lock = it->second;
    return "<D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
           "<D:lockscope><D:exclusive/></D:lockscope><D:depth>" +
           std::string(lock.deep ? "infinity" : "0") + "</D:depth>" +
           (lock.owner.empty() ? "" : "<D:owner>" + escapeXml(lock.owner) + "</D:owner>") +
           "<D:timeout>Second-" + std::to_string(lock.seconds) +
           "</D:timeout><D:locktoken><D:href>" + lock.token +
           "</D:href></D:locktoken></D:activelock></D:lockdiscovery>";
}

// Takes `lockMutex` itself, and a `std::mutex` cannot be taken twice by one thread: code that
// already holds it, as LOCK does, calls `lockDiscoveryHeld`.
std::string lockDiscovery(const std::string& path) {
    std::lock_guard<std::mutex> guard(lockMutex);
    dropExpiredLocks();
    return lockDiscoveryHeld(path);
}

// One <D:response> with every property this server keeps.
std::string propResponse(const std::string& path, const std::string& relative,
                         const struct stat& st) {
    bool folder = S_ISDIR(st.st_mode);
    // The documents folder gets an empty display name rather than its name on disk.
    std::string name = relative.empty() ? "" : fs::path(relative).filename().string();
    std::string r = "<D:response><D:href>" + escapeXml(encodedHref(relative, folder)) +
                    "</D:href><D:propstat><D:prop>";
    r += folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    r += "<D:displayname>" + escapeXml(name) + "</D:displayname>";
    r += "<D:getlastmodified>" + httpDate(st.st_mtime) + "</D:getlastmodified>";
    r += "<D:creationdate>" + isoDate(st.st_ctime) + "</D:creationdate>";
    if (!folder) {
        r += "<D:getcontentlength>" + std::to_string(st.st_size) + "</D:getcontentlength>";
        r += "<D:getcontenttype>" + escapeXml(mimeType(path)) + "</D:getcontenttype>";
        r += "<D:getetag>" + escapeXml(entityTag(st)) + "</D:getetag>";
    }
    r += "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock>";
    // Takes and releases the mutex for this one entry, so `propResponse` must not be called with
    // it held.
    r += lockDiscovery(path);
    r += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    return r;
}

constexpr const char* xmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr const char* xmlType = "application/xml; charset=utf-8";

std::string header(mg_connection* conn, const char* name) {
    const char* value = mg_get_header(conn, name);
    return value ? value : "";
}

std::optional<std::string> readBody(mg_connection* conn, size_t limit) {
    std::string body;
    char buffer[8192];
    int n;
    while ((n = mg_read(conn, buffer, sizeof buffer)) > 0) {
        body.append(buffer, static_cast<size_t>(n));
        // Checked after appending, so the text can pass the limit by at most one buffer before it
        // is given up. The rest of the body stays unread for `endUnreadBody` to deal with.
        if (body.size() > limit)
            return std::nullopt;
    }
    return body;
}

// Before a reply that leaves the request's body unused: a short rest of it is read and
// dropped, so that the connection can carry the next request; after a longer one it cannot,
// and the reply says so. Returns the header to add.
std::string endUnreadBody(mg_connection* conn) {
    char buffer[8192];
    size_t dropped = 0;
    int n;
    // Two ends are possible: `mg_read` has no more, with less than 1 MiB dropped, or the limit is
    // reached, and then the connection is given up even if the body ended right there.
    while (dropped < (1 << 20) && (n = mg_read(conn, buffer, sizeof buffer)) > 0)
        dropped += static_cast<size_t>(n);
    if (dropped < (1 << 20))
        return {};
    mg_disable_connection_keep_alive(conn);
    return "Connection: close\r\n";
}

int refuse(mg_connection* conn, int status, const std::string& reason) {
    klog("WebDAV: %d %@", status, reason);
    // Must come before the reply, whose headers carry what it returns.
    std::string close = endUnreadBody(conn);
    return sendReply(conn, status, reason + "\n", "text/plain; charset=utf-8", close);
}

// A refusal before a body that is not to be read any further (a client waiting to be told
// to continue is not told): the connection ends with the reply.
int refuseBody(mg_connection* conn, int status, const std::string& reason) {
    klog("WebDAV: %d %@", status, reason);
    mg_disable_connection_keep_alive(conn);
    return sendReply(conn, status, reason + "\n", "text/plain; charset=utf-8",
                     "Connection: close\r\n");
}

// It must not take `lockMutex`: LOCK calls it with the mutex held.
int locked(mg_connection* conn, const std::string& relative) {
    std::string body =
        std::string(xmlHead) + "<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted><D:href>" +
        escapeXml(encodedHref(relative, false)) + "</D:href></D:lock-token-submitted></D:error>";
    std::string close = endUnreadBody(conn);
    return sendReply(conn, 423, body, xmlType, close);
}

// Copies a file or a folder tree; links are copied as links.
bool copyTree(const fs::path& from, const fs::path& to, bool deep, std::error_code& ec) {
    // Looks at the link itself. Following it would copy what it leads to, and a link to a folder
    // above would make the recursion endless.
    auto status = fs::symlink_status(from, ec);
    if (ec)
        return false;
    if (fs::is_directory(status)) {
        // `create_directory` returns false without an error when the folder is already there, so
        // `ec` decides.
        if (!fs::create_directory(to, ec) && ec)
            return false;
        if (!deep)
            return true;
        // One `ec` serves the whole recursion: the first failure stops the walk and reaches the
        // caller.
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
            if (!copyTree(it->path(), to / it->path().filename(), true, ec))
                return false;
        }
        return !ec;
    }
    fs::copy(from, to, fs::copy_options::copy_symlinks, ec);
    return !ec;
}

} // namespace

// `folder` is the absolute path to read, `visible` the path shown for it, empty for the documents
// folder. The links are relative, so the page has to be served at an address that ends in "/".
int MyHTTPConnection::sendFolderPage(mg_connection* conn, const std::string& folder,
                                     const std::string& visible) {
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // `is_directory` follows links, so a link to a folder is shown as one. Should it fail,
        // `increment` sets `ec` anew before the loop looks at it, and the listing goes on.
        if (listedEntry(documentsDir_, folder, name))
            entries.emplace_back(name, fs::is_directory(it->path(), ec));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // Folders come first; within a kind the order is by bytes, so "Z" stands before "a".
        return a.second != b.second ? a.second : a.first < b.first;
    });
    std::string title = text::escapeHtml(visible.empty() ? "/" : visible + "/");
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head><body><h1>" + title + "</h1>\n<ul>\n";
    if (!visible.empty())
        page += "<li><a href=\"../\">../</a></li>\n";
    for (const auto& [name, isFolder] : entries) {
        // Two encodings for two readers: percent encoding for the address, then HTML escaping for
        // the attribute around it.
        std::string href = text::percentEncode(name) + (isFolder ? "/" : "");
        page += "<li><a href=\"" + text::escapeHtml(href) + "\">" + text::escapeHtml(name) +
                (isFolder ? "/" : "") + "</a></li>\n";
    }
    page += "</ul></body></html>\n";
    return sendReply(conn, 200, page, "text/html; charset=utf-8");
}

// Serves one request, with a branch for each method or pair of methods. GET, HEAD and PROPFIND
// find their file through `confinedPath`, the methods that act on an entry itself through
// `confinedEntry`; an empty result from either must be answered before it is used. Where a branch
// changes an entry, its locks are checked before the change, so keep that order when adding a
// method.
int MyHTTPConnection::webDav(mg_connection* conn, const std::string& method,
                             const std::string& path) {
    auto relative = davRelative(path);
    if (!relative)
        return refuse(conn, 404, "There is nothing of that name.");
    const std::string root = standardizedRoot(documentsDir_);
    const std::string joined = root + *relative;
    const std::string ifHeader = header(conn, "If");

    if (method == "OPTIONS") {
        // Answered without looking at the disk, so a client can ask about a name that does not
        // exist. "1, 2" promises locking as well, and the Allow list has to be kept in step with
        // the branches below.
        return sendReply(conn, 200, "", "text/plain; charset=utf-8",
                         "DAV: 1, 2\r\nMS-Author-Via: DAV\r\nAllow: OPTIONS, GET, HEAD, PUT, "
                         "DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK\r\n");
    }
    if (method == "GET" || method == "HEAD") {
        auto resolved = confinedPath(root, joined);
        std::error_code ec;
        // The documents folder is not an entry of any listing, so the check is skipped for it. An
        // entry that listings hide gets the same answer as a missing one.
        if (!resolved || (!relative->empty() &&
                          !listedEntry(documentsDir_, fs::path(joined).parent_path().string(),
                                       fs::path(joined).filename().string())))
            return refuse(conn, 404, "There is nothing of that name.");
        if (fs::is_directory(*resolved, ec)) {
            // A folder's address without its final "/" would resolve its links one level up.
            if (!path.empty() && path.back() != '/')
                return sendReply(conn, 301, "", "text/plain; charset=utf-8",
                                 "Location: " + encodedHref(*relative, true) + "\r\n");
            return sendFolderPage(conn, *resolved, *relative);
        }
        if (!fs::is_regular_file(*resolved, ec))
            return refuse(conn, 404, "There is nothing of that name.");
        sendFile(conn, *resolved, fs::path(*resolved).filename().string(), true);
        return 200;
    }
    if (method == "PROPFIND") {
        auto body = readBody(conn, maxXmlBody);
        BodyXml xml;
        // The body is checked for being well-formed and then not consulted: whichever properties
        // it asks for, the reply gives the full set of `propResponse`.
        if (!body || !parseBody(*body, xml))
            return refuse(conn, 400, "The request's XML cannot be read.");
        // A missing Depth means "infinity" in WebDAV; here it arrives as "" and is refused like
        // it.
        std::string depth = header(conn, "Depth");
        if (depth != "0" && depth != "1") {
            // A whole tree in one answer could be made to take any time and memory.
            return sendReply(conn, 403,
                             std::string(xmlHead) +
                                 "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>",
                             xmlType);
        }
        auto resolved = confinedPath(root, joined);
        struct stat st {};
        // `stat` follows links, so size and date are those of the file a link leads to.
        if (!resolved || ::stat(resolved->c_str(), &st) != 0 ||
            (!relative->empty() &&
             !listedEntry(documentsDir_, fs::path(joined).parent_path().string(),
                          fs::path(joined).filename().string())))
            return refuse(conn, 404, "There is nothing of that name.");
        std::string reply = std::string(xmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n";
        reply += propResponse(*resolved, *relative, st);
        if (depth == "1" && S_ISDIR(st.st_mode)) {
            std::error_code ec;
            for (fs::directory_iterator it(*resolved, ec), end; !ec && it != end;
                 it.increment(ec)) {
                std::string name = it->path().filename().string();
                struct stat child {};
                // A child that vanished since the folder was read, or a link that leads nowhere,
                // is left out without failing the reply.
                if (!listedEntry(documentsDir_, *resolved, name) ||
                    ::stat(it->path().c_str(), &child) != 0)
                    continue;
                // For the documents folder `relative` is empty, so the child is "/a.mp3" and not
                // "//a.mp3".
                reply += propResponse(it->path().string(), *relative + "/" + name, child);
            }
        }
        reply += "</D:multistatus>\n";
        return sendReply(conn, 207, reply, xmlType);
    }
    if (method == "PROPPATCH") {
        auto body = readBody(conn, maxXmlBody);
        BodyXml xml;
        if (!body || !parseBody(*body, xml))
            return refuse(conn, 400, "The request's XML cannot be read.");
        auto entry = confinedEntry(root, joined);
        if (!entry || !fs::exists(fs::symlink_status(*entry)))
            return refuse(conn, 404, "There is nothing of that name.");
        // `below` is false, as in MKCOL and PUT: the request concerns this one entry, so locks on
        // things inside it do not matter.
        if (blockingLock(*entry, ifHeader, false))
            return locked(conn, *relative);
        // No property of its own is kept: each is refused, and said so.
        std::string reply = std::string(xmlHead) +
                            "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                            escapeXml(encodedHref(*relative, fs::is_directory(*entry))) +
                            "</D:href><D:propstat><D:prop>";
        for (const auto& [ns, local] : xml.properties)
            reply += "<P:" + escapeXml(local) + " xmlns:P=\"" + escapeXml(ns) + "\"/>";
        reply += "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat></D:response>"
                 "</D:multistatus>\n";
        return sendReply(conn, 207, reply, xmlType);
    }
    if (method == "MKCOL") {
        auto body = readBody(conn, maxXmlBody);
        if (!body || !body->empty())
            return refuse(conn, 415, "A new folder takes no body.");
        // An empty `relative` is the documents folder, which already exists, hence 405 for it and
        // 409 for other paths.
        auto entry = confinedEntry(root, joined);
        if (!entry)
            return refuse(conn, relative->empty() ? 405 : 409, "That folder cannot be made there.");
        std::string name = fs::path(*entry).filename().string();
        if (!usableEntryName(name))
            return refuse(conn, 403, "That name cannot be used for a folder.");
        std::error_code ec;
        // `symlink_status` makes a link that leads nowhere count as present too.
        if (fs::exists(fs::symlink_status(*entry, ec)))
            return refuse(conn, 405, "Something of that name is already there.");
        // `pageFolder` wants a path below the documents folder, so the root is cut off: with root
        // "/d", "/d/Music/New" has the parent "/d/Music" and gives "/Music".
        if (!pageFolder(documentsDir_, fs::path(*entry).parent_path().string().substr(root.size())))
            return refuse(conn, 409, "The folder it would go in is not there.");
        if (blockingLock(*entry, ifHeader, false))
            return locked(conn, *relative);
        if (!fs::create_directory(*entry, ec))
            return refuse(conn, 500, "The folder cannot be made: " + ec.message() + ".");
        klog("WebDAV made folder %@", *relative);
        return sendReply(conn, 201, "", "text/plain; charset=utf-8");
    }
    if (method == "PUT") {
        auto entry = confinedEntry(root, joined);
        if (!entry)
            return refuse(conn, 409, "A file cannot be stored there.");
        std::string folder = fs::path(*entry).parent_path().string();
        std::string name = fs::path(*entry).filename().string();
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            return refuse(conn, 409, "The folder it would go in is not there.");
        // Less strict than `usableEntryName`: a name that listings hide can be stored. NAME_MAX
        // counts bytes, not letters.
        if (holdsControlCharacter(name) || name.size() > NAME_MAX)
            return refuse(conn, 400, "That name cannot be used for a file.");
        if (fs::is_directory(fs::symlink_status(*entry, ec)))
            return refuse(conn, 405, "A folder of that name is there.");
        if (blockingLock(*entry, ifHeader, false))
            return locked(conn, *relative);
        const mg_request_info* info = mg_get_request_info(conn);
        struct statvfs vfs {};
        // A negative length means that none was given, and running out of space then shows in the
        // writes. Otherwise the whole new file has to fit beside the old one, which stays until
        // the rename: 1,000 free blocks of 4,096 bytes admit up to 4,096,000 bytes.
        if (info->content_length > 0 && ::statvfs(folder.c_str(), &vfs) == 0 &&
            static_cast<unsigned long long>(info->content_length) >
                static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize)
            return refuseBody(conn, 507,
                              "There is not enough space on the device for " + name + ".");
        // Has to be asked before the rename, after which the entry exists in either case; it
        // chooses between 204 and 201.
        bool existed = fs::exists(fs::symlink_status(*entry, ec));
        std::string temp;
        int fd = -1;
        // `O_EXCL` refuses a name that is taken, so a clash with another upload leads to a new
        // name and not to a shared file.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            temp = uploadTemporaryPath(folder);
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        }
        if (fd < 0)
            return refuse(conn, 500,
                          std::string("The file cannot be created: ") + std::strerror(errno) + ".");
        // Not before the temporary file is open: an upload that cannot begin leaves the old
        // version cached.
        releaseCachedVersion(*entry);
        std::vector<char> buffer(1 << 20);
        long long received = 0;
        int n;
        int error = 0;
        while ((n = mg_read(conn, buffer.data(), buffer.size())) > 0) {
            size_t done = 0;
            // `write` may take less than it was given: of 1,000 bytes it may store 600, and the
            // next round offers the other 400.
            while (done < static_cast<size_t>(n)) {
                ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n) - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    // A write of 0 bytes sets no `errno` and could repeat without end, so it is
                    // treated as a full disk.
                    error = w < 0 ? errno : ENOSPC;
                    break;
                }
                done += static_cast<size_t>(w);
            }
            if (error)
                break;
            received += n;
        }
        ::close(fd);
        // `n` is 0 at the end of the body and negative after a failed read. With a declared length
        // the count must match as well: 600 of 1,000 bytes is a cut-off upload. Without one, the
        // end of the body has to do.
        bool complete =
            !error && n == 0 && (info->content_length < 0 || received == info->content_length);
        // The target has not been replaced yet, so removing the temporary file undoes the upload.
        if (!complete) {
            ::unlink(temp.c_str());
            if (error) {
                bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
                // The reply goes first and the reading follows: closing a TCP connection with
                // unread data in it can reset it, and the client may then lose the reply.
                refuseBody(conn, full ? 507 : 500,
                           full ? "There is not enough space on the device for " + name + "."
                                : std::string("The file cannot be written: ") +
                                      std::strerror(error) + ".");
                discardRestOfBody(conn, 2);
                return full ? 507 : 500;
            }
            return refuseBody(conn, 400, "The file was cut off; nothing was stored.");
        }
        // Both names are in one folder, so the rename is atomic: a reader finds the old file or
        // the complete new one.
        if (int failed = renameOver(temp, *entry)) {
            ::unlink(temp.c_str());
            return refuse(conn, 500,
                          std::string("The file cannot be stored: ") + std::strerror(failed) + ".");
        }
        klog("WebDAV stored %@", *relative);
        return sendReply(conn, existed ? 204 : 201, "", "text/plain; charset=utf-8");
    }
    if (method == "DELETE") {
        auto entry = confinedEntry(root, joined);
        std::error_code ec;
        if (!entry || !fs::exists(fs::symlink_status(*entry, ec)) ||
            !listedEntry(documentsDir_, fs::path(*entry).parent_path().string(),
                         fs::path(*entry).filename().string()))
            return refuse(conn, 404, "There is nothing of that name.");
        // `below` is true since the contents go as well: a lock on one file inside keeps the whole
        // folder.
        if (blockingLock(*entry, ifHeader, true))
            return locked(conn, *relative);
        // A link is removed itself, never what it leads to.
        fs::remove_all(*entry, ec);
        if (ec)
            return refuse(conn, 500, "It cannot be deleted: " + ec.message() + ".");
        // Not earlier, as an entry that could not be removed must keep its locks. Left in place
        // after a removal, they would block a new entry of the same name until they expire.
        dropLocks(*entry);
        klog("WebDAV deleted %@", *relative);
        return sendReply(conn, 204, "", "text/plain; charset=utf-8");
    }
    if (method == "COPY" || method == "MOVE") {
        bool move = method == "MOVE";
        auto source = confinedEntry(root, joined);
        std::error_code ec;
        if (!source || !fs::exists(fs::symlink_status(*source, ec)) ||
            !listedEntry(documentsDir_, fs::path(*source).parent_path().string(),
                         fs::path(*source).filename().string()))
            return refuse(conn, 404, "There is nothing of that name.");
        // The destination: this server's own address, under the route, decoded once.
        std::string destination = header(conn, "Destination");
        // The header may hold a full address or a path alone. After the scheme comes the host with
        // its port, up to the next slash: "box:8080/dav/b.mp3" splits into "box:8080" and
        // "/dav/b.mp3". Without a slash, `npos` as the length takes the rest.
        if (size_t scheme = destination.find("://"); scheme != std::string::npos) {
            size_t slash = destination.find('/', scheme + 3);
            std::string host = destination.substr(
                scheme + 3, slash == std::string::npos ? slash : slash - scheme - 3);
            // The port is part of the comparison, so another port on the same device counts as
            // another server.
            if (text::lower(host) != text::lower(header(conn, "Host")))
                return refuse(conn, 502, "The destination is on another server.");
            destination = slash == std::string::npos ? "/" : destination.substr(slash);
        }
        // Cut before decoding: an encoded "?" or "#" belongs to the name and must survive, a bare
        // one starts the query or fragment.
        destination = destination.substr(0, destination.find_first_of("?#"));
        std::string decoded = text::percentDecode(destination);
        // A NUL would end the path early in the system calls, which would then act on another name
        // than the one checked.
        if (decoded.find('\0') != std::string::npos)
            return refuse(conn, 400, "The destination cannot be used.");
        auto destRelative = davRelative(decoded);
        auto target = destRelative ? confinedEntry(root, root + *destRelative) : std::nullopt;
        // 502 when the destination is not under the route, 409 when it is but cannot be confined.
        if (!target)
            return refuse(conn, destRelative ? 409 : 502, "The destination cannot be used.");
        std::string targetName = fs::path(*target).filename().string();
        if (!usableEntryName(targetName))
            return refuse(conn, 403, "That name cannot be used.");
        if (!fs::is_directory(fs::path(*target).parent_path(), ec) ||
            !confinedPath(root, fs::path(*target).parent_path().string()))
            return refuse(conn, 409, "The folder it would go in is not there.");
        // Has to be caught before the target is removed below, which would remove the source with
        // it.
        if (*target == *source)
            return refuse(conn, 403, "The source and the destination are the same.");
        if (isUnder(*target, *source))
            return refuse(conn, 409, "A folder cannot go inside itself.");
        // COPY leaves its source as it is, so locks there matter to MOVE alone. The target is
        // checked with everything inside it, because it is replaced as a whole.
        if ((move && blockingLock(*source, ifHeader, true)) ||
            blockingLock(*target, ifHeader, true))
            return locked(conn, move ? *relative : *destRelative);
        bool exists = fs::exists(fs::symlink_status(*target, ec));
        // Without the header, replacing is allowed, the standard's default; "F" alone forbids it.
        if (exists && header(conn, "Overwrite") == "F")
            return refuse(conn, 412, "Something of that name is already there.");
        // A folder is replaced, not merged: `copyTree` would otherwise leave old files beside the
        // new ones.
        if (exists) {
            fs::remove_all(*target, ec);
            if (ec)
                return refuse(conn, 500,
                              "What was there cannot be replaced: " + ec.message() + ".");
        }
        // MOVE takes the whole tree whatever Depth says. For COPY, "0" makes the folder without
        // its contents, and anything else, a missing header included, copies it all.
        if (move) {
            fs::rename(*source, *target, ec);
            if (ec)
                return refuse(conn, 500, "It cannot be moved: " + ec.message() + ".");
            dropLocks(*source);
        } else if (!copyTree(*source, *target, header(conn, "Depth") != "0", ec)) {
            return refuse(conn, ec == std::errc::no_space_on_device ? 507 : 500,
                          "It cannot be copied: " + ec.message() + ".");
        }
        klog("WebDAV %@ %@ to %@", move ? "moved" : "copied", *relative, *destRelative);
        return sendReply(conn, exists ? 204 : 201, "", "text/plain; charset=utf-8");
    }
    if (method == "LOCK") {
        auto body = readBody(conn, maxXmlBody);
        BodyXml xml;
        if (!body || !parseBody(*body, xml))
            return refuse(conn, 400, "The request's XML cannot be read.");
        auto entry = confinedEntry(root, joined);
        if (!entry)
            return refuse(conn, 409, "That cannot be locked.");
        std::string timeout = header(conn, "Timeout");
        // One hour is both the default and the most that is granted: "Second-600" gives 600,
        // "Second-9000" 3,600, "Second-0" 1, and "Infinite", which has no "Second-", 3,600. The 7
        // added below is the length of "Second-".
        long seconds = 3600;
        if (size_t at = timeout.find("Second-"); at != std::string::npos)
            seconds = std::clamp(std::atol(timeout.c_str() + at + 7), 1L, 3600L);
        // Held until the reply, so that looking for a conflict and entering the lock are one step
        // and two clients cannot both win. Nothing below may take the mutex again: no
        // `blockingLock`, `lockDiscovery` or `dropLocks`.
        std::lock_guard<std::mutex> guard(lockMutex);
        dropExpiredLocks();
        if (body->empty()) {
            // A refresh: the request names its lock in If.
            auto it = locks.find(*entry);
            if (it == locks.end() ||
                ifHeader.find("<" + it->second.token + ">") == std::string::npos)
                return refuse(conn, 412, "No lock of this request is held there.");
            // The token stays the same and the time runs anew from now.
            it->second.seconds = seconds;
            it->second.expires = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        } else {
            if (xml.shared)
                return refuse(conn, 412, "Only exclusive locks are kept.");
            // `blockingLock` would not do: it takes the mutex, and it lets a token in `If` pass,
            // while a new exclusive lock may not overlap even a lock of the same client. Unless
            // Depth is 0, a new lock on "/d/Music" also conflicts with one on "/d/Music/a.mp3".
            for (const auto& [path, lock] : locks) {
                if (path == *entry || (lock.deep && isUnder(*entry, path)) ||
                    (header(conn, "Depth") != "0" && isUnder(path, *entry)))
                    return locked(conn, *relative);
            }
            std::error_code ec;
            bool created = false;
            if (!fs::exists(fs::symlink_status(*entry, ec))) {
                // Locking an unmapped name makes an empty file of it.
                if (!fs::is_directory(fs::path(*entry).parent_path(), ec) ||
                    holdsControlCharacter(fs::path(*entry).filename().string()))
                    return refuse(conn, 409, "The folder it would go in is not there.");
                // `O_EXCL` makes sure that the file is a new one: should something have appeared
                // under the name since the check, the open fails instead of touching it.
                int fd = ::open(entry->c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd < 0)
                    return refuse(conn, 409, "That cannot be locked.");
                ::close(fd);
                created = true;
            }
            Lock lock;
            lock.token = newLockToken();
            // A missing Depth means a deep lock, the standard's default.
            lock.deep = header(conn, "Depth") != "0";
            lock.owner = xml.owner;
            lock.seconds = seconds;
            lock.expires = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            locks[*entry] = lock;
            // Built after the lock is entered, since `lockDiscoveryHeld` reads it from the map.
            std::string reply = std::string(xmlHead) + "<D:prop xmlns:D=\"DAV:\">" +
                                lockDiscoveryHeld(*entry) + "</D:prop>";
            return sendReply(conn, created ? 201 : 200, reply, xmlType,
                             "Lock-Token: <" + lock.token + ">\r\n");
        }
        std::string reply = std::string(xmlHead) + "<D:prop xmlns:D=\"DAV:\">" +
                            lockDiscoveryHeld(*entry) + "</D:prop>";
        return sendReply(conn, 200, reply, xmlType);
    }
    if (method == "UNLOCK") {
        auto entry = confinedEntry(root, joined);
        std::string token = header(conn, "Lock-Token");
        std::lock_guard<std::mutex> guard(lockMutex);
        // A path that cannot be confined is treated like one without a lock.
        auto it = entry ? locks.find(*entry) : locks.end();
        // The whole header must equal the token in its brackets, so other text around it fails.
        if (it == locks.end() || token != "<" + it->second.token + ">")
            return refuse(conn, 409, "No such lock is held there.");
        locks.erase(it);
        return sendReply(conn, 204, "", "text/plain; charset=utf-8");
    }
    return refuse(conn, 405, "That method is not served here.");
}

} // namespace kestrel
