// The routes the transfer web server answers: the two listings of the documents folder,
// downloads from it under "/vid/", uploads into it, and the pages of the web root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/LoginThrottle.h"
#include "transfer/TransferLogin.h"

struct mg_connection;

namespace kestrel {

class ActiveTransfers;

// Why an upload was not stored: an HTTP status and a sentence for the user.
struct UploadFailure {
    int status = 0;
    std::string reason;
    explicit operator bool() const { return status != 0; }
};

class MyHTTPConnection {
public:
    // `transfers` (optional) learns of every download's socket, so that a stopping server
    // can end it.
    MyHTTPConnection(std::string documentsDir, std::string webRoot,
                     ActiveTransfers* transfers = nullptr);
    ~MyHTTPConnection();
    MyHTTPConnection(const MyHTTPConnection&) = delete;
    MyHTTPConnection& operator=(const MyHTTPConnection&) = delete;

    // Answers one request on a civetweb connection. Returns the status sent.
    int handleRequest(mg_connection* conn);
    // Every request must carry this account (HTTP Basic); none: the server is open.
    void requireLogin(std::optional<FtpLogin> login) { login_ = std::move(login); }
    // The account the drive under "/dav/" asks for; none: the page's (if any).
    void requireDavLogin(std::optional<FtpLogin> login) { davLogin_ = std::move(login); }
    // Slows down the answers to wrong accounts per client address; `clientAddress` is the
    // address of the client itself, also when a relay carries its connection.
    void useLoginThrottle(LoginThrottle* throttle, std::string clientAddress) {
        throttle_ = throttle;
        clientAddress_ = std::move(clientAddress);
    }
    // Seconds the first request with a wrong account waits for its refusal; each further
    // one from the same address waits longer, and they are answered one at a time.
    static double failedLoginDelaySeconds;
    // The token of this run of the server: every request that changes the documents folder
    // must carry it (header "X-Kestrel-Token", or "token" in the query) and come from the
    // server's own page (Origin, else Referer, naming the host the request was sent to), so
    // that no page of another site can act on the library. GET "/session" gives it to the
    // page.
    void requirePageToken(std::string token) { pageToken_ = std::move(token); }

    // Upload, fed with the request body as it arrives.
    void prepareForBodyWithSize(long long contentLength);
    // False when the part headers are unusable (a line too long, too many lines); the rest
    // of the body is then of no use.
    bool processBodyData(const char* data, size_t length);
    // The body ended; `complete` says whether all of it arrived. Cuts the closing markers
    // and gives the file its name, or throws it away. Returns false when the body held
    // fewer than two header lines; `uploadFailure` then, or when the file was not stored,
    // says why.
    bool finishBody(bool complete);
    const UploadFailure& uploadFailure() const { return failure_; }

    // The page of GET "/listVideos" and the text of GET "/listVideosJson".
    // The page's form posts with `token`.
    static std::string listVideosPage(const std::string& documentsDir,
                                      const std::string& token = {});
    static std::string listVideosJson(const std::string& documentsDir);
    // The name an upload is stored under, from the part's Content-Disposition line.
    static std::string uploadFileName(const std::string& dispositionLine);

    // Upload state of the request being read.
    std::vector<std::string> multipartData;
    size_t dataStartIndex = 0;
    bool postHeaderOK = false;
    std::string filename;

private:
    // `libraryFile`: a file of the documents folder, which is never served as a page.
    void sendFile(mg_connection* conn, const std::string& path, const std::string& downloadName,
                  bool libraryFile = false);
    int sendFromWebRoot(mg_connection* conn, const std::string& path);
    void openUploadFile(const char* rest, size_t length);
    void closeUploadFile(bool keep);
    void fail(int status, std::string reason);
    // The failure of a write to the upload file, from its errno.
    void failWrite();
    // False, after answering 401, when the request does not carry the account.
    bool authorized(mg_connection* conn, const std::optional<FtpLogin>& login);
    // False, after answering 403, when a request that changes files is not the page's own.
    bool fromThePage(mg_connection* conn);
    // The routes of GET and HEAD, and of a POST once its upload was stored.
    int route(mg_connection* conn, const std::string& path);
    // A page action, or an upload; 0 when the upload was stored and the route answers.
    int post(mg_connection* conn, const std::string& path);
    int receiveUpload(mg_connection* conn, const std::string& path);
    int pageAction(mg_connection* conn, const std::string& action);
    int sendDownload(mg_connection* conn, const std::string& path);
    // The library as a drive under "/dav/": WebDAV classes 1 and 2 (WebDav.cpp).
    int webDav(mg_connection* conn, const std::string& method, const std::string& path);
    // A folder of the library (`visible`: its path below the documents folder) as a page of
    // relative links, so that plain HTTP clients can walk the tree.
    int sendFolderPage(mg_connection* conn, const std::string& folder, const std::string& visible);

    std::string documentsDir_;
    std::string webRoot_;
    // Where the upload being read goes: the documents folder or a folder inside it.
    std::string uploadFolder_;
    ActiveTransfers* transfers_ = nullptr;
    std::optional<FtpLogin> login_;
    std::optional<FtpLogin> davLogin_;
    LoginThrottle* throttle_ = nullptr;
    std::string clientAddress_;
    std::string pageToken_;
    UploadFailure failure_;
    int writeError_ = 0;
    std::string partialLine_;
    int fileHandle_ = -1;
    std::string tempPath_;
    std::uint64_t written_ = 0;
    bool writeFailed_ = false;
};

} // namespace kestrel
