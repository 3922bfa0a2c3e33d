// The FTP server against a raw control client, Python's ftplib, curl and lftp on loopback.
#include <regex>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TransferTestSupport.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "transfer/FtpConnection.h"
#include "transfer/FtpDataConnection.h"
#include "transfer/FtpServer.h"

using namespace transfertest;
using kestrel::FtpServer;

namespace {

class FtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = makeScratch("ftp");
        docs = home / "Documents";
        outside = home / "outside";
        fs::create_directories(docs);
        fs::create_directories(outside);
        app = std::make_unique<platform::HostApplication>(
            "com.example.kestrel", std::string(KESTREL_SOURCE_DIR) + "/resources", home.string());
        platform::Application::setShared(app.get());
        start();
    }
    void TearDown() override {
        server.reset();
        platform::Application::setShared(nullptr);
        fs::remove_all(home);
    }
    void start() {
        server = std::make_unique<FtpServer>(
            0, docs.string(), [this] { ++changes; }, kestrel::FtpLogin{"kestrel", "s3cret"}, 0);
        ASSERT_TRUE(server->isListening());
        port = server->portNumber;
    }
    std::string ftpUrl() const {
        return "ftp://kestrel:s3cret@127.0.0.1:" + std::to_string(port) + "/";
    }

    fs::path home, docs, outside;
    std::unique_ptr<platform::HostApplication> app;
    std::unique_ptr<FtpServer> server;
    std::uint16_t port = 0;
    int changes = 0;
};

TEST_F(FtpServerTest, RepliesFollowTheCommandTableAndKeepClientsInsideTheRoot) {
    writeFile(docs / "small.bin", std::string(10239, 'a'));
    writeFile(docs / "big.bin", std::string(10240, 'b'));
    fs::create_directories(docs / "Music");
    writeFile(outside / "secret", "top secret");
    fs::create_symlink(outside / "secret", docs / "out-link");
    fs::create_symlink(outside, docs / "outdir-link");
    fs::create_symlink(outside / "new", docs / "dangling");

    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"XYZ", "500 'XYZ': command not understood."},
        {"PWD", "530 Please login with USER and PASS."},
        {"RETR small.bin", "530 Please login with USER and PASS."},
        {"SYST", "215 UNIX Type: L8 Version: KestrelFTP 1.0"},
        {"NOOP", "200 NOOP command successful."},
        {"FEAT", "211-Features supported\n MDTM\n MLST type*;size*;modify*;\n REST STREAM\n"
                 " SIZE\n UTF8\n211 End"},
        {"PASS s3cret", "503 Login with USER first."},
        {"USER kestrel", "331 Password required for kestrel"},
        {"PASS wrong", "530 Login incorrect."},
        {"PWD", "530 Please login with USER and PASS."},
        {"USER kestrel", "331 Password required for kestrel"},
        {"PASS s3cret", "230 User kestrel logged in."},
        {"PWD", "257 \"/\" is the current directory."},
        {"STAT", "211-localhost FTP server status:\n211 End of Status"},
        {"TYPE I", "200 Type set to  I."},
        {"OPTS UTF8 ON", "200 UTF8 set to on"},
        {"OPTS MLST type;", "502 Unknown command 'MLST'"},
        {"CWD ..", "550 CWD failed."},
        {"CDUP", "550 CDUP command failed."},
        {"PWD", "257 \"/\" is the current directory."},
        {"CWD Music", "250 CWD command successful."},
        {"PWD", "257 \"/Music/\" is the current directory."},
        {"CDUP", "250 CDUP command successful."},
        {"XPWD", "257 \"/\" is the current directory."},
        {"CWD outdir-link", "550 CWD failed."},
        {"CWD /Music", "250 CWD command successful."},
        {"CWD /", "250 CWD command successful."},
        {"SIZE small.bin", "213 10239"},
        {"SIZE big.bin", "213 10240"},
        {"SIZE nothing", "550 nothing No such file or directory."},
        {"RETR ../secret", "550 ../secret No such file or directory."},
        {"RETR /../secret", "550 /../secret No such file or directory."},
        {"RETR out-link", "550 out-link No such file or directory."},
        {"RETR Music", "550 Music: Not a plain file."},
        {"RETR", "500 'RETR': command not understood."},
        {"STOR ../x", "553 ../x: Permission denied."},
        {"STOR dangling", "553 dangling: Permission denied."},
        {"MKD ../evil", "553 ../evil: Permission denied."},
        {"MKD Music", "550 Error Music exists"},
        {"MKD New/Deep", "257 \"/New/Deep\" created."},
        {"DELE nothing", "550 nothing No such file or directory."},
        {"DELE out-link", "550 out-link No such file or directory."},
        {"RNTO x", "550 RNTO command failed."},
        {"RNFR nothing", "550 RNFR command failed."},
        {"RNFR small.bin", "350 RNFR command successful."},
        {"RNTO ../stolen", "550 RNTO command failed."},
        {"RNFR small.bin", "350 RNFR command successful."},
        {"RNTO renamed.bin", "250 RNTO command successful."},
        {"DELE renamed.bin", "250 DELE command successful."},
        {"MLST x", "550 x No such file or directory."},
        {"PORT 1,2", "500 'PORT': command not understood."},
        {"EPRT |1|127.0.0.1|", "500 'EPRT': command not understood."},
        {"LPRT 4,4", "500 'LPRT': command not understood."},
        {"LPRT 4,4,127,0,0,1,2,0,1",
         "228 Entering Long Passive Mode \t(af, hal, h1, h2, h3,..., pal, p1, p2...)"},
        {"QUIT", "221- Data traffic for this session was 0 bytes in 0 files\n"
                 "221 Thank you for using the FTP service on localhost."},
    };
    std::vector<std::string> replies;
    std::string greeting, afterQuit = "not closed";
    runOffMain([&] {
        RawFtp ftp(port);
        greeting = ftp.line();
        for (const auto& c : cases)
            replies.push_back(ftp.command(c.command));
        afterQuit = ftp.line();
    });
    EXPECT_EQ(greeting, "220 KestrelFTP server ready.");
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], cases[i].reply) << "after " << cases[i].command;
    }
    EXPECT_EQ(afterQuit, "") << "QUIT closes the connection";
    EXPECT_EQ(readFile(outside / "secret"), "top secret");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(home / "stolen"));
    EXPECT_FALSE(fs::exists(home / "evil"));
    EXPECT_TRUE(fs::is_directory(docs / "New" / "Deep"));
    EXPECT_FALSE(fs::exists(docs / "small.bin"));
    EXPECT_GE(changes, 3) << "MKD, RNTO and DELE tell the server the files changed";
}

TEST_F(FtpServerTest, ListingQueuedBeforePasvShowsVisibleEntriesInLsFormat) {
    auto make = [&](const std::string& name, size_t size, fs::perms perms) {
        writeFile(docs / name, std::string(size, 'x'));
        fs::permissions(docs / name, perms);
    };
    make("movie.mp4", 1234, fs::perms(0644));
    make("movie.aud", 10, fs::perms(0644));
    make(".DS_Store", 10, fs::perms(0644));
    make("clip.mkv.mp4", 10, fs::perms(0644));
    make("CLIP2.MKV.MP4", 10, fs::perms(0644));
    make("tool", 5, fs::perms(0755));
    make("open", 6, fs::perms(0777));
    make("cafe\xcc\x81.mp4", 7, fs::perms(0644)); // "e" + combining acute: decomposed
    writeFile(docs / "Music" / "a.mp3", "a");
    writeFile(docs / "Music" / "b.mp3", "b");

    std::string before, opened, listing, after, options;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        before = ftp.command("LIST");
        int data = ftp.passiveData();
        listing = readAll(data);
        ::close(data);
        after = ftp.reply();
        int again = ftp.passiveData();
        options = ftp.command("LIST -la");
        std::string second = readAll(again);
        ::close(again);
        options += "|" + ftp.reply() + "|" + std::to_string(second == listing);
    });
    EXPECT_EQ(before, "150 Opening ASCII mode data connection for '/bin/ls'.");
    EXPECT_EQ(after, "226 Transfer complete.");
    EXPECT_EQ(options, "150 Opening ASCII mode data connection for '/bin/ls'.|"
                       "226 Transfer complete.|1");
    ASSERT_EQ(listing.rfind("total 5\r\n", 0), 0u) << listing;
    std::string body = listing.substr(9);
    EXPECT_EQ(body.find('\r'), std::string::npos) << "lines end with LF only";
    std::map<std::string, std::smatch> lines;
    std::regex shape(
        R"(^([-d])([-rwx]{9}) +(\d+) +(\S+) +(\S+) +(\d+) ([A-Z][a-z]{2} \d\d \d\d:\d\d) (.+)$)");
    std::istringstream in(body);
    std::vector<std::string> storage;
    for (std::string line; std::getline(in, line);)
        storage.push_back(line);
    std::map<std::string, std::vector<std::string>> fields;
    for (const auto& line : storage) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        fields[m[8]] = {m[1], m[2], m[3], m[6]};
    }
    EXPECT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields["movie.mp4"], (std::vector<std::string>{"-", "rw-r--r--", "1", "1234"}));
    EXPECT_EQ(fields["tool"][1], "rwxr-xr-x");
    EXPECT_EQ(fields["open"][1], "rwxrwxrwx");
    EXPECT_EQ(fields["Music"][0], "d");
    EXPECT_EQ(fields["Music"][2], "2") << "a folder's link count is its number of entries";
    EXPECT_EQ(fields.count("caf\xc3\xa9.mp4"), 1u) << "names are sent in composed form";
}

TEST_F(FtpServerTest, IdleAndSurplusClientsAreTurnedAway) {
    std::vector<std::string> replies;
    runOffMain([&] {
        // Many hosts, each within its own limit, fill every place with logged-in clients.
        std::vector<std::unique_ptr<RawFtp>> clients;
        for (size_t i = 0; i < FtpServer::maxConnections; ++i) {
            int host = 2 + static_cast<int>(i / FtpServer::maxConnectionsPerAddress);
            clients.push_back(std::make_unique<RawFtp>(port, host));
            clients.back()->line();
            clients.back()->login("kestrel", "s3cret");
        }
        RawFtp surplus(port, 100);
        replies.push_back(surplus.line());
    });
    EXPECT_EQ(replies.at(0), "421 Too many connections, try again later.");

    platform::RunLoop::main().runFor(0.3);
    double saved = kestrel::FtpConnection::idleTimeoutSeconds;
    kestrel::FtpConnection::idleTimeoutSeconds = 0.5;
    std::string greeting, timeout, end = "open";
    runOffMain([&] {
        RawFtp ftp(port);
        greeting = ftp.line();
        timeout = ftp.line();
        end = ftp.line();
    });
    kestrel::FtpConnection::idleTimeoutSeconds = saved;
    EXPECT_EQ(greeting, "220 KestrelFTP server ready.");
    EXPECT_EQ(timeout, "421 Timeout.");
    EXPECT_EQ(end, "");
}

TEST_F(FtpServerTest, AnUploadCutShortLeavesTheOldFileAndNoPartialOne) {
    writeFile(docs / "keep.bin", "old contents");
    std::string stor, end;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        int data = ftp.passiveData();
        stor = ftp.command("STOR keep.bin");
        sendAll(data, randomBytes(300000));
        linger reset{1, 0}; // close with RST: the client died
        setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(data);
        end = ftp.reply();
    });
    EXPECT_EQ(stor, "150 Opening BINARY mode data connection for 'keep.bin'.");
    EXPECT_EQ(end, "426 Connection closed; transfer aborted.");
    EXPECT_EQ(readFile(docs / "keep.bin"), "old contents");
    for (const auto& e : fs::directory_iterator(docs)) {
        EXPECT_EQ(e.path().filename(), "keep.bin");
    }
}

// Descriptors of this process open on `path`.
size_t descriptorsOpenOn(const fs::path& path) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        if (fs::read_symlink(it->path(), inner) == path)
            ++n;
    }
    return n;
}

// A port on loopback that nothing listens on.
std::uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(FtpServerTest, ATransferLongerThanTheIdleTimeIsNotCutOff) {
    double saved = kestrel::FtpConnection::idleTimeoutSeconds;
    kestrel::FtpConnection::idleTimeoutSeconds = 1;
    std::string payload = randomBytes(30 * 8192, 21);
    std::string stor, done, noop;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        int data = ftp.passiveData();
        stor = ftp.command("STOR slow.bin");
        // Three seconds of upload, the data moving all the time, the control connection
        // silent throughout.
        for (size_t at = 0; at < payload.size(); at += 8192) {
            sendAll(data, payload.substr(at, 8192));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(data);
        done = ftp.reply();
        noop = ftp.command("NOOP");
    });
    kestrel::FtpConnection::idleTimeoutSeconds = saved;
    EXPECT_EQ(stor, "150 Opening BINARY mode data connection for 'slow.bin'.");
    EXPECT_EQ(done, "226 Transfer complete.");
    EXPECT_EQ(noop, "200 NOOP command successful.");
    EXPECT_TRUE(readFile(docs / "slow.bin") == payload);
}

TEST_F(FtpServerTest, AReaderThatPausesLongerThanAMinuteKeepsItsDownload) {
    const std::string movie = randomBytes(8 * 1024 * 1024, 41);
    writeFile(docs / "paused.mp4", movie);
    std::string retr, got, done;
    runOffMain(
        [&] {
            RawFtp ftp(port);
            ftp.line();
            ftp.login("kestrel", "s3cret");
            int data = ftp.passiveData();
            shrinkReceiveBuffer(data);
            retr = ftp.command("RETR paused.mp4");
            got = readWithPause(data, 256 * 1024, 65);
            ::close(data);
            done = ftp.reply();
        },
        200);
    EXPECT_EQ(retr, "150 Opening BINARY mode data connection for 'paused.mp4'.");
    EXPECT_EQ(got.size(), movie.size()) << "the download was cut during the pause";
    EXPECT_TRUE(got == movie);
    EXPECT_EQ(done, "226 Transfer complete.");
}

TEST_F(FtpServerTest, NamesAreTakenAsSentDashesAndSpacesIncluded) {
    writeFile(docs / "Song - Live.mp3", "live");
    writeFile(docs / "Song Live.mp3", "studio");
    writeFile(docs / "two  spaces.mp3", "2");
    writeFile(docs / "-dash.mp3", "d");
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"DELE Song - Live.mp3", "250 DELE command successful."},
        {"SIZE Song Live.mp3", "213 6"},
        {"SIZE two  spaces.mp3", "213 1"},
        {"SIZE -dash.mp3", "213 1"},
        {"RNFR two  spaces.mp3", "350 RNFR command successful."},
        {"RNTO Artist - Title.mp3", "250 RNTO command successful."},
        {"MKD Live - 2019", "257 \"/Live - 2019\" created."},
        {"CWD Live - 2019", "250 CWD command successful."},
        {"PWD", "257 \"/Live - 2019/\" is the current directory."},
    };
    std::vector<std::string> replies;
    std::string stor, stored;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        for (const auto& c : cases)
            replies.push_back(ftp.command(c.command));
        int data = ftp.passiveData();
        stor = ftp.command("STOR Band - Track 01.mp3");
        sendAll(data, "track");
        ::close(data);
        stored = ftp.reply();
    });
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], cases[i].reply) << "after " << cases[i].command;
    }
    EXPECT_EQ(stored, "226 Transfer complete.");
    EXPECT_FALSE(fs::exists(docs / "Song - Live.mp3"));
    EXPECT_EQ(readFile(docs / "Song Live.mp3"), "studio") << "the other file is untouched";
    EXPECT_EQ(readFile(docs / "Artist - Title.mp3"), "2");
    EXPECT_EQ(readFile(docs / "Live - 2019" / "Band - Track 01.mp3"), "track");
}

TEST_F(FtpServerTest, LftpMirrorsNamesWithDashesBothWays) {
    std::string song = randomBytes(70000, 22);
    writeFile(docs / "Album" / "Artist - Title.mp3", song);
    writeFile(docs / "Album" / "Artist Title.mp3", "other");
    fs::path local = home / "client";
    writeFile(local / "Up" / "Band - Track 01.mp3", song);
    std::string lftp = "lftp -e 'set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; ";
    std::string open = "quit' -u kestrel,s3cret -p " + std::to_string(port) + " 127.0.0.1";
    auto down = runCommand(lftp + "mirror Album " + (local / "Album").string() + "; " + open);
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_TRUE(readFile(local / "Album" / "Artist - Title.mp3") == song);
    EXPECT_EQ(readFile(local / "Album" / "Artist Title.mp3"), "other");
    auto up = runCommand(lftp + "mirror -R " + (local / "Up").string() + " Up; " + open);
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_TRUE(readFile(docs / "Up" / "Band - Track 01.mp3") == song);
}

TEST_F(FtpServerTest, OverlongCommandLinesAreRefusedWithoutGrowingAndRepeatedOnesEndTheSession) {
    std::vector<std::string> replies;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        // Before any login: a line too long, then an ordinary command on the same connection.
        sendAll(ftp.fd(), std::string(20000, 'A') + "\r\n");
        replies.push_back(ftp.line());
        replies.push_back(ftp.command("NOOP"));
        sendAll(ftp.fd(), std::string(9000, 'C') + "\r\n");
        replies.push_back(ftp.line());
        // A third, never ended: refused, and the client is let go. Exactly one buffer's
        // worth is sent, so the server has read all of it when it closes.
        sendAll(ftp.fd(), std::string(kestrel::FtpConnection::maxLineLength, 'B'));
        replies.push_back(ftp.line());
        replies.push_back(ftp.line());
    });
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], "500 Command line too long.");
    EXPECT_EQ(replies[1], "200 NOOP command successful.");
    EXPECT_EQ(replies[2], "500 Command line too long.");
    EXPECT_EQ(replies[3], "500 Command line too long.");
    EXPECT_EQ(replies[4], "") << "the connection is closed";
}

TEST_F(FtpServerTest, ADataConnectionThatNeverComesIsReportedWithinBounds) {
    writeFile(docs / "a.bin", randomBytes(1000, 23));
    double saved = kestrel::FtpDataConnection::timeoutSeconds;
    kestrel::FtpDataConnection::timeoutSeconds = 1;
    std::vector<std::string> active, passive, pileUp;
    size_t heldWhileWaiting = 0;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        // Active mode to a port nobody listens on: the refusal reaches the client, whether
        // it comes before or after the RETR.
        std::uint16_t closed = closedPort();
        active.push_back(ftp.command("PORT 127,0,0,1," + std::to_string(closed >> 8) + "," +
                                     std::to_string(closed & 0xff)));
        active.push_back(ftp.command("RETR a.bin"));
        if (active.back().rfind("150", 0) == 0)
            active.back() = ftp.reply();
        // Passive mode the client never connects to.
        ftp.command("PASV");
        passive.push_back(ftp.command("RETR a.bin"));
        passive.push_back(ftp.reply());
        // Transfers asked for before any data connection: one waits, the rest are refused
        // rather than holding the file open.
        RawFtp fresh(port);
        fresh.line();
        fresh.login("kestrel", "s3cret");
        for (int i = 0; i < 3; ++i)
            pileUp.push_back(fresh.command("RETR a.bin"));
        heldWhileWaiting = descriptorsOpenOn(docs / "a.bin");
    });
    kestrel::FtpDataConnection::timeoutSeconds = saved;
    EXPECT_EQ(active, (std::vector<std::string>{"200 PORT command successful.",
                                                "425 Can't open data connection."}));
    EXPECT_EQ(passive,
              (std::vector<std::string>{"150 Opening BINARY mode data connection for 'a.bin'.",
                                        "425 Can't open data connection."}));
    EXPECT_EQ(pileUp, (std::vector<std::string>{
                          "150 Opening BINARY mode data connection for 'a.bin'.",
                          "450 Another transfer is waiting for its data connection.",
                          "450 Another transfer is waiting for its data connection."}));
    EXPECT_LE(heldWhileWaiting, 1u);
}

TEST_F(FtpServerTest, OnlyTheControlConnectionsClientMayOpenThePassivePort) {
    writeFile(docs / "private.bin", "private data");
    std::string stranger = "unset", received, done;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        int h1, h2, h3, h4, p1, p2;
        std::sscanf(ftp.command("PASV").c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)",
                    &h1, &h2, &h3, &h4, &p1, &p2);
        ftp.command("RETR private.bin");
        // Another host (another loopback address) races the client to the port.
        int other = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        ::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(p1 * 256 + p2));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        stranger = ::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0
                       ? readAll(other)
                       : "";
        ::close(other);
        int data = connectTo(static_cast<std::uint16_t>(p1 * 256 + p2));
        received = readAll(data);
        ::close(data);
        done = ftp.reply();
    });
    EXPECT_EQ(stranger, "") << "the stranger is sent nothing";
    EXPECT_EQ(received, "private data");
    EXPECT_EQ(done, "226 Transfer complete.");
}

TEST_F(FtpServerTest, OneHostCannotTakeEveryPlaceNorStayLongWithoutLoggingIn) {
    double saved = kestrel::FtpConnection::loginTimeoutSeconds;
    kestrel::FtpConnection::loginTimeoutSeconds = 1;
    std::string surplus, otherHost, timedOut, closed = "open", guesses;
    runOffMain([&] {
        std::vector<std::unique_ptr<RawFtp>> clients;
        for (size_t i = 0; i < FtpServer::maxWaitingPerAddress; ++i) {
            clients.push_back(std::make_unique<RawFtp>(port));
            clients.back()->line();
        }
        RawFtp more(port);
        surplus = more.line();
        RawFtp elsewhere(port, 2);
        otherHost = elsewhere.line();
        // The connections that never log in are let go.
        timedOut = clients.front()->line();
        closed = clients.front()->line();
        clients.clear();
    });
    kestrel::FtpConnection::loginTimeoutSeconds = saved;
    EXPECT_EQ(surplus, "421 Too many connections from your address, try again later.");
    EXPECT_EQ(otherHost, "220 KestrelFTP server ready.");
    EXPECT_EQ(timedOut, "421 Login timed out.");
    EXPECT_EQ(closed, "");
}

TEST_F(FtpServerTest, IdleClientsFromManyAddressesDoNotLockARealUserOut) {
    EXPECT_LE(kestrel::FtpConnection::loginTimeoutSeconds, 15);
    std::vector<std::string> greetings;
    std::string login, surplus;
    std::size_t turnedAway = 0;
    runOffMain([&] {
        // 200 connections from 50 addresses that never log in.
        std::vector<std::unique_ptr<RawFtp>> idle;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(std::make_unique<RawFtp>(port, 2 + i / 4));
            greetings.push_back(idle.back()->line());
        }
        RawFtp fifth(port, 2 + 199 / 4);
        surplus = fifth.line();
        // A real user from yet another address still gets in, and works.
        RawFtp user(port, 250);
        user.line();
        login = user.login("kestrel", "s3cret") ? "in" : "refused";
        login += " " + user.command("PWD");
        // The surplus ones were let go: the first of them finds its connection ended.
        for (auto& c : idle) {
            std::string next = c->line();
            if (next == "421 Login timed out.")
                ++turnedAway;
            if (turnedAway >= 200 - kestrel::FtpServer::maxWaiting)
                break;
        }
    });
    EXPECT_EQ(greetings.front(), "220 KestrelFTP server ready.");
    EXPECT_EQ(surplus, "421 Too many connections from your address, try again later.");
    EXPECT_EQ(login, "in 257 \"/\" is the current directory.");
    EXPECT_GE(turnedAway, 200 - kestrel::FtpServer::maxWaiting);
    EXPECT_LE(server->connections.size(), kestrel::FtpServer::maxWaiting + 1);
}

TEST_F(FtpServerTest, NamesWithControlCharactersAreRefused) {
    writeFile(docs / "clip.mp4", "clip");
    struct Case {
        std::string command;
        std::string reply;
    };
    const std::string refusal = "553 Names may not hold control characters.";
    const std::vector<Case> cases = {
        {"MKD tab\tname", refusal},
        {"MKD cr\rname", refusal},
        {"MKD escape\x1b[31m", refusal},
        {"PASV", ""},
        {"STOR bell\x07.mp4", refusal},
        {"RNFR clip.mp4", "350 RNFR command successful."},
        {"RNTO del\x7f.mp4", refusal},
        {"MKD with  two spaces", "257 \"/with  two spaces\" created."},
    };
    std::vector<std::string> replies;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        for (const auto& c : cases) {
            if (c.command == "PASV") {
                int data = ftp.passiveData();
                replies.push_back("");
                ::close(data);
                continue;
            }
            replies.push_back(ftp.command(c.command));
        }
    });
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(replies.at(i), cases[i].reply) << cases[i].command;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(docs))
        left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"clip.mp4", "with  two spaces"}));
}

TEST_F(FtpServerTest, FailedLoginsAreSlowedDownAndEndTheSession) {
    double saved = kestrel::FtpConnection::failedLoginDelaySeconds;
    kestrel::FtpConnection::failedLoginDelaySeconds = 0.4;
    std::string replies;
    std::chrono::duration<double> took{};
    runOffMain([&] {
        RawFtp guesser(port, 3);
        guesser.line();
        auto started = std::chrono::steady_clock::now();
        // Guesses sent all at once are still answered one at a time, each later than the
        // last; the right password after the last failure comes too late.
        sendAll(guesser.fd(), "USER kestrel\r\nPASS a\r\nPASS b\r\nPASS c\r\nPASS s3cret\r\n");
        for (std::string line; !(line = guesser.line()).empty();)
            replies += line + "|";
        took = std::chrono::steady_clock::now() - started;
    });
    kestrel::FtpConnection::failedLoginDelaySeconds = saved;
    std::string tries = "331 Password required for kestrel|";
    for (int i = 0; i < kestrel::FtpConnection::maxFailedLogins; ++i)
        tries += "530 Login incorrect.|";
    EXPECT_EQ(replies, tries + "421 Too many failed logins.|");
    EXPECT_GE(took.count(), 0.4 + 0.8 + 1.2 - 0.1) << "the answers were not slowed down";
}

TEST_F(FtpServerTest, CommandsClientsRelyOnAreAnswered) {
    std::string movie = randomBytes(100000, 41);
    writeFile(docs / "movie.mp4", movie);
    writeFile(docs / "old.mp4", "old");
    fs::last_write_time(docs / "old.mp4",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 800));
    fs::create_directories(docs / "Empty");
    writeFile(docs / "Full" / "x", "x");
    writeFile(docs / "log.txt", "one,");
    struct Case {
        const char* command;
        const char* reply; // a regular expression
    };
    const Case cases[] = {
        {"MODE S", "200 Mode set to S\\."},
        {"MODE B", "504 .*"},
        {"STRU F", "200 Structure set to F\\."},
        {"STRU R", "504 .*"},
        {"MDTM movie.mp4", "213 \\d{14}"},
        {"MDTM nothing", "550 nothing No such file or directory\\."},
        {"MLST movie.mp4",
         "250-Listing movie.mp4\n type=file;size=100000;modify=\\d{14}; /movie.mp4\n250 End"},
        {"MLST Empty", "250-Listing Empty\n type=dir;size=\\d+;modify=\\d{14}; /Empty\n250 End"},
        {"RMD Empty", "250 RMD command successful\\."},
        {"RMD Full", "550 Full: .*"},
        {"RMD nothing", "550 nothing No such file or directory\\."},
        {"REST x", "501 .*"},
        {"ABOR", "226 ABOR command successful\\."},
    };
    std::vector<std::string> replies;
    std::string resumed, listing, appended, oldListing, facts;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        for (const auto& c : cases)
            replies.push_back(ftp.command(c.command));
        // A download resumed at an offset.
        int data = ftp.passiveData();
        replies.push_back(ftp.command("REST 99990"));
        ftp.command("RETR movie.mp4");
        resumed = readAll(data);
        ::close(data);
        ftp.reply();
        // LIST of one file lists that file; an old file shows its year.
        data = ftp.passiveData();
        ftp.command("LIST movie.mp4");
        listing = readAll(data);
        ::close(data);
        ftp.reply();
        data = ftp.passiveData();
        ftp.command("LIST old.mp4");
        oldListing = readAll(data);
        ::close(data);
        ftp.reply();
        data = ftp.passiveData();
        ftp.command("MLSD");
        facts = readAll(data);
        ::close(data);
        ftp.reply();
        // APPE continues a file.
        data = ftp.passiveData();
        ftp.command("APPE log.txt");
        sendAll(data, "two");
        ::close(data);
        appended = ftp.reply();
    });
    ASSERT_EQ(replies.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(std::regex_match(replies[i], std::regex(cases[i].reply)))
            << cases[i].command << " answered " << replies[i];
    }
    EXPECT_EQ(replies.back(), "350 Restarting at 99990. Send RETR to resume.");
    EXPECT_TRUE(resumed == movie.substr(99990)) << resumed.size();
    EXPECT_TRUE(
        std::regex_search(listing, std::regex("^total 1\r\n-rw.* 100000 .* movie\\.mp4\n$")))
        << listing;
    std::tm then{};
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                         std::chrono::hours(24 * 800));
    localtime_r(&t, &then);
    EXPECT_NE(oldListing.find("  " + std::to_string(then.tm_year + 1900) + " old.mp4\n"),
              std::string::npos)
        << oldListing;
    EXPECT_TRUE(std::regex_search(
        facts, std::regex("(^|\n)type=file;size=100000;modify=\\d{14}; movie\\.mp4\r\n")))
        << facts;
    EXPECT_TRUE(
        std::regex_search(facts, std::regex("(^|\n)type=dir;size=\\d+;modify=\\d{14}; Full\r\n")))
        << facts;
    EXPECT_EQ(appended, "226 Transfer complete.");
    EXPECT_EQ(readFile(docs / "log.txt"), "one,two");
    EXPECT_FALSE(fs::exists(docs / "Empty"));
}

TEST_F(FtpServerTest, InterruptedDownloadsResumeWithLftpAndCurl) {
    std::string movie = randomBytes(3 * 1024 * 1024 + 7, 42);
    writeFile(docs / "Artist - Title.mp3", movie);
    fs::path local = home / "client";
    fs::create_directories(local);
    // Half of it arrived before the interruption; the rest is fetched from there.
    writeFile(local / "Artist - Title.mp3", movie.substr(0, 1000000));
    std::string lftp = "lftp -e 'set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; ";
    std::string open = "quit' -u kestrel,s3cret -p " + std::to_string(port) + " 127.0.0.1";
    auto reget = runCommand("cd " + local.string() + " && " + lftp +
                            "reget \"Artist - Title.mp3\"; " + open);
    EXPECT_EQ(reget.status, 0) << reget.output;
    EXPECT_TRUE(readFile(local / "Artist - Title.mp3") == movie);

    writeFile(local / "curl.mp3", movie.substr(0, 2000000));
    auto curl = runCommand("curl -sS --max-time 60 -C - -o " + (local / "curl.mp3").string() + " " +
                           ftpUrl() + "Artist%20-%20Title.mp3");
    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_TRUE(readFile(local / "curl.mp3") == movie);
}

TEST_F(FtpServerTest, NamesListedComposedFetchTheFilesStoredDecomposed) {
    const std::string decomposed = "cafe\xcc\x81.mp4", composed = "caf\xc3\xa9.mp4";
    writeFile(docs / decomposed, "coffee");
    writeFile(docs /
                  ("Ne\xcc\x81"
                   "e") /
                  "x.mp3",
              "x");
    std::string size, retr, body, done, cwd, names;
    runOffMain([&] {
        RawFtp ftp(port);
        ftp.line();
        ftp.login("kestrel", "s3cret");
        int data = ftp.passiveData();
        ftp.command("NLST");
        names = readAll(data);
        ::close(data);
        ftp.reply();
        size = ftp.command("SIZE " + composed);
        data = ftp.passiveData();
        retr = ftp.command("RETR " + composed);
        body = readAll(data);
        ::close(data);
        done = ftp.reply();
        cwd = ftp.command("CWD N\xc3\xa9"
                          "e");
    });
    EXPECT_NE(names.find(composed + "\r\n"), std::string::npos) << "listed composed";
    EXPECT_EQ(size, "213 6");
    EXPECT_EQ(retr, "150 Opening BINARY mode data connection for '" + composed + "'.");
    EXPECT_EQ(body, "coffee");
    EXPECT_EQ(done, "226 Transfer complete.");
    EXPECT_EQ(cwd, "250 CWD command successful.");
}

const char* ftplibScript = R"PY(
import ftplib, io, sys, os
port, local = int(sys.argv[1]), sys.argv[2]
payload = os.urandom(3 * 1024 * 1024 + 17)
other = b"second version"
for passive in (True, False):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login("kestrel", "s3cret")
    ftp.set_pasv(passive)
    name = "up-%s.bin" % ("pasv" if passive else "port")
    ftp.storbinary("STOR " + name, io.BytesIO(payload))
    got = io.BytesIO(); ftp.retrbinary("RETR " + name, got.write)
    assert got.getvalue() == payload, "retr differs"
    ftp.storbinary("STOR " + name, io.BytesIO(other))
    got = io.BytesIO(); ftp.retrbinary("RETR " + name, got.write)
    assert got.getvalue() == other, "replaced file differs"
    names = ftp.nlst()
    assert name in names, names
    lines = []; ftp.retrlines("LIST", lines.append)
    assert any(l.endswith(" " + name) for l in lines), lines
    ftp.mkd("dir-%s" % passive)
    ftp.rename(name, "dir-%s/moved.bin" % passive)
    ftp.cwd("dir-%s" % passive)
    assert ftp.pwd() == "/dir-%s/" % passive, ftp.pwd()
    ftp.delete("moved.bin")
    ftp.quit()
    print("ok", "passive" if passive else "active")
open(os.path.join(local, "payload"), "wb").write(payload)
)PY";

TEST_F(FtpServerTest, FtplibStoresFetchesAndManagesFilesInBothModes) {
    fs::path local = home / "client";
    fs::create_directories(local);
    writeFile(local / "script.py", ftplibScript);
    auto r = runCommand("python3 " + (local / "script.py").string() + " " + std::to_string(port) +
                        " " + local.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ok passive"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ok active"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_directory(docs / "dir-True"));
    EXPECT_FALSE(fs::exists(docs / "dir-True" / "moved.bin"));
    EXPECT_EQ(deletedFilesStillHeldAfter(docs, 10), std::vector<std::string>{})
        << "each replaced version is let go of, or its space stays taken";
}

TEST_F(FtpServerTest, ClientsOnIPv6AreServedInBothDirections) {
    fs::path local = home / "client";
    std::string payload = randomBytes(300000, 6);
    writeFile(local / "six.mp4", payload);
    const std::string base = "ftp://kestrel:s3cret@[::1]:" + std::to_string(port) + "/";
    struct Mode {
        const char* name;
        const char* options;
    };
    // EPSV and EPRT: PASV and PORT can only name IPv4 addresses.
    const Mode modes[] = {{"epsv", ""}, {"eprt", "--ftp-port -"}};
    for (const auto& mode : modes) {
        std::string remote = std::string("six-") + mode.name + ".mp4";
        std::string curl = std::string("curl -sS -g --max-time 60 ") + mode.options + " ";
        auto up =
            runCommand(curl + "-T " + (local / "six.mp4").string() + " '" + base + remote + "'");
        EXPECT_EQ(up.status, 0) << mode.name << up.output;
        EXPECT_TRUE(readFile(docs / remote) == payload) << mode.name;
        auto list = runCommand(curl + "'" + base + "'");
        EXPECT_NE(list.output.find(" " + remote + "\n"), std::string::npos) << list.output;
        auto down =
            runCommand(curl + "-o " + (local / remote).string() + " '" + base + remote + "'");
        EXPECT_EQ(down.status, 0) << mode.name << down.output;
        EXPECT_TRUE(readFile(local / remote) == payload) << mode.name;
    }
    std::string pasv;
    runOffMain([&] {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            sendAll(fd, "USER kestrel\r\nPASS s3cret\r\nPASV\r\nQUIT\r\n");
            pasv = readAll(fd);
        }
        ::close(fd);
    });
    EXPECT_NE(pasv.find("230 User kestrel logged in.\r\n425 PASV names IPv4 addresses only; "
                        "use EPSV.\r\n"),
              std::string::npos)
        << pasv;
}

TEST_F(FtpServerTest, CurlUploadsListsAndDownloadsInEveryDataMode) {
    fs::path local = home / "client";
    std::string payload = randomBytes(5 * 1024 * 1024 + 3);
    writeFile(local / "clip.mp4", payload);
    struct Mode {
        const char* name;
        const char* options;
    };
    const Mode modes[] = {{"epsv", ""},
                          {"pasv", "--disable-epsv"},
                          {"eprt", "--ftp-port -"},
                          {"port", "--ftp-port - --disable-eprt"}};
    for (const auto& mode : modes) {
        std::string remote = std::string("clip-") + mode.name + ".mp4";
        std::string curl = std::string("curl -sS --max-time 60 ") + mode.options + " ";
        auto up =
            runCommand(curl + "-T " + (local / "clip.mp4").string() + " " + ftpUrl() + remote);
        EXPECT_EQ(up.status, 0) << mode.name << up.output;
        EXPECT_TRUE(readFile(docs / remote) == payload) << mode.name;
        auto list = runCommand(curl + ftpUrl());
        EXPECT_NE(list.output.find(" " + remote + "\n"), std::string::npos)
            << mode.name << list.output;
        auto down = runCommand(curl + "-o " + (local / remote).string() + " " + ftpUrl() + remote);
        EXPECT_EQ(down.status, 0) << mode.name << down.output;
        EXPECT_TRUE(readFile(local / remote) == payload) << mode.name;
    }
    auto refused = runCommand(
        "curl -sS --max-time 20 ftp://kestrel:nope@127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(refused.status, 67) << "login denied: " << refused.output;
}

TEST_F(FtpServerTest, LftpMirrorsAFolderTreeBothWays) {
    writeFile(docs / "Shows" / "S1" / "e1.mkv", randomBytes(200000, 1));
    writeFile(docs / "Shows" / "S1" / "e2.mkv", randomBytes(300, 2));
    writeFile(docs / "Shows" / "notes.txt", "notes");
    fs::create_directories(docs / "Shows" / "Empty");
    fs::path local = home / "client";
    writeFile(local / "Up" / "a" / "b" / "deep.bin", randomBytes(1500000, 3));
    writeFile(local / "Up" / "top.txt", "top");
    std::string lftp = "lftp -e 'set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                       "set xfer:clobber on; ";
    std::string open = "quit' -u kestrel,s3cret -p " + std::to_string(port) + " 127.0.0.1";
    auto down = runCommand(lftp + "mirror Shows " + (local / "Shows").string() + "; " + open);
    EXPECT_EQ(down.status, 0) << down.output;
    auto same =
        runCommand("diff -r " + (docs / "Shows").string() + " " + (local / "Shows").string());
    EXPECT_EQ(same.status, 0) << same.output;
    auto up = runCommand(lftp + "mirror -R " + (local / "Up").string() + " Up; " + open);
    EXPECT_EQ(up.status, 0) << up.output;
    auto sameUp = runCommand("diff -r " + (local / "Up").string() + " " + (docs / "Up").string());
    EXPECT_EQ(sameUp.status, 0) << sameUp.output;
}

// Runs each argument ("delete name", "rmd name", "rename from|to") through ftplib in one
// session and prints whether it was accepted.
const char* linkScript = R"PY(
import ftplib, sys
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(sys.argv[1]), timeout=20)
ftp.login("kestrel", "s3cret")
for line in sys.argv[2:]:
    verb, _, args = line.partition(" ")
    try:
        if verb == "delete": ftp.delete(args)
        elif verb == "rmd": ftp.rmd(args)
        elif verb == "rename": ftp.rename(*args.split("|"))
        print("ok", line)
    except ftplib.error_perm as e:
        print("refused", line, e)
ftp.quit()
)PY";

TEST_F(FtpServerTest, LinksAreRemovedAndRenamedAsLinksNeverTheirTargets) {
    fs::create_directories(docs / "real" / "inner");
    writeFile(docs / "real" / "precious.mp4", "precious");
    writeFile(docs / "real" / "inner" / "keep.mp4", "keep");
    writeFile(docs / "other.mp4", "other");
    writeFile(outside / "secret", "secret");
    fs::create_symlink("real/precious.mp4", docs / "shortcut.mp4");
    fs::create_symlink("real/precious.mp4", docs / "second.mp4");
    fs::create_symlink("real/precious.mp4", docs / "third.mp4");
    fs::create_symlink("real/inner", docs / "folder-link");
    fs::create_symlink(docs / "real", docs / "real-link");
    fs::create_symlink(outside / "secret", docs / "away");
    fs::create_directories(docs / "dest");
    fs::create_symlink("../real/precious.mp4", docs / "dest" / "old-link.mp4");
    auto precious = [&] { return readFile(docs / "real" / "precious.mp4") == "precious"; };
    auto isLink = [&](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); };
    struct Case {
        std::string command;
        bool accepted;
        std::function<bool()> holds;
    };
    const std::vector<Case> cases = {
        {"delete shortcut.mp4", true,
         [&] { return !fs::exists(fs::symlink_status(docs / "shortcut.mp4")) && precious(); }},
        {"delete /real-link/../second.mp4", true,
         [&] { return !fs::exists(fs::symlink_status(docs / "second.mp4")) && precious(); }},
        {"rename third.mp4|dest/moved.mp4", true,
         [&] {
             return isLink(docs / "dest" / "moved.mp4") && precious() &&
                    !fs::exists(docs / "dest" / "precious.mp4");
         }},
        // Renamed onto a link: the link is replaced, the file it led to stays.
        {"rename other.mp4|dest/old-link.mp4", true,
         [&] {
             return !isLink(docs / "dest" / "old-link.mp4") &&
                    readFile(docs / "dest" / "old-link.mp4") == "other" && precious();
         }},
        {"rmd folder-link", true,
         [&] {
             return !fs::exists(fs::symlink_status(docs / "folder-link")) &&
                    readFile(docs / "real" / "inner" / "keep.mp4") == "keep";
         }},
        {"rename real-link|dest/real-moved", true,
         [&] { return isLink(docs / "dest" / "real-moved") && fs::is_directory(docs / "real"); }},
        {"delete away", false,
         [&] { return isLink(docs / "away") && fs::exists(outside / "secret"); }},
        {"rename away|mine", false, [&] { return isLink(docs / "away"); }},
        {"delete ..", false, [&] { return fs::exists(docs / "real"); }},
        {"rmd .", false, [&] { return fs::exists(docs); }},
    };
    writeFile(home / "links.py", linkScript);
    std::string command = "python3 " + (home / "links.py").string() + " " + std::to_string(port);
    for (const auto& c : cases)
        command += " '" + c.command + "'";
    auto r = runCommand(command);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& c : cases) {
        EXPECT_NE(r.output.find((c.accepted ? "ok " : "refused ") + c.command), std::string::npos)
            << c.command << "\n"
            << r.output;
        EXPECT_TRUE(c.holds()) << c.command;
    }
}

TEST(FtpCommandTable, ShippedTableNamesAHandlerForEveryCommand) {
    std::ifstream in(std::string(KESTREL_SOURCE_DIR) + "/resources/ftp_commands.plist");
    std::stringstream text;
    text << in.rdbuf();
    auto table = kestrel::parseCommandTable(text.str());
    for (const char* word : {"user", "pass", "quit", "noop", "syst", "stat", "feat", "opts", "type",
                             "pwd",  "cwd",  "cdup", "list", "nlst", "mlst", "size", "retr", "stor",
                             "dele", "mkd",  "rnfr", "rnto", "pasv", "epsv", "port", "eprt", "lprt",
                             "mlsd", "rest", "mdtm", "rmd",  "appe", "abor", "mode", "stru"}) {
        EXPECT_EQ(table.count(word), 1u) << word;
    }
    EXPECT_EQ(table["mkd"], "doMkdir:");
    EXPECT_EQ(table["cdup"], "doCdUp:");
}

} // namespace
