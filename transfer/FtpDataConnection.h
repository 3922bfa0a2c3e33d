// One FTP data connection: made by a mode command (listening for the client, or connecting
// to it), carries one transfer, then closes. All socket work runs on the server's I/O
// thread; its events reach the owning FtpConnection on the main run loop.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

namespace kestrel {

class FtpConnection;

// An IPv4 client seen through an IPv6 socket ("::ffff:10.0.0.2") is the same client as
// "10.0.0.2": every address the server compares or answers with goes through this.
asio::ip::address unmapped(const asio::ip::address& address);

// An open file shared between the command side and the I/O thread; closed when the last
// holder lets go.
struct FtpFile {
    explicit FtpFile(int fd) : fd(fd) {}
    ~FtpFile();
    FtpFile(const FtpFile&) = delete;
    FtpFile& operator=(const FtpFile&) = delete;
    int fd;
};

// One block of outgoing data: bytes, or a whole file sent from disk.
struct FtpData {
    std::string bytes;
    std::shared_ptr<FtpFile> file;
    // Where in the file sending starts (a download resumed with REST).
    off_t offset = 0;
};

class FtpDataConnection : public std::enable_shared_from_this<FtpDataConnection> {
public:
    enum State { clientSending = 0, sending = 1, idle = 2, dataReceived = 3 };

    // Seconds without progress after which a transfer (or a client that never connects)
    // is given up. Long: a player paused on a streamed file reads nothing meanwhile.
    static double timeoutSeconds;

    // Passive mode: listens on a random port of `local`'s address for a connection from
    // `peer` (the control connection's client; anyone else is turned away). Null when no
    // port could be had; the reason goes to `error`.
    static std::shared_ptr<FtpDataConnection>
    listen(asio::io_context& io, std::weak_ptr<FtpConnection> owner, const asio::ip::address& local,
           const asio::ip::address& peer, std::uint16_t& port, std::string& error);
    // Active mode: connects to the client.
    static std::shared_ptr<FtpDataConnection> connect(asio::io_context& io,
                                                      std::weak_ptr<FtpConnection> owner,
                                                      const asio::ip::tcp::endpoint& peer);

    FtpDataConnection(asio::io_context& io, std::weak_ptr<FtpConnection> owner);
    ~FtpDataConnection();

    // Sends the blocks in order; the owner hears didFinishSending when all are written.
    void writeData(std::deque<FtpData> blocks);
    // Writes everything the client sends into the file until it closes the connection;
    // the owner hears didFinishReceiving.
    void receiveInto(std::shared_ptr<FtpFile> file, std::string path);
    void close();

    std::atomic<int> connectionState{idle};

private:
    void startAccept();
    void didAccept(std::error_code ec);
    void didConnect();
    void armTimer();
    void writeNext();
    void sendFileFrom(std::shared_ptr<FtpFile> file, off_t offset);
    void readNext();
    void fail(const std::string& why);
    void noteActivity();
    template <class F> void toOwner(F&& f);

    asio::io_context& io_;
    std::weak_ptr<FtpConnection> owner_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::address allowedPeer_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::deque<FtpData> outgoing_;
    std::shared_ptr<FtpFile> incoming_;
    std::string incomingPath_;
    std::vector<char> buffer_;
    bool closed_ = false;
    bool finished_ = false;
};

} // namespace kestrel
