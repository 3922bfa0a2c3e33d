#include "transfer/MyHTTPConnection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "transfer/ConfinedPath.h"
#include "transfer/ContentType.h"
#include "transfer/FolderZip.h"
#include "transfer/HTTPServer.h"
#include "transfer/HttpReplies.h"
#include "transfer/PageActions.h"
#include "transfer/ProcessSockets.h"
#include "transfer/ReplacedFile.h"

namespace fs = std::filesystem;
using platform::klog;

namespace kestrel {

namespace {

// Part headers are a few short lines; anything far beyond that is not an upload form.
constexpr size_t maxHeaderLine = 16 * 1024;
constexpr size_t maxHeaderLines = 64;
constexpr size_t bodyChunk = 1 << 20;

namespace text = platform::text;
using platform::text::endsWith;
using platform::text::lower;

// The largest position p in [lowest, from] where `marker` stands in the file, or −1.
long long findBackward(int fd, const std::string& marker, long long from, long long lowest) {
    const long long m = static_cast<long long>(marker.size());
    std::vector<char> window;
    while (from >= lowest) {
        long long windowEnd = from + m;
        long long windowStart = std::max(lowest, windowEnd - (256 * 1024));
        window.resize(static_cast<size_t>(windowEnd - windowStart));
        ssize_t n = ::pread(fd, window.data(), window.size(), windowStart);
        if (n < 0) {
            return -1;
        }
        for (long long p = from; p >= windowStart; --p) {
            long long at = p - windowStart;
            if (at + m <= n && std::memcmp(window.data() + at, marker.data(), marker.size()) == 0) {
                return p;
            }
        }
        from = windowStart - 1;
    }
    return -1;
}

} // namespace

MyHTTPConnection::MyHTTPConnection(std::string documentsDir, std::string webRoot,
                                   ActiveTransfers* transfers)
    : documentsDir_(std::move(documentsDir)), webRoot_(std::move(webRoot)),
      uploadFolder_(documentsDir_), transfers_(transfers) {}

MyHTTPConnection::~MyHTTPConnection() {
    closeUploadFile(false);
}

std::string MyHTTPConnection::uploadFileName(const std::string& line) {
    size_t at = line.rfind("; filename=");
    if (at == std::string::npos) {
        return {};
    }
    std::string name = line.substr(at + std::strlen("; filename="));
    size_t open = name.find('"');
    if (open != std::string::npos) {
        size_t close = name.find('"', open + 1);
        name = name.substr(open + 1,
                           close == std::string::npos ? std::string::npos : close - open - 1);
    }
    // Browsers escape the quote and line ends of a name in the form ("quo%22te.mp4").
    for (const auto& [escape, c] : {std::pair{"%22", '"'}, {"%0D", '\r'}, {"%0A", '\n'}}) {
        for (size_t at; (at = name.find(escape)) != std::string::npos;)
            name.replace(at, 3, 1, c);
    }
    // A Windows path ("C:\Videos\clip.mp4", "\\server\share\clip.mp4") keeps its last
    // component; elsewhere a backslash is part of the name.
    bool windowsPath = (name.size() > 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
                        name[1] == ':' && name[2] == '\\') ||
                       name.rfind("\\\\", 0) == 0;
    if (size_t slash = name.rfind('\\'); windowsPath && slash != std::string::npos)
        name = name.substr(slash + 1);
    if (size_t slash = name.rfind('/'); slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name == "." || name == ".." || holdsControlCharacter(name)) {
        return {};
    }
    return name;
}

void MyHTTPConnection::prepareForBodyWithSize(long long) {
    closeUploadFile(false);
    multipartData.clear();
    dataStartIndex = 0;
    postHeaderOK = false;
    filename.clear();
    partialLine_.clear();
    written_ = 0;
    writeFailed_ = false;
    writeError_ = 0;
    failure_ = {};
}

void MyHTTPConnection::fail(int status, std::string reason) {
    if (!failure_) {
        klog("upload not stored: %@", reason);
        failure_ = {status, std::move(reason)};
    }
}

bool MyHTTPConnection::processBodyData(const char* data, size_t length) {
    if (postHeaderOK) {
        if (fileHandle_ >= 0 && !writeFailed_) {
            size_t done = 0;
            while (done < length) {
                ssize_t w = ::write(fileHandle_, data + done, length - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    writeError_ = w < 0 ? errno : ENOSPC;
                    klog("upload write failed: %@", std::strerror(writeError_));
                    writeFailed_ = true;
                    break;
                }
                done += static_cast<size_t>(w);
            }
            written_ += done;
        }
        return true;
    }
    dataStartIndex = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != '\n') {
            continue;
        }
        // A CR LF may straddle two chunks: the CR then ends the kept partial line.
        std::string line = partialLine_ + std::string(data + dataStartIndex, i - dataStartIndex);
        partialLine_.clear();
        dataStartIndex = i + 1;
        if (line.empty() || line.back() != '\r') {
            if (line.size() > maxHeaderLine)
                return false;
            partialLine_ = line + "\n";
            continue;
        }
        line.pop_back();
        if (line.empty()) {
            klog("else go do!");
            postHeaderOK = true;
            openUploadFile(data + dataStartIndex, length - dataStartIndex);
            return true;
        }
        multipartData.push_back(line);
        klog("multipart addObject");
        if (multipartData.size() > maxHeaderLines) {
            return false;
        }
    }
    partialLine_ += std::string(data + dataStartIndex, length - dataStartIndex);
    return partialLine_.size() <= maxHeaderLine;
}

void MyHTTPConnection::openUploadFile(const char* rest, size_t length) {
    const std::string& disposition = multipartData.size() >= 2 ? multipartData[1] : "";
    std::string name = uploadFileName(disposition);
    if (name.empty()) {
        // A file field left empty sends an empty name: nothing to store. A first part that
        // is no file at all (the form's fields in another order) cannot be stored either,
        // and the client is told.
        size_t at = disposition.rfind("; filename=");
        if (at == std::string::npos) {
            fail(400, "The upload holds no file where one was expected: the file must be "
                      "the form's first field.");
        } else if (disposition.substr(at + std::strlen("; filename=")) != "\"\"") {
            fail(400, "The file name cannot be used.");
        }
        return;
    }
    if (name.size() > NAME_MAX) {
        return fail(400, "The file name is too long: at most " + std::to_string(NAME_MAX) +
                             " bytes are allowed.");
    }
    filename = uploadFolder_ + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(filename, ec))) {
        return fail(409, "A folder named " + name + " is already there.");
    }
    // Written under a hidden name and renamed once the body has arrived whole, so that a
    // broken upload never shows up as a finished file.
    for (int attempt = 0; attempt < 8 && fileHandle_ < 0; ++attempt) {
        tempPath_ = uploadTemporaryPath(uploadFolder_);
        fileHandle_ = ::open(tempPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fileHandle_ < 0) {
        int error = errno;
        klog("upload cannot create %@: %@", filename, std::strerror(error));
        tempPath_.clear();
        return fail(500, std::string("The file cannot be created: ") + std::strerror(error) + ".");
    }
    releaseCachedVersion(filename);
    processBodyData(rest, length);
}

void MyHTTPConnection::closeUploadFile(bool keep) {
    if (fileHandle_ < 0) {
        return;
    }
    ::close(fileHandle_);
    fileHandle_ = -1;
    int error = keep ? renameOver(tempPath_, filename) : 0;
    if (keep && error == 0) {
        klog("NewFileUploaded");
    } else {
        if (keep) {
            klog("upload cannot be named %@: %@", filename, std::strerror(error));
            std::string name = std::filesystem::path(filename).filename().string();
            if (error == ENAMETOOLONG) {
                fail(400, "The file name is too long for this device.");
            } else if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
                fail(409, "A folder named " + name + " is already there.");
            } else {
                fail(500, "The file cannot be stored: " + std::string(std::strerror(error)) + ".");
            }
        }
        ::unlink(tempPath_.c_str());
    }
    tempPath_.clear();
}

void MyHTTPConnection::failWrite() {
    std::string name = fs::path(filename).filename().string();
    bool full = writeError_ == ENOSPC || writeError_ == EDQUOT || writeError_ == EFBIG;
    fail(full ? 507 : 500,
         full ? "There is not enough space on the device for " + name + "."
              : "The file cannot be written: " + std::string(std::strerror(writeError_)) + ".");
}

bool MyHTTPConnection::finishBody(bool complete) {
    size_t entries = multipartData.size() + (fileHandle_ >= 0 ? 1 : 0);
    if (entries < 2) {
        closeUploadFile(false);
        return false;
    }
    klog("multipart!");
    std::string name = uploadFileName(multipartData[1]);
    if (!name.empty() && fileHandle_ >= 0) {
        std::string marker = "\r\n" + multipartData[0];
        klog("data: %@", "fd " + std::to_string(fileHandle_));
        long long end = static_cast<long long>(written_);
        long long m = static_cast<long long>(marker.size());
        int cuts = 0;
        // Down to position 0: the marker after an empty file stands at its very start.
        if (end != m) {
            long long at = findBackward(fileHandle_, marker, end - m, 0);
            if (at >= 0) {
                cuts = 1;
                if (::ftruncate(fileHandle_, at) != 0)
                    writeFailed_ = true;
                long long second = at >= m ? findBackward(fileHandle_, marker, at - m, 0) : -1;
                if (second >= 0) {
                    cuts = 2;
                    if (::ftruncate(fileHandle_, second) != 0)
                        writeFailed_ = true;
                }
            }
        }
        // Without a closing marker the body was cut short, whatever its length said.
        if (writeFailed_) {
            failWrite();
        } else if (complete && cuts == 0) {
            fail(400, "The upload ended before its closing boundary; nothing was stored.");
        } else if (!complete) {
            fail(400, "The upload was cut off; nothing was stored.");
        }
        closeUploadFile(complete && cuts > 0 && !writeFailed_);
    } else {
        closeUploadFile(false);
    }
    for (size_t i = 1; i < multipartData.size(); ++i) {
        klog("%@", multipartData[i]);
    }
    multipartData.clear();
    postHeaderOK = false;
    return true;
}

std::string MyHTTPConnection::listVideosPage(const std::string& documentsDir,
                                             const std::string& token) {
    std::string page;
    page += "<html><head>";
    page += "<title>Files from </title>";
    page += "<style>html {background-color:#eeeeee} body { background-color:#FFFFFF; "
            "font-family:Tahoma,Arial,Helvetica,sans-serif; font-size:18x; margin-left:15%; "
            "margin-right:15%; border:3px groove #006600; padding:15px; } </style>";
    page += "</head><body>";
    page += "<h1>Files from </h1>";
    page += "<bq>The following files are hosted live from the iPhone's Docs folder.</bq>";
    page += "<p>";
    page += "<a href=\"..\">..</a><br />\n";
    std::error_code ec;
    for (fs::directory_iterator it(documentsDir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) {
            continue;
        }
        // Neither unfinished uploads nor links that lead out of the folder are shown.
        if (isUploadTemporary(it->path().filename().string()) ||
            !confinedPath(documentsDir, it->path().string())) {
            continue;
        }
        char date[64];
        struct tm tm {};
        localtime_r(&st.st_mtime, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &tm);
        std::string name = text::escapeHtml(it->path().filename().string());
        if (S_ISDIR(st.st_mode))
            name += "/";
        char size[64];
        std::snprintf(size, sizeof size, "%8.1f", static_cast<double>(st.st_size) / 1024.0);
        // Files link to their download, folders to their page of links.
        std::string href = "/vid/" +
                           text::escapeHtml(text::percentEncode(it->path().filename().string())) +
                           (S_ISDIR(st.st_mode) ? "/" : "");
        page +=
            "<a href=\"" + href + "\">" + name + "</a>\t\t(" + size + " Kb, " + date + ")<br />\n";
    }
    page += "</p>";
    // The form posts back to this page, with the token that lets it store the file.
    page += "<form action=\"" + (token.empty() ? std::string() : "?token=" + token) +
            "\" method=\"post\" enctype=\"multipart/form-data\" name=\"form1\" id=\"form1\">";
    page += "<label>upload file";
    page += "<input type=\"file\" name=\"file\" id=\"file\" />";
    page += "</label>";
    page += "<label>";
    page += "<input type=\"submit\" name=\"button\" id=\"button\" value=\"Submit\" />";
    page += "</label>";
    page += "</form>";
    page += "</body></html>";
    return page;
}

std::string MyHTTPConnection::listVideosJson(const std::string& documentsDir) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::error_code ec;
    for (fs::directory_iterator it(documentsDir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) {
            continue;
        }
        std::string name = it->path().filename().string();
        klog("fileDict: %@", "{size = " + std::to_string(st.st_size) + "; type = " +
                                 (S_ISDIR(st.st_mode) ? "directory" : "regular") + "}");
        if (S_ISDIR(st.st_mode) || endsWith(name, ".aud") || endsWith(lower(name), ".mkv.mp4") ||
            isUploadTemporary(name) || !confinedPath(documentsDir, it->path().string())) {
            continue;
        }
        list.push_back({{"name", name}, {"size", static_cast<std::uint64_t>(st.st_size)}});
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The one byte range a Range header asks for, as [first, last] within a file of `size`
// bytes. Only "bytes=a-b", "bytes=a-" and "bytes=-n" are understood; a list of several
// ranges, like anything else, means the whole file. `unsatisfiable` is set when the range
// lies past the end.
std::optional<std::pair<long long, long long>> byteRange(const char* header, long long size,
                                                         bool& unsatisfiable) {
    unsatisfiable = false;
    if (!header || std::strncmp(header, "bytes=", 6) != 0)
        return std::nullopt;
    std::string spec(header + 6);
    // Several ranges would need a multipart reply; the whole file serves them all.
    if (spec.find(',') != std::string::npos)
        return std::nullopt;
    size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    auto number = [](const std::string& text, long long& out) {
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoll(text);
        return true;
    };
    long long first = 0, last = size - 1;
    std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
    if (from.empty()) {
        long long suffix = 0;
        if (!number(to, suffix))
            return std::nullopt;
        first = std::max(0LL, size - suffix);
    } else {
        if (!number(from, first))
            return std::nullopt;
        if (!to.empty() && (!number(to, last) || last < first))
            return std::nullopt;
        last = std::min(last, size - 1);
    }
    if (first >= size || (from.empty() && size == 0)) {
        unsatisfiable = true;
        return std::nullopt;
    }
    return std::pair{first, last};
}

} // namespace

// An HTTP date (RFC 9110's IMF-fixdate) of a file's modification time.
std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// The validator of one version of a file: its size and modification time.
std::string entityTag(const struct stat& st) {
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return text;
}

namespace {

// Whether an If-Range value names this version: the same strong entity tag, or the same
// modification date. A weak tag never matches.
bool sameVersion(std::string value, const std::string& etag, const std::string& lastModified) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.erase(0, 1);
    if (!value.empty() && value[0] == '"')
        return value == etag;
    if (value.rfind("W/", 0) == 0)
        return false;
    return value == lastModified;
}

} // namespace

// Media types by file name extension: the system's table (/etc/mime.types), with the
// meanings a media library gives to extensions that table spends elsewhere (".ts" is a
// translation file there), and civetweb's own table when the system has none.
std::string mimeType(const std::string& path) {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> types;
        std::ifstream in("/etc/mime.types");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream words(line);
            std::string type, extension;
            words >> type;
            while (words >> extension)
                types.emplace(lower(extension), type);
        }
        for (const auto& [extension, type] :
             std::initializer_list<std::pair<const char*, const char*>>{{"ts", "video/mp2t"},
                                                                        {"m2ts", "video/mp2t"},
                                                                        {"mts", "video/mp2t"},
                                                                        {"3gp", "video/3gpp"},
                                                                        {"3g2", "video/3gpp2"},
                                                                        {"opus", "audio/ogg"},
                                                                        {"mkv", "video/x-matroska"},
                                                                        {"m4a", "audio/mp4"},
                                                                        {"wmv", "video/x-ms-wmv"},
                                                                        {"jpg", "image/jpeg"},
                                                                        {"m4v", "video/mp4"},
                                                                        {"mp4", "video/mp4"}}) {
            types[extension] = type;
        }
        return types;
    }();
    std::string name = fs::path(path).filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        auto it = table.find(lower(name.substr(dot + 1)));
        if (it != table.end())
            return it->second;
        std::string builtin = mg_get_builtin_mime_type(path.c_str());
        // civetweb answers text/plain for every extension it does not know.
        if (builtin != "text/plain" || lower(name.substr(dot + 1)) == "txt")
            return builtin;
    }
    // No extension, or one no table knows: the content says what the file is.
    return contentType(path);
}

// Headers that keep a library file from acting as a page of this server: the browser may
// not guess another type, a document runs sandboxed (no script, an origin of its own), and
// the types a browser would run as a document are saved instead of shown.
std::string libraryFileHeaders(const std::string& type, const std::string& name) {
    std::string headers = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
    std::string base = lower(type.substr(0, type.find(';')));
    bool active = base.find("html") != std::string::npos || base.find("xml") != std::string::npos ||
                  base.find("svg") != std::string::npos;
    if (active)
        headers += "Content-Disposition: " + attachmentDisposition(name) + "\r\n";
    return headers;
}

namespace {

// Bodies at least this long go out with sendfile when the connection's socket can be found;
// below it, finding the socket costs more than the copy it saves.
constexpr long long sendfileFrom = 256 * 1024;
// One sendfile call asks for at most this much: the socket takes no more than its buffer
// holds anyway, and larger requests measured no faster.
constexpr long long sendfileChunk = 2 << 20;

// civetweb does not hand out a connection's socket, and its own file sender drops to 8 KiB
// reads and writes as soon as the socket's buffer fills. The socket is found instead among
// the process's descriptors: the one TCP socket whose local port is the request's server
// port and whose peer is the request's client. A connection is exactly one such socket; two
// (the same client port reaching two local addresses) or none (TLS, an address written
// another way) answer −1 and the caller copies through civetweb. civetweb writes mg_write's
// bytes straight to the socket, so a body sent here follows the headers in order.
int connectionSocket(const mg_request_info* info) {
    if (!info || info->is_ssl)
        return -1;
    int found = -1, matches = 0;
    for (const auto& socket : serverSockets(info->server_port)) {
        if (socket.peerPort == info->remote_port && socket.peerAddress == info->remote_addr) {
            found = socket.fd;
            ++matches;
        }
    }
    return matches == 1 ? found : -1;
}

// Sends [offset, offset + length) of the file to the socket, waiting for room as civetweb
// does for its own writes (its sockets do not block). False when the client went away,
// stalled past the timeout, or the file shrank.
bool sendFileToSocket(int socket, int fd, long long offset, long long length, int timeoutMs) {
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
        size_t ask = static_cast<size_t>(std::min<long long>(length, sendfileChunk));
        ssize_t n = ::sendfile(socket, fd, &at, ask);
        if (n > 0) {
            length -= n;
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd writable{socket, POLLOUT, 0};
        int ready;
        while ((ready = ::poll(&writable, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (ready <= 0 || (writable.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

// The body through civetweb: read in large chunks, each written with one mg_write.
bool copyFileToConnection(mg_connection* conn, int fd, long long offset, long long length,
                          const std::string& path, const ActiveTransfers* transfers) {
    std::vector<char> buffer(static_cast<size_t>(std::min<long long>(length, bodyChunk)));
    while (length > 0) {
        if (transfers && transfers->stopping())
            return false;
        ssize_t n = ::pread(fd, buffer.data(),
                            static_cast<size_t>(std::min<long long>(length, bodyChunk)), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            klog("cannot read %@: %@", path, n < 0 ? std::strerror(errno) : "file shrank");
            return false;
        }
        if (mg_write(conn, buffer.data(), static_cast<size_t>(n)) != n)
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

int requestTimeoutMs(mg_connection* conn) {
    const char* option = mg_get_option(mg_get_context(conn), "request_timeout_ms");
    int ms = option ? std::atoi(option) : 0;
    return ms > 0 ? ms : 30000;
}

} // namespace

// Files are sent here rather than by civetweb's static file handler: that one falls back
// to 8 KiB reads and writes as soon as the socket's buffer fills, which halves download
// speed. Here the file goes out with sendfile, or in large chunks, with the same headers
// and byte ranges.
void MyHTTPConnection::sendFile(mg_connection* conn, const std::string& path,
                                const std::string& downloadName, bool libraryFile) {
    std::string lowerPath = lower(path);
    std::string contentType = mimeType(path);
    std::string extraHeader;
    if (libraryFile) {
        extraHeader = libraryFileHeaders(contentType, fs::path(path).filename().string());
    }
    if (endsWith(lowerPath, ".zip") && !downloadName.empty()) {
        // Saved under its own name, not the route's.
        extraHeader += "Content-Disposition: " + attachmentDisposition(downloadName) + "\r\n";
    }

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        mg_send_http_error(conn, 404, "%s", "Not Found");
        return;
    }
    const long long size = st.st_size;
    const std::string etag = entityTag(st);
    const std::string lastModified = httpDate(st.st_mtime);
    bool unsatisfiable = false;
    // A range of another version of the file would corrupt the copy it is meant to
    // complete: when If-Range names a version that is not this one, the whole file goes.
    const char* ifRange = mg_get_header(conn, "If-Range");
    const char* rangeHeader = !ifRange || sameVersion(ifRange, etag, lastModified)
                                  ? mg_get_header(conn, "Range")
                                  : nullptr;
    auto range = byteRange(rangeHeader, size, unsatisfiable);
    if (unsatisfiable) {
        ::close(fd);
        mg_printf(conn,
                  "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
                  "Content-Length: 0\r\n\r\n",
                  size);
        return;
    }
    long long first = range ? range->first : 0;
    long long length = range ? range->second - range->first + 1 : size;
    std::string head = range ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Accept-Ranges: bytes\r\n";
    head += dateHeader();
    head += "Last-Modified: " + lastModified + "\r\n";
    head += "ETag: " + etag + "\r\n";
    if (range) {
        head += "Content-Range: bytes " + std::to_string(range->first) + "-" +
                std::to_string(range->second) + "/" + std::to_string(size) + "\r\n";
    }
    head += extraHeader + "\r\n";
    const mg_request_info* info = mg_get_request_info(conn);
    if (mg_write(conn, head.data(), head.size()) != static_cast<int>(head.size()) ||
        std::strcmp(info->request_method, "HEAD") == 0) {
        ::close(fd);
        return;
    }
    int socket = length >= sendfileFrom ? connectionSocket(info) : -1;
    bool sent = false;
    if (socket >= 0) {
        // Registered while it is sent on, so that stopping the server can cut it off.
        if (!transfers_ || transfers_->begin(socket)) {
            sent = sendFileToSocket(socket, fd, first, length, requestTimeoutMs(conn));
            if (transfers_)
                transfers_->end(socket);
        }
    } else {
        sent = copyFileToConnection(conn, fd, first, length, path, transfers_);
    }
    if (!sent) {
        // The announced length was not delivered: the connection cannot carry another reply.
        mg_disable_connection_keep_alive(conn);
    }
    ::close(fd);
}

int MyHTTPConnection::sendFromWebRoot(mg_connection* conn, const std::string& path) {
    std::string local = path.substr(0, path.find('?'));
    auto resolved = confinedPath(webRoot_, webRoot_ + "/" + local);
    std::error_code ec;
    if (resolved && fs::is_directory(*resolved, ec)) {
        std::optional<std::string> index;
        for (const char* candidate : {"/index.html", "/index.htm"}) {
            if (!index)
                index = confinedPath(webRoot_, *resolved + candidate);
            if (index && !fs::is_regular_file(*index, ec))
                index.reset();
        }
        resolved = index;
    }
    if (!resolved || !fs::is_regular_file(*resolved, ec)) {
        klog("not serving %@: not found in the web root", path);
        mg_send_http_error(conn, 404, "%s", "Not Found");
        return 404;
    }
    sendFile(conn, *resolved, "");
    return 200;
}

namespace {

// The request's path without its query, as civetweb decoded it.
std::string localPath(const mg_request_info* info) {
    return info->local_uri_raw ? info->local_uri_raw : "/";
}

// A variable of url-encoded text (a query or a form body), decoded; empty when absent.
std::string formVariable(const std::string& data, const char* name) {
    std::vector<char> value(data.size() + 1);
    int n = mg_get_var(data.c_str(), data.size(), name, value.data(), value.size());
    return n > 0 ? std::string(value.data(), static_cast<size_t>(n)) : std::string();
}

std::string queryVariable(const mg_request_info* info, const char* name) {
    return formVariable(info->query_string ? info->query_string : "", name);
}

// Two Content-Length values that differ, or a length beside a chunked body: the body's end
// is ambiguous, and a proxy in between may read it otherwise than we do.
bool conflictingLength(const mg_request_info* info) {
    std::set<std::string> lengths;
    bool transferEncoding = false;
    for (int i = 0; i < info->num_headers; ++i) {
        const auto& header = info->http_headers[i];
        if (!header.name || !header.value)
            continue;
        if (strcasecmp(header.name, "Transfer-Encoding") == 0)
            transferEncoding = true;
        if (strcasecmp(header.name, "Content-Length") != 0)
            continue;
        std::stringstream values(header.value);
        for (std::string value; std::getline(values, value, ',');) {
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            lengths.insert(value);
        }
    }
    return lengths.size() > 1 || (!lengths.empty() && transferEncoding);
}

// The body of a page action: a short url-encoded form. Empty when it is longer than any
// such form.
std::optional<std::string> readForm(mg_connection* conn) {
    constexpr size_t maxForm = 64 * 1024;
    std::string body;
    char buffer[8192];
    int n;
    while ((n = mg_read(conn, buffer, sizeof buffer)) > 0) {
        body.append(buffer, static_cast<size_t>(n));
        if (body.size() > maxForm)
            return std::nullopt;
    }
    return body;
}

} // namespace

double MyHTTPConnection::failedLoginDelaySeconds = 1;

bool MyHTTPConnection::authorized(mg_connection* conn, const std::optional<FtpLogin>& login) {
    if (!login)
        return true;
    const char* header = mg_get_header(conn, "Authorization");
    if (header && strncasecmp(header, "Basic ", 6) == 0) {
        auto account = platform::base64Decode(header + 6);
        size_t colon = account ? account->find(':') : std::string::npos;
        const std::string address =
            clientAddress_.empty() ? mg_get_request_info(conn)->remote_addr : clientAddress_;
        if (colon != std::string::npos && account->substr(0, colon) == login->user &&
            sameSecret(account->substr(colon + 1), login->password)) {
            if (throttle_)
                throttle_->succeeded(address);
            return true;
        }
        // Guessing is slowed down, per address whatever the connection; a host's
        // connections are limited by the server.
        double wait = throttle_ ? throttle_->failed(address, failedLoginDelaySeconds)
                                : failedLoginDelaySeconds;
        klog("HTTP: a request gave the wrong user or password; answered in %.1f s", wait);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    // The body of a refused request is not read: the connection cannot carry another one.
    if (mg_get_request_info(conn)->content_length != 0)
        mg_disable_connection_keep_alive(conn);
    sendReply(conn, 401, "This page needs the user and password the app shows.\n",
              "text/plain; charset=utf-8",
              "WWW-Authenticate: Basic realm=\"Kestrel Wi-Fi transfer\", charset=\"UTF-8\"\r\n");
    return false;
}

namespace {

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it has none.
std::string originOf(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    size_t end = url.find_first_of("/?#", scheme + 3);
    return lower(url.substr(0, end));
}

} // namespace

bool MyHTTPConnection::fromThePage(mg_connection* conn) {
    const char* host = mg_get_header(conn, "Host");
    const char* origin = mg_get_header(conn, "Origin");
    const char* referer = mg_get_header(conn, "Referer");
    std::string own = host ? "http://" + lower(host) : std::string();
    // A sandboxed document sends the origin "null", which names no host.
    std::string claimed = origin ? lower(origin) : referer ? originOf(referer) : std::string();
    const char* header = mg_get_header(conn, "X-Kestrel-Token");
    std::string token =
        header ? std::string(header) : queryVariable(mg_get_request_info(conn), "token");
    if (host && !claimed.empty() && claimed == own && sameSecret(token, pageToken_))
        return true;
    klog("HTTP: refused a request that did not come from the transfer page (origin %@, "
         "sent to %@)",
         claimed.empty() ? std::string("none") : claimed, own.empty() ? "no host" : own);
    if (mg_get_request_info(conn)->content_length != 0)
        mg_disable_connection_keep_alive(conn);
    sendError(conn, 403, "Only the transfer page itself may change files.");
    return false;
}

int MyHTTPConnection::handleRequest(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    std::string method = info->request_method ? info->request_method : "";
    // civetweb has decoded the percent-escapes of the path already; the routes take it as it
    // is, for a second decoding would turn a name's own "%41" into "A".
    std::string path = localPath(info);
    if (info->query_string) {
        path += "?" + std::string(info->query_string);
    }
    if (conflictingLength(info)) {
        klog("HTTP: refused a request whose length is given in conflicting ways");
        mg_disable_connection_keep_alive(conn);
        return sendError(conn, 400, "The request gives its length in conflicting ways.");
    }
    std::string local = localPath(info);
    if (local == "/dav" || local.rfind("/dav/", 0) == 0) {
        // COPY and MOVE arrive renamed by the relay in front (civetweb refuses them).
        if (const char* carried = mg_get_header(conn, "X-Kestrel-Method");
            carried && method == "PATCH")
            method = carried;
        if (!authorized(conn, davLogin_ ? davLogin_ : login_))
            return 401;
        return webDav(conn, method, local);
    }
    if (!authorized(conn, login_))
        return 401;
    if (method == "POST") {
        if (!fromThePage(conn))
            return 403;
        if (int status = post(conn, path))
            return status;
        // The token is not part of the page that answers.
        if (path.find("token=") != std::string::npos)
            path = localPath(info);
        // Answered as a GET of the same path, by the same routes: the listing's own form
        // posts back to the listing and gets it again, with the new file.
    } else if (method != "GET" && method != "HEAD") {
        mg_send_http_error(conn, 405, "%s", "Method Not Allowed");
        return 405;
    }
    return route(conn, path);
}

int MyHTTPConnection::post(mg_connection* conn, const std::string& path) {
    const mg_request_info* info = mg_get_request_info(conn);
    std::string local = localPath(info);
    if (local == "/mkdir" || local == "/rename" || local == "/delete")
        return pageAction(conn, local);
    klog("httpResponseForURI: method:%@ path:%@", std::string("POST"), path);
    klog("postContentLength: %llu",
         static_cast<unsigned long long>(std::max(0LL, info->content_length)));
    // The page names the folder an upload goes to; without one it is the documents folder.
    std::string folder = queryVariable(info, "folder");
    auto target = pageFolder(documentsDir_, folder);
    if (!target) {
        mg_disable_connection_keep_alive(conn);
        return sendError(conn, 404, "There is no such folder.");
    }
    uploadFolder_ = *target;
    // A body larger than the free space could never be stored: refused before it is read,
    // so that it neither fills the device nor keeps the client sending for nothing.
    if (struct statvfs vfs{};
        ::statvfs(uploadFolder_.c_str(), &vfs) == 0 && info->content_length > 0) {
        auto free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        if (static_cast<unsigned long long>(info->content_length) > free) {
            klog("upload refused: %llu bytes sent to a folder with %llu bytes free",
                 static_cast<unsigned long long>(info->content_length), free);
            mg_disable_connection_keep_alive(conn);
            return sendError(conn, 507,
                             "There is not enough space on the device for this upload: " +
                                 std::to_string(info->content_length) + " bytes sent, " +
                                 std::to_string(free) + " bytes free.");
        }
    }
    return receiveUpload(conn, path);
}

int MyHTTPConnection::receiveUpload(mg_connection* conn, const std::string& path) {
    const mg_request_info* info = mg_get_request_info(conn);
    prepareForBodyWithSize(info->content_length);
    std::vector<char> buffer(bodyChunk);
    long long received = 0;
    int n = 0;
    while ((n = mg_read(conn, buffer.data(), buffer.size())) > 0) {
        received += n;
        if (!processBodyData(buffer.data(), static_cast<size_t>(n))) {
            closeUploadFile(false);
            klog("upload refused: its part headers are not an upload form's");
            mg_disable_connection_keep_alive(conn);
            return sendError(conn, 400, "The upload's part headers are not those of a form.");
        }
        if (writeFailed_) {
            // Nothing more of the body can be stored: the partial file goes at once and the
            // client is told instead of being read to the end.
            closeUploadFile(false);
            failWrite();
            mg_disable_connection_keep_alive(conn);
            sendError(conn, failure_.status, failure_.reason);
            discardRestOfBody(conn, 2);
            return failure_.status;
        }
    }
    bool complete = n == 0 && (info->content_length < 0 || received == info->content_length);
    if (received == 0)
        return 0;
    klog("processing post data: %i : %@", static_cast<int>(multipartData.size()), path);
    if (!finishBody(complete)) {
        mg_send_http_error(conn, 404, "%s", "Not Found");
        return 404;
    }
    if (uploadFailure())
        return sendError(conn, uploadFailure().status, uploadFailure().reason);
    return 0;
}

int MyHTTPConnection::pageAction(mg_connection* conn, const std::string& action) {
    auto form = readForm(conn);
    if (!form) {
        mg_disable_connection_keep_alive(conn);
        return sendError(conn, 413, "The request is too long.");
    }
    std::string path = formVariable(*form, "path"), name = formVariable(*form, "name");
    PageReply reply = action == "/mkdir"    ? makeFolder(documentsDir_, path, name)
                      : action == "/rename" ? renameEntry(documentsDir_, path, name)
                                            : deleteEntry(documentsDir_, path);
    return sendError(conn, reply.status, reply.body);
}

int MyHTTPConnection::sendDownload(mg_connection* conn, const std::string& path) {
    std::string name = path.substr(5);
    klog("get vid %@", name);
    auto resolved = confinedPath(documentsDir_, documentsDir_ + "/" + name);
    std::error_code ec;
    if (resolved && fs::is_directory(*resolved, ec)) {
        // A folder is a page of links to what it holds; its address ends with "/", so that
        // those links resolve inside it.
        std::string root = standardizedRoot(documentsDir_);
        std::string visible = resolved->substr(std::min(resolved->size(), root.size()));
        if (path.back() != '/') {
            std::string location = "/vid";
            for (const auto& part : fs::path(visible))
                if (part != "/")
                    location += "/" + text::percentEncode(part.string());
            return sendReply(conn, 301, "", "text/plain; charset=utf-8",
                             "Location: " + location + "/\r\n");
        }
        return sendFolderPage(conn, *resolved, visible);
    }
    if (!resolved || !fs::is_regular_file(*resolved, ec)) {
        mg_send_http_error(conn, 404, "%s", "Not Found");
        return 404;
    }
    sendFile(conn, *resolved, fs::path(*resolved).filename().string(), true);
    return 200;
}

int MyHTTPConnection::route(mg_connection* conn, const std::string& path) {
    const mg_request_info* info = mg_get_request_info(conn);
    if (path == "/listVideos") {
        return sendReply(conn, 200, listVideosPage(documentsDir_, pageToken_),
                         "text/html; charset=utf-8");
    }
    if (path == "/listVideosJson") {
        return sendReply(conn, 200, listVideosJson(documentsDir_),
                         "application/json; charset=utf-8");
    }
    if (path.rfind("/vid/", 0) == 0) {
        return sendDownload(conn, path);
    }
    if (localPath(info) == "/folder") {
        PageReply reply = folderListing(documentsDir_, queryVariable(info, "path"));
        return reply.status == 200
                   ? sendReply(conn, 200, reply.body, "application/json; charset=utf-8")
                   : sendError(conn, reply.status, reply.body);
    }
    if (localPath(info) == "/session") {
        nlohmann::json session = {{"token", pageToken_}};
        return sendReply(conn, 200, session.dump(), "application/json; charset=utf-8",
                         "Cache-Control: no-store\r\n");
    }
    if (localPath(info) == "/zip") {
        return sendFolderZip(conn, documentsDir_, queryVariable(info, "path"), transfers_);
    }
    return sendFromWebRoot(conn, path);
}

} // namespace kestrel
