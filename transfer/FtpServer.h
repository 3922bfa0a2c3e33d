// The FTP transfer server: a control port whose clients list, fetch, store, rename and
// delete files below one root folder. Sockets run on the server's own I/O thread; every
// command and every transfer event is handled on the main run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "transfer/LoginThrottle.h"
#include "transfer/TransferLogin.h"

namespace kestrel {

class FtpConnection;

class FtpServer {
public:
    // Listens on `port` (0: any free port). When that port cannot be bound, `fallbackPort`
    // and the ports after it are tried in turn. `notifyObject` is called on the main run
    // loop whenever the files below the root changed or a download finished.
    FtpServer(std::uint16_t port, const std::string& dir, std::function<void()> notifyObject,
              FtpLogin login, std::uint16_t fallbackPort = 2121);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Stops listening and drops every connection. Safe to call twice.
    void stopFtpServer();
    // The listing text of a folder, as LIST sends it.
    std::string createList(const std::string& path) const;
    // The machine-readable listing of a folder, as MLSD sends it: one line of facts per
    // entry, with the same entries as createList.
    std::string createFactsList(const std::string& path) const;
    // The facts of one entry ("type=file;size=5;modify=20240131140500; ").
    static std::string facts(const struct stat& st);
    void closeConnection(FtpConnection* connection);
    void didReceiveFileListChanged();

    bool isListening() const { return listening_; }
    // Most control connections served at once; more are turned away with 421.
    static constexpr size_t maxConnections = 128;
    // Most control connections from one address; more from it are turned away with 421.
    static constexpr size_t maxConnectionsPerAddress = 16;
    // Most connections not logged in yet, from one address and in all. One address beyond
    // its share is turned away; beyond the total the one that has waited longest goes, so
    // that idle connections from many addresses cannot keep a real user from logging in.
    static constexpr size_t maxWaitingPerAddress = 4;
    static constexpr size_t maxWaiting = 32;

    std::uint16_t portNumber = 0;
    std::vector<std::shared_ptr<FtpConnection>> connections;
    // Lower-case command word → handler name, read from "ftp_commands.plist".
    std::map<std::string, std::string> commands;
    std::string baseDir;
    bool changeRoot = true;
    std::string clientEncoding = "UTF-8";
    std::function<void()> notificationObject;
    FtpLogin login;
    // Slows failed logins down per address; TransferServers shares the web server's.
    std::shared_ptr<LoginThrottle> loginThrottle = std::make_shared<LoginThrottle>();

    asio::io_context& ioContext() { return io_; }

    static const char* serverName() { return "KestrelFTP"; }
    static const char* serverVersion() { return "1.0"; }

private:
    void loadCommands();
    bool bindListenSocket(std::uint16_t port);
    void acceptNext();
    void didAcceptNewSocket(asio::ip::tcp::socket socket);
    void turnAway(asio::ip::tcp::socket socket, const char* reply);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::acceptor listenSocket;
    std::thread ioThread_;
    bool listening_ = false;
    bool stopped_ = false;
    // Cleared on stop, so events already posted to the main loop find nothing to do.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Reads "ftp_commands.plist"-style text: <key>word</key><string>handler</string> pairs.
std::map<std::string, std::string> parseCommandTable(const std::string& plistText);

// Unicode composed form (NFC) of UTF-8 text; text that is not valid UTF-8 comes back as is.
std::string normalizedNFC(const std::string& text);

// `path` when something is there; else the entry of its folder whose name is the same text
// in another Unicode form (listings send composed names, a disk may hold decomposed ones);
// else `path` as given.
std::string storedPath(const std::string& path);

} // namespace kestrel
