#include "transfer/FolderZip.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <civetweb.h>

#include "platform/Log.h"
#include "transfer/ConfinedPath.h"
#include "transfer/HTTPServer.h"
#include "transfer/HttpReplies.h"
#include "transfer/PageActions.h"
#include "transfer/ZipStream.h"

namespace fs = std::filesystem;
using platform::klog;

namespace kestrel {

namespace {

// Bytes are gathered into pieces of this size before they go out as one chunk.
constexpr std::size_t chunkSize = 256 * 1024;

// Collects the archive's bytes and sends them as chunks of the reply.
class ChunkedSink {
public:
    ChunkedSink(mg_connection* conn, const ActiveTransfers* transfers)
        : conn_(conn), transfers_(transfers) {}
    bool take(const char* data, std::size_t length) {
        pending_.append(data, length);
        return pending_.size() < chunkSize || flush();
    }
    bool flush() {
        if (transfers_ && transfers_->stopping())
            return false;
        bool sent = pending_.empty() || mg_send_chunk(conn_, pending_.data(),
                                                      static_cast<unsigned>(pending_.size())) > 0;
        pending_.clear();
        return sent;
    }
    bool end() { return flush() && mg_send_chunk(conn_, "", 0) >= 0; }

private:
    mg_connection* conn_;
    const ActiveTransfers* transfers_;
    std::string pending_;
};

// One entry below the folder; false when the archive cannot go on.
bool addEntry(ZipStream& zip, const std::string& documents, const fs::path& entry,
              const std::string& name) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0)
        return true; // gone meanwhile
    if (S_ISDIR(st.st_mode))
        return zip.addFolder(name, st.st_mtime);
    if (!S_ISREG(st.st_mode) || !confinedPath(documents, entry.string()))
        return true;
    int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; // unreadable: left out
    bool added = zip.addFile(name, fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime);
    ::close(fd);
    return added;
}

// Everything listings show below `folder`, folders before what they hold. Links to folders
// are not followed, so a link cannot make the walk go round.
bool addTree(ZipStream& zip, const std::string& documents, const fs::path& folder,
             const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!listedEntry(documents, folder.string(), name))
            continue;
        bool linkedFolder = it->is_symlink(ec) && it->is_directory(ec);
        if (linkedFolder)
            continue;
        if (!addEntry(zip, documents, it->path(), prefix + name))
            return false;
        if (it->is_directory(ec) && !addTree(zip, documents, it->path(), prefix + name + "/"))
            return false;
    }
    return true;
}

} // namespace

int sendFolderZip(mg_connection* conn, const std::string& documents, const std::string& path,
                  const ActiveTransfers* transfers) {
    auto folder = pageFolder(documents, path);
    if (!folder)
        return sendError(conn, 404, "There is no such folder.");
    std::string name = *folder == standardizedRoot(documents)
                           ? std::string("Kestrel")
                           : fs::path(*folder).filename().string();
    std::string head = "HTTP/1.1 200 OK\r\n" + dateHeader() + "Content-Type: application/zip\r\n" +
                       "Content-Disposition: " + attachmentDisposition(name + ".zip") + "\r\n" +
                       "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n";
    mg_write(conn, head.data(), head.size());
    if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") == 0)
        return 200;
    klog("zip of %@ begins", name);
    ChunkedSink sink(conn, transfers);
    ZipStream zip([&sink](const char* data, std::size_t n) { return sink.take(data, n); });
    bool whole = addTree(zip, documents, *folder, "") && zip.finish() && sink.end();
    if (!whole) {
        // The chunked reply ends without its last chunk: the client sees it is incomplete.
        klog("zip of %@ ended early", name);
        mg_disable_connection_keep_alive(conn);
    }
    return 200;
}

} // namespace kestrel
