// One FTP client's control connection: reads command lines, answers them, and sets up the
// data connection of the next transfer. Commands are handled on the main run loop; the
// socket itself is only touched on the server's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "transfer/FtpDataConnection.h"

namespace kestrel {

class FtpServer;

class FtpConnection : public std::enable_shared_from_this<FtpConnection> {
public:
    using Arguments = std::vector<std::string>;

    enum TransferMode {
        passive = 0,
        extendedPassive = 1,
        active = 2,
        longActive = 3,
        extendedActive = 4
    };

    // Seconds a control connection may go without a command while no data moves on its
    // data connection before it is closed.
    static double idleTimeoutSeconds;
    // Command lines longer than this many bytes are refused; after this many such lines the
    // connection is closed.
    static constexpr size_t maxLineLength = 8192;
    static constexpr int maxOverlongLines = 3;
    // Seconds a client has from connecting to logging in; failed logins a connection may
    // make before it is closed.
    static double loginTimeoutSeconds;
    static constexpr int maxFailedLogins = 3;
    // Seconds the answer to an address's first failed login waits; each further failure
    // from that address waits twice as long (LoginThrottle). Nothing else is read from the
    // client meanwhile.
    static double failedLoginDelaySeconds;

    FtpConnection(asio::ip::tcp::socket socket, FtpServer& server);
    ~FtpConnection();

    // Sends the greeting and reads the first command.
    void start();
    // Closes both connections; an unfinished upload is thrown away.
    void close();
    void sendMessage(const std::string& line);

    // Command handlers; `arguments` holds the command word first.
    void doUser(const Arguments& arguments);
    void doPass(const Arguments& arguments);
    void doQuit(const Arguments& arguments);
    void doNoop(const Arguments& arguments);
    void doSyst(const Arguments& arguments);
    void doStat(const Arguments& arguments);
    void doFeat(const Arguments& arguments);
    void doOpts(const Arguments& arguments);
    void doType(const Arguments& arguments);
    void doPwd(const Arguments& arguments);
    void doCwd(const Arguments& arguments);
    void doCdUp(const Arguments& arguments);
    void doList(const Arguments& arguments);
    void doNlst(const Arguments& arguments);
    void doMlst(const Arguments& arguments);
    void doSize(const Arguments& arguments);
    void doRetr(const Arguments& arguments);
    void doStor(const Arguments& arguments);
    // STOR, or APPE when `append`: the upload then goes onto the end of the existing file.
    void store(const Arguments& arguments, bool append);
    void doDele(const Arguments& arguments);
    void doMkdir(const Arguments& arguments);
    void doRnfr(const Arguments& arguments);
    void doRnto(const Arguments& arguments);
    void doPasv(const Arguments& arguments);
    void doEpsv(const Arguments& arguments);
    void doPort(const Arguments& arguments);
    void doEprt(const Arguments& arguments);
    void doLprt(const Arguments& arguments);
    void doMlsd(const Arguments& arguments);
    void doRest(const Arguments& arguments);
    void doMdtm(const Arguments& arguments);
    void doRmd(const Arguments& arguments);
    void doAppe(const Arguments& arguments);
    void doAbor(const Arguments& arguments);
    void doMode(const Arguments& arguments);
    void doStru(const Arguments& arguments);

    // Events of the data connection (main run loop).
    void didOpenDataConnection(const std::shared_ptr<FtpDataConnection>& connection);
    void didFinishSending(FtpDataConnection* connection);
    void didFinishReceiving(FtpDataConnection* connection, bool complete);
    void didFailDataConnection(FtpDataConnection* connection, const std::string& error);

    const asio::ip::address& peerAddress() const { return peerAddress_; }
    // Ends a connection that has not logged in, telling the client why.
    void turnAway(const std::string& reply);

    // The client's view of the current folder: "/" for the root, else "/a/b/".
    std::string visibleCurrentDir() const;
    // The command's argument exactly as the client sent it: everything after the command
    // word and its space ("Song - Live.mp3" keeps its dash and its spaces).
    static std::string fileNameFromArguments(const Arguments& arguments);
    // The path a LIST or NLST names: its leading options ("-la") left out.
    static std::string listPathFromArguments(const Arguments& arguments);

    // Called from the I/O thread whenever bytes move on a data connection of this one: a
    // running transfer keeps the control connection from counting as idle.
    void noteDataActivity();

    FtpServer& server;
    std::string currentDir;
    std::string currentUser;
    bool loggedIn = false;
    int transferMode = passive;
    std::uint16_t dataPort = 2001;
    std::shared_ptr<FtpDataConnection> dataSocket;
    std::shared_ptr<FtpDataConnection> dataConnection;
    std::deque<FtpData> queuedData;
    std::string currentFile;
    std::shared_ptr<FtpFile> currentFileHandle;
    std::string rnfrFilename;
    std::vector<std::string> msgComponents;

private:
    void handleLine(const std::string& line);
    void readNextLine();
    void writeNext();
    void armIdleTimer();
    void waitIdle(std::chrono::steady_clock::duration wait);
    void didCloseSocket();
    // The absolute path a name stands for, when it stays inside the root.
    std::optional<std::string> pathForName(const std::string& name) const;
    // The entry a name stands for, itself: a link there is the link, never its target.
    // For the commands that remove or rename entries.
    std::optional<std::string> entryForName(const std::string& name) const;
    void changeDirectory(const std::string& target, const char* ok, const char* failed);
    void sendData(FtpData data);
    void makeDataConnection(int mode, std::uint16_t port);
    void dropDataConnection();
    void discardUpload();
    void commandNotUnderstood(const Arguments& arguments);
    // False, after answering the client, when a transfer command cannot be taken now: the
    // last data connection could not be made, or another transfer still waits for one.
    bool readyForTransfer();
    bool transferPending() const;
    void didReadOverlongLine();
    // Answers after `seconds`, reading nothing more until then; closes instead of reading on
    // when `thenClose` is set.
    void answerLater(double seconds, std::vector<std::string> replies, bool thenClose);

    // I/O thread only.
    asio::ip::tcp::socket connectionSocket;
    asio::streambuf readBuffer_;
    asio::steady_timer idleTimer_;
    asio::steady_timer loginTimer_;
    std::deque<std::string> writeQueue_;
    bool writing_ = false;
    bool closeAfterWriting_ = false;
    bool socketClosed_ = false;
    bool discardingLine_ = false;
    int overlongLines_ = 0;
    size_t discardedBytes_ = 0;
    // steady_clock time, in nanoseconds, of the last data moved on a data connection.
    std::atomic<std::int64_t> lastDataActivity_{0};

    // Fixed at creation.
    asio::ip::address localAddress_;
    asio::ip::address peerAddress_;

    std::string uploadTempPath_;
    bool closed_ = false;
    // The data connection of the current mode failed before a transfer could use it.
    bool dataConnectionFailed_ = false;
    int failedLogins_ = 0;
    // A delayed answer is pending: the next line is read once it went out.
    bool readingPaused_ = false;
    // The offset a REST gave for the next RETR.
    off_t restartOffset_ = 0;
};

} // namespace kestrel
