/*
 * Exercises the transfer web server end to end: a fixture starts a real server on a loopback port
 * over scratch folders, and its tests send requests through the curl program or hand-written
 * sockets, then check the reply together with what is on disk. Requests built by curl(),
 * pageHeaders() and postHead() carry the running server's page token, read through a global that
 * SetUp fills, so the server must be up before they are called. Tests that change process-wide
 * settings, such as timeouts, file size limits or login delays, put the old value back. The tests
 * outside the fixture drive the zip writer, the login throttle, the upload name parser, the stored
 * password and the address choice directly.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/statvfs.h>
// The transfer web server against curl and a raw socket client on loopback.
#include <gtest/gtest.h>

#include "TransferTestSupport.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "transfer/HTTPServer.h"
#include "transfer/LoginThrottle.h"
#include "transfer/MyHTTPConnection.h"
#include "transfer/NetworkAddress.h"
#include "transfer/TransferServers.h"
#include "transfer/ZipStream.h"

using namespace transfertest;

namespace {

// The server under test, whose page token every request that changes files carries.
const kestrel::HTTPServer* serverUnderTest = nullptr;
// Asks the server each time instead of keeping a copy, because a restart brings a new token. Valid
// only inside an HttpServerTest once SetUp has finished, since the pointer refers to that
// fixture's own member.
std::string currentToken() {
    return serverUnderTest->pageToken();
}

// GoogleTest builds a new fixture object for each test, so servers, folders and ports are not
// shared between them. The three folders are siblings under one scratch directory: a request that
// climbs out of Documents with "../outside" would land on a real file, which is what gives the
// path tests their meaning.
class HttpServerTest : public ::testing::Test {
protected:
    // A failed ASSERT here returns early; GoogleTest then skips the test body but still calls
    // TearDown, so TearDown may meet a server that did not start.
    void SetUp() override {
        home = makeScratch("http");
        docs = home / "Documents";
        web = home / "web";
        outside = home / "outside";
        for (auto& d : {docs, web, outside})
            fs::create_directories(d);
        // The words "main page" are what later tests search for to tell that the page itself was
        // the answer.
        writeFile(web / "index.html", "<html>main page</html>");
        // The text "top secret" is looked for in replies: finding it means a file outside the
        // served folders was sent.
        writeFile(outside / "secret", "top secret");
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
        // number exists only after start(), which is why it is read back below.
        server.setPort(0);
        server.setFallbackPort(0);
        server.setDocumentRoot(web.string());
        server.setDocumentsFolder(docs.string());
        ASSERT_TRUE(server.start());
        port = server.listeningPort();
        ASSERT_NE(port, 0);
        // The request helpers read the token through this pointer, so it has to be set before a
        // test body builds its first request.
        serverUnderTest = &server;
    }
    // The server stops before its folders are removed, so no worker is still using them. Some
    // tests stop the server themselves, so a second stop() has to be harmless.
    void TearDown() override {
        server.stop();
        fs::remove_all(home);
    }
    // The path goes in exactly as given, with no percent-encoding. Callers encode it themselves
    // and put quotes around the result when it holds characters the shell would act on, such as &
    // or ?.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // curl's status line, headers and body; -i keeps the headers. It sends what the
    // transfer page sends: its origin and its token.
    CommandResult curl(const std::string& args) {
        // The time limit turns a server that hangs into a failed check instead of a blocked run.
        // With -sS curl hides its progress display but still prints errors.
        return runCommand("curl -sS -i --max-time 30 " + pageHeaders() + " " + args);
    }
    // The origin must name the same host and port as the address the request goes to, or the
    // server refuses changes. The IPv6 test therefore passes "[::1]" as the host.
    std::string pageHeaders(const std::string& host = "127.0.0.1") const {
        return "-H 'Origin: http://" + host + ":" + std::to_string(port) +
               "' -H 'X-Kestrel-Token: " + currentToken() + "'";
    }
    // Reads the code from the very start of the output. When there is no status line there, for
    // instance because curl could not connect, the result stays 0 and matches no expected status.
    static int status(const CommandResult& r) {
        int code = 0;
        std::sscanf(r.output.c_str(), "HTTP/1.1 %d", &code);
        return code;
    }

    // The server offers docs under /vid/ and the files of web under /, while nothing in outside
    // may be reachable.
    fs::path home, docs, web, outside;
    kestrel::HTTPServer server;
    // Changes whenever the server is restarted on port 0. HeaderTimeout holds a reference to this
    // field and updates it, so url() keeps pointing at the running server.
    std::uint16_t port = 0;
};

// Sends two files under one name. The second is much shorter, 70000 bytes after 3145733, so a
// replacement that wrote over the old file without cutting it would leave a tail and fail the
// comparison.
TEST_F(HttpServerTest, UploadStoresTheLastPathComponentByteForByteAndReplaces) {
    // The five extra bytes keep the size off a block boundary, so the last, partly filled read has
    // to be stored too.
    std::string first = randomBytes(3 * 1024 * 1024 + 5, 1);
    std::string second = randomBytes(70000, 2);
    writeFile(home / "a.bin", first);
    writeFile(home / "b.bin", second);
    // The pairs hold pointers to the contents, so the megabytes are not copied into the list.
    for (const auto& [local, expected] :
         {std::pair{home / "a.bin", &first}, std::pair{home / "b.bin", &second}}) {
        // The filename given here overrides the local one with a full Windows path, and only its
        // last component may become the stored name.
        auto r = curl("-F 'file=@" + local.string() +
                      ";filename=C:\\Videos\\clip.mp4' -F button=Submit " + url("/"));
        EXPECT_EQ(status(r), 200) << r.output.substr(0, 300);
        EXPECT_NE(r.output.find("main page"), std::string::npos)
            << "a post to / answers the main page";
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so a mismatch does not print
        // megabytes of random bytes.
        EXPECT_TRUE(readFile(docs / "clip.mp4") == *expected);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(docs))
        names.push_back(e.path().filename());
    // Comparing the whole listing also shows that no temporary file and no second copy stayed
    // behind.
    EXPECT_EQ(names, std::vector<std::string>{"clip.mp4"});
    // A file that is deleted while some process has it open no longer shows in the folder but
    // still takes room on the disk, so the listing above could not reveal it.
    EXPECT_EQ(deletedFilesStillHeldAfter(docs, 10), std::vector<std::string>{})
        << "the replaced version is let go of, or its space stays taken";
}

// Builds a form body with the file part first and the submit button's field after it. The boundary
// XyZ must match the one postHead() announces. The name goes in without escaping, which lets tests
// send control characters, and the data must not contain a line break followed by --XyZ.
std::string multipartBody(const std::string& name, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
           "\r\n--XyZ\r\nContent-Disposition: form-data; "
           "name=\"button\"\r\n\r\nSubmit\r\n--XyZ--\r\n";
}

// The length is a parameter of its own, so a test can announce more than it sends. Host and Origin
// both say x: the server compares these two with each other, so the request counts as coming from
// its own page although the connection goes to 127.0.0.1.
std::string postHead(size_t length, const std::string& path = "/") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nX-Kestrel-Token: " + currentToken() +
           "\r\nContent-Type: multipart/form-data; "
           "boundary=XyZ\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// Sends one upload in two writes with a pause between them, so the server's first read ends in the
// middle of the part's headers and it has to keep the unfinished piece until the rest arrives.
TEST_F(HttpServerTest, PartHeadersSplitAcrossChunksStillNameTheFile) {
    // Split inside a header line, and between the CR and the LF of a line end.
    struct Case {
        const char* name;
        // Counted from the start of the body. The boundary line takes 7 bytes and
        // "Content-Disposition: form-data; " another 32, so a split at 40 sends the "n" of "name="
        // in the first write and "ame=" in the second.
        size_t splitAt;
    };
    // The data itself begins with a line break and two dashes, as a boundary does. The parser must
    // go on comparing and hand those bytes back as contents when the rest does not match.
    std::string data = "\r\n-- not a marker\r\n" + randomBytes(200000, 3);
    const Case cases[] = {{"split1.bin", 40}, {"split2.bin", 48 + 14}};
    for (const auto& c : cases) {
        std::string body = multipartBody(c.name, data);
        size_t at = c.splitAt;
        // The search starts at 10 to pass over the line break that ends the boundary line at
        // offset 5. It finds the end of the Content-Disposition line, and the added 1 leaves the
        // CR in the first write and the LF in the second.
        if (std::string(c.name) == "split2.bin")
            at = body.find("\r\n", 10) + 1;
        std::string reply;
        runOffMain([&] {
            int fd = connectTo(port);
            int one = 1;
            // Without this option the system may hold back a small write to join it with others.
            // Together with the pause it makes the server receive the first piece by itself.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sendAll(fd, postHead(body.size()) + body.substr(0, at));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sendAll(fd, body.substr(at));
            char buf[4096];
            // One read is enough because only the status line is checked. Reading to the end would
            // wait, since this request does not ask for the connection to be closed.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            reply.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            ::close(fd);
        });
        // rfind() with position 0 can match only at the start, so this asks whether the reply
        // begins with the text. The same idiom is used throughout.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.name << reply;
        EXPECT_TRUE(readFile(docs / c.name) == data) << c.name;
    }
}

// Covers both ends of a body: the server must stop exactly at the announced length, so that the
// next request on the connection is understood, and must not store a body that stops short of it.
TEST_F(HttpServerTest, KeepAliveConnectionCarriesUploadsAndAShortBodyLeavesNoFile) {
    writeFile(docs / "keep.bin", "old");
    std::string replies;
    runOffMain([&] {
        int fd = connectTo(port);
        // Upload as the first request of the connection, then a listing on the same one.
        std::string body = multipartBody("fresh.bin", "fresh data");
        sendAll(fd, postHead(body.size(), "/") + body);
        // Goes out without waiting for the upload's reply, so its bytes may arrive right behind
        // the body. Asking for the connection to be closed is what lets readAll() reach an end.
        sendAll(fd, "GET /listVideosJson HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        replies = readAll(fd);
        ::close(fd);
        // A client that gives up half way through replacing keep.bin.
        fd = connectTo(port);
        std::string cut = multipartBody("keep.bin", randomBytes(100000, 4));
        // The head announces the full length of a body of more than 100000 bytes, but only 50000
        // are sent before the socket closes.
        sendAll(fd, postHead(cut.size()) + cut.substr(0, 50000));
        ::close(fd);
    });
    EXPECT_EQ(readFile(docs / "fresh.bin"), "fresh data");
    // The size 10 is the length of "fresh data".
    EXPECT_NE(replies.find("{\"name\":\"fresh.bin\",\"size\":10}"), std::string::npos) << replies;
    // The server notices the closed connection in its own time, so the folder is polled for up to
    // five seconds until just fresh.bin and keep.bin are in it. A temporary file of the cut upload
    // would count as a third entry.
    platform::RunLoop::main().runUntil(
        [&] {
            size_t n = 0;
            for (auto it = fs::directory_iterator(docs); it != fs::directory_iterator(); ++it)
                ++n;
            return n == 2;
        },
        5);
    // The old contents must survive, so a replacement may not touch the existing file before the
    // new body has arrived whole.
    EXPECT_EQ(readFile(docs / "keep.bin"), "old");
    size_t entries = 0;
    for (auto it = fs::directory_iterator(docs); it != fs::directory_iterator(); ++it)
        ++entries;
    EXPECT_EQ(entries, 2u) << "no partial file is left behind";
}

TEST_F(HttpServerTest, DownloadsServeRangesAndTheAddedHeaders) {
    std::string movie = randomBytes(100000, 5);
    writeFile(docs / "my clip.mp4", movie);
    writeFile(docs / "x.zip", "zipdata");
    writeFile(docs / "photo.JPG", "jpeg");
    writeFile(web / "sub" / "index.htm", "sub index");

    // Does not use curl(), because its -i would put the headers into the saved file and spoil the
    // comparison.
    auto whole = runCommand("curl -sS --max-time 30 -o " + (home / "got").string() +
                            " -w '%{http_code}' " + url("/vid/my%20clip.mp4"));
    EXPECT_EQ(whole.output, "200");
    EXPECT_TRUE(readFile(home / "got") == movie);

    auto range = curl("-r 10-19 " + url("/vid/my%20clip.mp4"));
    EXPECT_EQ(status(range), 206);
    EXPECT_NE(range.output.find("Content-Range: bytes 10-19/100000"), std::string::npos)
        << range.output;
    // Both ends of a byte range are inclusive, so 10-19 means ten bytes. They are the last ten of
    // the output because the body comes after the headers.
    EXPECT_EQ(range.output.substr(range.output.size() - 10), movie.substr(10, 10));

    // A zip is offered for saving and names itself twice: a plain form for simple clients and the
    // UTF-8 form that can hold any character.
    auto zip = curl(url("/vid/x.zip"));
    EXPECT_NE(zip.output.find("Content-Disposition: attachment; filename=\"x.zip\"; "
                              "filename*=UTF-8''x.zip\r\n"),
              std::string::npos)
        << zip.output;
    // -I sends a HEAD request, so just the headers come back. The upper-case extension must give
    // the same type as a lower-case one.
    auto jpg = curl("-I " + url("/vid/photo.JPG"));
    EXPECT_NE(jpg.output.find("Content-Type: image/jpeg\r\n"), std::string::npos) << jpg.output;
    auto plain = curl("-I " + url("/vid/my%20clip.mp4"));
    // A video must not be marked as an attachment, or the browser would save it instead of playing
    // it.
    EXPECT_EQ(plain.output.find("Content-Disposition"), std::string::npos);

    EXPECT_NE(curl(url("/")).output.find("main page"), std::string::npos);
    // A folder of the web root is answered with its index file, and index.htm counts as well as
    // index.html.
    EXPECT_NE(curl(url("/sub/")).output.find("sub index"), std::string::npos);
    EXPECT_EQ(status(curl("-X PUT " + url("/x"))), 405);
}

// Runs a table of Range headers against one file of 5000 bytes and checks the status, the
// Content-Range line and the exact bytes sent.
TEST_F(HttpServerTest, EveryFormOfByteRangeIsServedAndOnesPastTheEndAreRefused) {
    std::string movie = randomBytes(5000, 9);
    writeFile(docs / "m.mp4", movie);
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        // The slice of the file that the body must equal. A refused range has length 0, which
        // demands an empty body.
        size_t first, length;
    };
    // The last byte is number 4999. "-7" asks for the final seven bytes, so it starts at 5000 - 7
    // = 4993, and an end past the file is cut to 4999. A start at 5000 is already outside and
    // gives 416. A backwards range, an unknown unit and a list of ranges are ignored, and the
    // whole file comes with 200.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/5000", 0, 10},
        {"bytes=4990-", 206, "bytes 4990-4999/5000", 4990, 10},
        {"bytes=-7", 206, "bytes 4993-4999/5000", 4993, 7},
        {"bytes=4000-9999", 206, "bytes 4000-4999/5000", 4000, 1000},
        {"bytes=-9999", 206, "bytes 0-4999/5000", 0, 5000},
        {"bytes=5000-", 416, "bytes */5000", 0, 0},
        {"bytes=9-3", 200, nullptr, 0, 5000},
        {"items=1-2", 200, nullptr, 0, 5000},
        {"bytes=0-1,10-19", 200, nullptr, 0, 5000},
    };
    for (const auto& c : cases) {
        auto r = curl("-H 'Range: " + std::string(c.range) + "' " + url("/vid/m.mp4"));
        EXPECT_EQ(status(r), c.status) << c.range;
        // A row without an expected value skips this check; it does not demand that the header be
        // absent.
        if (c.contentRange) {
            EXPECT_NE(r.output.find("Content-Range: " + std::string(c.contentRange) + "\r\n"),
                      std::string::npos)
                << c.range << "\n"
                << r.output.substr(0, 300);
        }
        size_t bodyAt = r.output.find("\r\n\r\n");
        // Stops the test if the blank line is missing: npos + 4 wraps around to 3, and the next
        // line would compare the wrong part of the output.
        ASSERT_NE(bodyAt, std::string::npos) << c.range;
        EXPECT_TRUE(r.output.substr(bodyAt + 4) == movie.substr(c.first, c.length)) << c.range;
    }
    auto head = curl("-I " + url("/vid/m.mp4"));
    EXPECT_NE(head.output.find("Content-Length: 5000\r\n"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head.output;
    // Checks the shape of the HTTP date, not the time it gives.
    EXPECT_TRUE(std::regex_search(head.output,
                                  std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                             "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
        << head.output;
    // A keep-alive connection goes on after a download.
    auto twice =
        runCommand("curl -sS --max-time 30 -o /dev/null -o /dev/null -w '%{num_connects}\n' " +
                   url("/vid/m.mp4") + " " + url("/vid/m.mp4"));
    // curl reports how many new connections each transfer needed. The second download needs none,
    // which shows that the first one was kept open and used again.
    EXPECT_EQ(twice.output, "1\n0\n");
}

// Uses a file of 5242883 bytes, so a body cannot go out in a single small write, and checks whole
// and partial downloads for exact contents and exact length.
TEST_F(HttpServerTest, LargeBodiesArriveWholeAndTheConnectionCarriesTheNextReply) {
    std::string movie = randomBytes(5 * 1024 * 1024 + 3, 11);
    writeFile(docs / "big.mp4", movie);
    struct Case {
        const char* range;
        int status;
        size_t first, length;
    };
    // The lengths follow from inclusive ends: 1000-3001000 holds 3001000 - 1000 + 1 = 3000001
    // bytes. The suffix of 2100000 bytes starts at 5242883 - 2100000 = 3142883.
    const Case cases[] = {
        {nullptr, 200, 0, movie.size()},
        {"bytes=1000-3001000", 206, 1000, 3000001},
        {"bytes=-2100000", 206, movie.size() - 2100000, 2100000},
        {"bytes=4000000-", 206, 4000000, movie.size() - 4000000},
    };
    for (const auto& c : cases) {
        std::string label = c.range ? c.range : "whole";
        // The same download twice on one connection: the second reply is only whole if the
        // first body ended exactly at its announced length.
        std::string range = c.range ? "-H 'Range: " + std::string(c.range) + "' " : "";
        fs::path first = home / "first", second = home / "second";
        auto r = runCommand("curl -sS --max-time 60 " + range + "-o " + first.string() + " -o " +
                            second.string() + " -w '%{http_code} %{num_connects}\n' " +
                            url("/vid/big.mp4") + " " + url("/vid/big.mp4"));
        std::string code = std::to_string(c.status);
        // Expects the same status twice, with one new connection for the first transfer and none
        // for the second, for example "206 1" and then "206 0".
        EXPECT_EQ(r.output, code + " 1\n" + code + " 0\n") << label;
        std::string expected = movie.substr(c.first, c.length);
        EXPECT_TRUE(readFile(first) == expected) << label;
        EXPECT_TRUE(readFile(second) == expected) << label;
    }
}

TEST_F(HttpServerTest, NothingOutsideTheFoldersIsReachable) {
    // Links from both served folders to a file and to a folder outside. Their own paths look
    // harmless, so a check on the text of the address would let them through; the server has to
    // look at where they lead.
    fs::create_symlink(outside / "secret", docs / "link-out");
    fs::create_symlink(outside, docs / "folder-out");
    fs::create_symlink(outside, web / "dir-out");
    fs::create_symlink(outside / "secret", web / "web-link");
    // Covers dots and slashes written plainly, percent-encoded in lower and upper case, and a
    // double slash that could be taken for an absolute path. The last two entries lead nowhere
    // instead of outside and get the same 404, so the answer does not tell a forbidden file from a
    // missing one.
    const char* paths[] = {
        "/vid/../outside/secret",
        "/vid/%2e%2e/outside/secret",
        "/vid/..%2foutside%2fsecret",
        "/vid/%2E%2E%2Foutside/secret",
        "/vid/link-out",
        "/vid//etc/passwd",
        "/vid/folder-out/",
        "/vid/folder-out",
        "/vid/folder-out/secret",
        "/../outside/secret",
        "/%2e%2e/outside/secret",
        "/..%2foutside%2fsecret",
        "/dir-out/secret",
        "/web-link",
        "/vid/missing.mp4",
        "/listVideos?x",
    };
    for (const char* path : paths) {
        // By default curl resolves "/../" before sending. --path-as-is turns that off, so the
        // server receives the path as written in the table.
        auto r = curl(std::string("--path-as-is ") + url(path));
        EXPECT_EQ(status(r), 404) << path << "\n" << r.output.substr(0, 200);
        EXPECT_EQ(r.output.find("top secret"), std::string::npos) << path;
    }
}

// Compares the two listings of one folder. The JSON holds the playable files only, while the HTML
// page shows folders and the other files too; both leave out links that lead outside.
TEST_F(HttpServerTest, ListingsShowTheDocumentsFolder) {
    fs::create_directories(docs / "Folder");
    writeFile(docs / "x.mkv.mp4", "1");
    writeFile(docs / "X.MKV.MP4", "1");
    writeFile(docs / "x.aud", "1");
    writeFile(docs / "y.mp4", std::string(1536, 'y'));
    writeFile(docs / "<b>&bold.mp4", "b");
    // Links that lead out of the folder are not listed; one that stays inside is.
    fs::create_symlink(outside / "secret", docs / "out-link.mp4");
    fs::create_symlink(outside, docs / "out-folder");
    fs::create_symlink(docs / "y.mp4", docs / "in-link.mp4");

    auto json = runCommand("curl -sS " + url("/listVideosJson"));
    auto list = nlohmann::json::parse(json.output);
    std::set<std::string> names;
    for (const auto& e : list)
        names.insert(e["name"].get<std::string>());
    // Besides the links out, the folder, both .mkv.mp4 names and the .aud file are missing here.
    // They do appear on the HTML page, as the link count at the end of this test shows.
    EXPECT_EQ(names, (std::set<std::string>{"y.mp4", "<b>&bold.mp4", "in-link.mp4"}));
    for (const auto& e : list) {
        if (e["name"] == "y.mp4") {
            EXPECT_EQ(e["size"], 1536);
        }
    }

    auto page = runCommand("curl -sS " + url("/listVideos")).output;
    EXPECT_EQ(page.rfind("<html><head><title>Files from </title><style>", 0), 0u) << page;
    EXPECT_NE(page.find("<a href=\"..\">..</a><br />\n"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/vid/Folder/\">Folder/</a>\t\t("), std::string::npos) << page;
    // 1536 bytes are shown as 1.5 Kb. The date, the time and the zone offset depend on the
    // machine, so they are matched by shape alone.
    std::regex yLine("<a href=\"/vid/y.mp4\">y.mp4</a>\t\t\\(     1.5 Kb, \\d{4}-\\d\\d-\\d\\d "
                     "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\)<br />\n");
    EXPECT_TRUE(std::regex_search(page, yLine)) << page;
    // One name needs two kinds of escaping: percent-encoding inside the address and HTML entities
    // in the visible text.
    EXPECT_NE(page.find("<a href=\"/vid/%3Cb%3E%26bold.mp4\">&lt;b&gt;&amp;bold.mp4</a>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<b>bold"), std::string::npos) << "names are escaped";
    EXPECT_EQ(page.find("out-"), std::string::npos) << "links that lead out are not listed";
    // A plain HTML form cannot set a request header, so the listing page puts the token into the
    // form's address instead.
    EXPECT_NE(page.find("<form action=\"?token=" + currentToken() +
                        "\" method=\"post\" enctype=\"multipart/form-data\" "
                        "name=\"form1\" id=\"form1\"><label>upload file<input type=\"file\" "
                        "name=\"file\" id=\"file\" /></label><label><input type=\"submit\" "
                        "name=\"button\" id=\"button\" value=\"Submit\" /></label></form>"
                        "</body></html>"),
              std::string::npos);
    // The listing page's own form posts back to /listVideos: stored, and answered with the
    // listing that now shows it; every link of the listing leads to its file, or to the
    // folder's own page.
    writeFile(home / "up.bin", "via listing");
    auto post =
        curl("-F file=@" + (home / "up.bin").string() + " -F button=Submit " + url("/listVideos"));
    EXPECT_EQ(status(post), 200);
    EXPECT_NE(post.output.find(">up.bin</a>"), std::string::npos) << post.output;
    EXPECT_EQ(readFile(docs / "up.bin"), "via listing");
    std::regex link("<a href=\"(/vid/[^\"]+)\">");
    int links = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link);
         it != std::sregex_iterator(); ++it) {
        std::string href = (*it)[1];
        // Inside HTML an ampersand in an address is written as &amp;. A browser turns it back
        // before it sends the request, and so does this loop.
        for (size_t at; (at = href.find("&amp;")) != std::string::npos;)
            href.replace(at, 5, "&");
        auto r = runCommand("curl -sS -o /dev/null -w '%{http_code}' '" + url(href) + "'");
        EXPECT_EQ(r.output, "200") << href;
        ++links;
    }
    // The seven are Folder, x.mkv.mp4, X.MKV.MP4, x.aud, y.mp4, the bold name and in-link.mp4. The
    // page was fetched before up.bin was sent, so that file is not among them, and the ".." link
    // does not start with /vid/.
    EXPECT_EQ(links, 7) << page;
}

// A worker stuck in a send to a client that has stopped reading must not hold up stop(). The test
// brings a worker into that state and then measures whether stop() returns in time.
TEST_F(HttpServerTest, StoppingDuringADownloadEndsItAtOnce) {
    // A sparse file: large, but taking no room.
    {
        std::ofstream(docs / "film.mp4");
        fs::resize_file(docs / "film.mp4", 256 * 1024 * 1024);
    }
    std::string head;
    int client = -1;
    runOffMain([&] {
        client = connectTo(port);
        // With a small receive buffer the client can take in little unread data, so the server's
        // send blocks soon after the reply has begun.
        int small = 4096;
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sendAll(client, "GET /vid/film.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
        char buf[1024];
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        head.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        // The client now reads nothing more: the server's send waits on a full socket.
    });
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    std::atomic<bool> stopped{false};
    // stop() runs on a thread of its own because it may block. The main thread keeps its run loop
    // going and can give up after ten seconds.
    std::thread stopper([&] {
        server.stop();
        stopped = true;
        // The empty task wakes the run loop, so the flag is looked at again as soon as stop() has
        // returned.
        platform::RunLoop::main().post([] {});
    });
    platform::RunLoop::main().runUntil([&] { return stopped.load(); }, 10);
    // Taken before the client closes. Closing would release a stuck send, and a stop() that had
    // really waited for it would then look as if it had been in time.
    bool stoppedInTime = stopped;
    ::close(client); // lets a stop that still waits finish, so the test can end
    stopper.join();
    EXPECT_TRUE(stoppedInTime) << "stop waited for the client";
}

// Each refused upload needs the right status and a reason in words, and afterwards the folder must
// be exactly as it was before.
TEST_F(HttpServerTest, FailedUploadsAreAnsweredWithAReasonAndStoreNothing) {
    fs::create_directories(docs / "Folder.mp4");
    writeFile(docs / "keep.mp4", "old");
    // 304 characters, more than the 255 bytes that the usual Linux file systems allow for a name.
    const std::string longName = std::string(300, 'n') + ".mp4";
    // The button's field comes before the file here, the reverse of multipartBody(). The server
    // expects the file first and says so.
    std::string fieldFirst =
        "--XyZ\r\nContent-Disposition: form-data; name=\"button\"\r\n\r\nSubmit\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"late.mp4\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\ndata\r\n--XyZ--\r\n";
    // Content-Length will be right for this body, so the missing end marker is the only sign that
    // it is incomplete. It names an existing file, so a mistake would show as changed contents.
    std::string unclosed = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"keep.mp4\"\r\n\r\nnew contents without an end";
    struct Case {
        const char* label;
        std::string body;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"name too long", multipartBody(longName, "x"), 400, "too long"},
        {"name of a folder", multipartBody("Folder.mp4", "x"), 409, "A folder named Folder.mp4"},
        {"no closing boundary", unclosed, 400, "closing boundary"},
        {"field before the file", fieldFirst, 400, "first field"},
    };
    for (const auto& c : cases) {
        std::string reply;
        runOffMain([&] {
            int fd = connectTo(port);
            sendAll(fd, postHead(c.body.size()) + c.body);
            ::shutdown(fd, SHUT_WR);
            // The client has shut its sending side, which tells the server that no further request
            // follows. The server can then close after its reply, and the read comes to an end.
            reply = readAll(fd);
            ::close(fd);
        });
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.label << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << c.label << reply;
    }
    EXPECT_EQ(readFile(docs / "keep.mp4"), "old");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(docs))
        names.insert(e.path().filename());
    // An exact comparison, so a leftover temporary file would fail it too.
    EXPECT_EQ(names, (std::set<std::string>{"Folder.mp4", "keep.mp4"}));
}

TEST_F(HttpServerTest, AnUploadThatFillsTheDeviceIsAnsweredInsufficientStorage) {
    // The file size limit of this process stands in for a full device: writes past it fail
    // as they would on one.
    writeFile(home / "big.bin", randomBytes(3 * 1024 * 1024, 31));
    std::string body = multipartBody("big.mp4", readFile(home / "big.bin"));
    // The limit applies to the whole process, and the server runs inside this one. The test's own
    // 3 MiB file is therefore written before the limit is lowered.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // A write past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write returns an error instead, which is what the server has to handle.
    auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit alone. The hard limit keeps its value, because a process without
    // privileges could not raise it again afterwards.
    rlimit limit{1024 * 1024, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string reply;
    runOffMain([&] {
        int fd = connectTo(port);
        sendAll(fd, postHead(body.size()) + body);
        ::shutdown(fd, SHUT_WR);
        reply = readAll(fd);
        ::close(fd);
    });
    // The limit goes back first and the signal handler second. In the other order a large write in
    // between could end the process.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(reply.rfind("HTTP/1.1 507", 0), 0u) << reply;
    EXPECT_NE(reply.find("not enough space"), std::string::npos) << reply;
    EXPECT_TRUE(fs::is_empty(docs)) << "nothing is left behind";
}

// Checks the announced length against the free space in two ways: with a client that sends a head
// and nothing more, and with curl, which can wait for permission before it sends a large body.
TEST_F(HttpServerTest, AnUploadLargerThanTheFreeSpaceIsRefusedBeforeItsBody) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(docs.c_str(), &vfs), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast makes the
    // product 64 bits wide, so it does not overflow on large disks.
    const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    // A raw client that announces more than the device holds and sends no body: the answer
    // comes at once, not after a body that never comes (the client's wait is bounded).
    std::string reply;
    runOffMain([&] {
        int fd = connectTo(port);
        // Announces 1 GiB more than is free, so some space released in the meantime does not make
        // the upload fit. The sending side stays open here, so the server cannot be answering
        // because the stream has ended.
        sendAll(fd, postHead(static_cast<size_t>(free + (1ULL << 30))));
        reply = readAll(fd);
        ::close(fd);
    });
    EXPECT_EQ(reply.rfind("HTTP/1.1 507", 0), 0u) << reply;
    EXPECT_NE(reply.find("not enough space"), std::string::npos) << reply;
    // curl with a sparse file larger than the free space: it asks to continue first, is
    // refused, and never sends the body.
    fs::path huge = home / "huge.mp4";
    { std::ofstream(huge.string(), std::ios::binary).put('x'); }
    // Growing the file this way allots no blocks, so it can be larger than the space that is left.
    fs::resize_file(huge, free + (1ULL << 30));
    auto r =
        runCommand("curl -sS -o /dev/null -w '%{http_code} %{size_upload}' --max-time 60 " +
                   pageHeaders() + " -F file=@" + huge.string() + " -F button=Submit " + url("/"));
    unsigned long long sent = 0;
    int code = 0;
    std::sscanf(r.output.c_str(), "%d %llu", &code, &sent);
    EXPECT_EQ(code, 507) << r.output;
    // The limit of 64 MiB leaves room for data that curl may have sent before the refusal reached
    // it, yet is far below the size of the file.
    EXPECT_LT(sent, 64ULL << 20) << "the body was not read: " << r.output;
    EXPECT_TRUE(fs::is_empty(docs));
}

// Unlike the refusal up front, the announced size fits here and the failure comes in the middle of
// the body. The server must then answer and stop reading instead of taking in the other 255 MiB.
TEST_F(HttpServerTest, AWriteThatFailsEndsTheUploadAtOnce) {
    // The file size limit of this process stands in for a device that fills up during the
    // upload: 1 MiB can be written, the file sent is 256 MiB (sparse, so quick to make).
    fs::path big = home / "big.bin";
    { std::ofstream(big.string(), std::ios::binary) << randomBytes(2 * 1024 * 1024, 32); }
    const unsigned long long total = 256ULL << 20;
    fs::resize_file(big, total);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024 * 1024, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
    // curl inherits the lowered limit but is not hindered by it: it reads the large file and
    // writes no file of its own.
    auto r =
        runCommand("curl -sS -o /dev/null -w '%{http_code} %{size_upload}' --max-time 120 " +
                   pageHeaders() + " -F file=@" + big.string() + " -F button=Submit " + url("/"));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    int code = 0;
    unsigned long long sent = 0;
    std::sscanf(r.output.c_str(), "%d %llu", &code, &sent);
    EXPECT_EQ(code, 507) << r.output;
    // Half the file, 128 MiB, is far more than socket buffers hold, so staying below it means that
    // the server did not read on to the end.
    EXPECT_LT(sent, total / 2) << "the client was not read to the end: " << r.output;
    EXPECT_TRUE(fs::is_empty(docs)) << "the partial file is removed";
}

// A viewer who pauses a film stops reading while the connection stays open. The server must wait
// through that pause and then send the rest unchanged.
TEST_F(HttpServerTest, AReaderThatPausesLongerThanAMinuteKeepsItsDownload) {
    const std::string movie = randomBytes(8 * 1024 * 1024, 40);
    writeFile(docs / "paused.mp4", movie);
    std::string got;
    runOffMain(
        [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // Done before connecting, because the receive window that TCP offers is settled while
            // the connection is being set up.
            shrinkReceiveBuffer(fd);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            sendAll(fd, "GET /vid/paused.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            // The pause of 65 seconds is just over a minute. The small receive buffer keeps the
            // server's send blocked meanwhile, because the rest of the 8 MiB does not fit in it.
            got = readWithPause(fd, 256 * 1024, 65);
            ::close(fd);
        },
        200);
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // The 4 is the blank line between headers and body. Comparing sizes first gives a readable
    // message when the download was cut.
    EXPECT_EQ(got.size() - body - 4, movie.size()) << "the download was cut during the pause";
    EXPECT_TRUE(got.substr(body + 4) == movie);
}

// If-Range lets a client resume only if the file is still the one it began with. A match gives the
// asked range with 206; otherwise the whole file comes with 200, so parts of two versions are not
// joined.
TEST_F(HttpServerTest, IfRangeOfAnotherVersionGetsTheWholeFile) {
    std::string movie = randomBytes(5000, 12);
    writeFile(docs / "m.mp4", movie);
    auto head = curl("-I " + url("/vid/m.mp4"));
    // The matches point into head.output, so that string must stay alive and unchanged until the
    // last use of etag below.
    std::smatch etag, modified;
    ASSERT_TRUE(std::regex_search(head.output, etag, std::regex("ETag: (\"[^\"]+\")\r\n")))
        << head.output;
    ASSERT_TRUE(std::regex_search(head.output, modified, std::regex("Last-Modified: ([^\r]+)\r\n")))
        << head.output;
    struct Case {
        std::string ifRange;
        int status;
    };
    // The tag and the date are accepted exactly as the server sent them. The form with W/ marks a
    // weak tag, which does not promise identical bytes and so may not be used to resume, even
    // though the rest of it matches.
    const Case cases[] = {
        {etag[1], 206},
        {modified[1], 206},
        {"\"stale-tag\"", 200},
        {"W/" + std::string(etag[1]), 200},
        {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
    };
    for (const auto& c : cases) {
        auto r = curl("-r 100-199 -H 'If-Range: " + c.ifRange + "' " + url("/vid/m.mp4"));
        EXPECT_EQ(status(r), c.status) << c.ifRange;
        size_t bodyAt = r.output.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos);
        EXPECT_TRUE(r.output.substr(bodyAt + 4) ==
                    (c.status == 206 ? movie.substr(100, 100) : movie))
            << c.ifRange;
    }
    // The file changes between the first part and the resumption with If-Range.
    writeFile(docs / "m.mp4", randomBytes(5000, 13));
    // The new contents have the same size and are dated an hour back. A comparison by size, or one
    // that looks only for a newer date, would take the file for unchanged.
    fs::last_write_time(docs / "m.mp4", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto resumed =
        curl("-r 100-199 -H 'If-Range: " + std::string(etag[1]) + "' " + url("/vid/m.mp4"));
    EXPECT_EQ(status(resumed), 200) << "the changed file is sent whole";
}

// Each pair of names differs by one round of percent-decoding, so a path decoded twice, or not at
// all, would bring up the wrong contents or none.
TEST_F(HttpServerTest, DownloadNamesAreDecodedOnce) {
    writeFile(docs / "my%20clip.mp4", "escaped name");
    writeFile(docs / "my clip.mp4", "plain name");
    writeFile(docs / "pct%41.mp4", "percent A");
    writeFile(docs / "pctA.mp4", "letter A");
    writeFile(web / "a%2520b.html", "web escaped");
    struct Case {
        const char* path;
        const char* body;
    };
    // "%2520" becomes "%20" after one round, which is part of a real file name here. A second
    // round would make it a space and fetch "my clip.mp4" instead. In the same way "%252520" must
    // end as "%2520" for the page's own files.
    const Case cases[] = {
        {"/vid/my%2520clip.mp4", "escaped name"}, {"/vid/my%20clip.mp4", "plain name"},
        {"/vid/pct%2541.mp4", "percent A"},       {"/vid/pct%41.mp4", "letter A"},
        {"/a%252520b.html", "web escaped"},
    };
    for (const auto& c : cases) {
        auto r = runCommand("curl -sS --max-time 30 " + url(c.path));
        EXPECT_EQ(r.output, c.body) << c.path;
    }
}

TEST_F(HttpServerTest, UploadTemporariesAreNeverListedAndStaleOnesGoAtStart) {
    writeFile(docs / ".upload-123.part", "left by a crash");
    writeFile(docs / "Sub" / ".upload-9.part", "left by a crash");
    writeFile(docs / "clip.mp4", "clip");
    EXPECT_EQ(runCommand("curl -sS " + url("/listVideosJson")).output,
              "[{\"name\":\"clip.mp4\",\"size\":4}]")
        << "not listed while it is there";
    EXPECT_EQ(runCommand("curl -sS " + url("/listVideos")).output.find(".upload-"),
              std::string::npos);
    // Leftovers are cleared when the server starts, so a restart is needed to see it. The files in
    // Documents and in its subfolder must both go, while clip.mp4 stays.
    server.stop();
    ASSERT_TRUE(server.start());
    // Starting again on port 0 may give another number, so the fixture's copy is refreshed.
    port = server.listeningPort();
    EXPECT_FALSE(fs::exists(docs / ".upload-123.part"));
    EXPECT_FALSE(fs::exists(docs / "Sub" / ".upload-9.part"));
    EXPECT_EQ(readFile(docs / "clip.mp4"), "clip");
}

// A loopback port free at the time of asking.
std::uint16_t freePort() {
    // The port in addr stays 0, which makes bind() choose a free one, and getsockname() writes the
    // choice back into addr. The socket is closed before the caller gets the number.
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

// Restarts the test's server with another header timeout, and puts the usual one back.
class HeaderTimeout {
public:
    // The old value is saved in the initialiser list, before restart() overwrites the shared
    // setting. Create this inside a test of the fixture, whose server is already running.
    HeaderTimeout(kestrel::HTTPServer& server, std::uint16_t& port, double seconds)
        : server_(server), port_(port), saved_(kestrel::HTTPServer::headerTimeoutSeconds) {
        restart(seconds);
    }
    // Leaves the server running again, perhaps on another port, so the fixture's TearDown finds it
    // in the usual state.
    ~HeaderTimeout() { restart(saved_); }

private:
    // The timeout is a static member, changed while the server is stopped so that no running
    // connection sees it switch. The new port goes out through the reference, so the test's later
    // requests reach the restarted server.
    void restart(double seconds) {
        server_.stop();
        kestrel::HTTPServer::headerTimeoutSeconds = seconds;
        EXPECT_TRUE(server_.start());
        port_ = server_.listeningPort();
    }
    kestrel::HTTPServer& server_;
    std::uint16_t& port_;
    double saved_;
};

// Whether the server has closed `fd`'s connection: what it sent is read and dropped.
bool closedByServer(int fd) {
    char buf[4096];
    ssize_t n;
    // Reads without waiting until nothing is left. A result of 0 then means that the other side
    // closed, while "would block" means that the connection is open but quiet. What is read here
    // is lost, so use this on connections whose replies do not matter.
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    // errno says something only after a failed read, hence the check of the sign first. Errors
    // other than "would block", such as a reset, count as closed.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Looks at each connection anew on every call and drops the data waiting on it, so it can be
// polled while the server is closing connections.
size_t stillOpen(const std::vector<int>& fds) {
    return static_cast<size_t>(
        std::count_if(fds.begin(), fds.end(), [](int fd) { return !closedByServer(fd); }));
}

// The from argument selects the client's loopback address, so tests on one machine can act as
// several hosts. The request asks for the connection to be closed, so the reply can be read to its
// end.
std::string getFrom(std::uint16_t port, int from, const std::string& path) {
    std::string reply;
    runOffMain([&] {
        int fd = connectTo(port, from);
        sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        reply = readAll(fd);
        ::close(fd);
    });
    return reply;
}

// One address opens many connections and leaves each header unfinished. The server must cut that
// address back to its share and still answer a client from another address promptly.
TEST_F(HttpServerTest, OneHostsHalfSentRequestsDoNotLockOthersOut) {
    // A header timeout far longer than the test: only the per-address share can free the
    // workers this host takes.
    HeaderTimeout longWait(server, port, 600);
    std::vector<int> stalled;
    runOffMain([&] {
        for (int i = 0; i < 130; ++i) {
            int fd = connectTo(port, 2);
            // The blank line that ends a header is missing, so the server keeps waiting for more.
            // Connections that failed are not recorded, so no invalid descriptor reaches the
            // checks or close().
            if (fd >= 0 && sendAll(fd, "GET /listVideosJson HTTP/1.1\r\nHost: x\r\n"))
                stalled.push_back(fd);
        }
    });
    // If no more connections than the share had been made, the checks below would pass without the
    // server having cut any.
    ASSERT_GT(stalled.size(), kestrel::HTTPServer::maxConnectionsPerAddress);
    platform::RunLoop::main().runUntil(
        [&] { return stillOpen(stalled) <= kestrel::HTTPServer::maxConnectionsPerAddress; }, 30);
    // The wait above accepts anything up to the share. This demands exactly the share, so cutting
    // too many connections fails as well.
    EXPECT_EQ(stillOpen(stalled), kestrel::HTTPServer::maxConnectionsPerAddress)
        << "the host keeps its share, no more";
    auto started = std::chrono::steady_clock::now();
    std::string reply = getFrom(port, 3, "/listVideosJson");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    // Twenty seconds is far below the header timeout of 600, so a reply within it cannot come from
    // stalled requests running out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << "another host is served without waiting for the stalled requests";
    for (int fd : stalled)
        ::close(fd);
}

// Gives back -1 with the socket already closed when the connection fails, so callers test the sign
// before use. The receive timeout of ten seconds keeps a silent server from blocking a read for
// good.
int connectTo6(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Repeats listing, download and upload over IPv6, then checks that the share per address holds
// there too and that an IPv4 client is still served.
TEST_F(HttpServerTest, ClientsOnIPv6AreServedAndHeldToTheirShare) {
    HeaderTimeout longWait(server, port, 600);
    const std::string payload = randomBytes(3 * 1024 * 1024 + 11, 8);
    writeFile(docs / "six.bin", payload);
    writeFile(home / "up6.bin", randomBytes(200000, 9));
    // Opens a single quote that each use closes after its path. The quotes keep the shell from
    // treating the brackets as a pattern, and -g does the same for curl's own patterns.
    const std::string base = "'http://[::1]:" + std::to_string(port);
    auto list = runCommand("curl -sS -g --max-time 30 " + base + "/listVideosJson'");
    EXPECT_NE(list.output.find("\"six.bin\""), std::string::npos) << list.output;
    auto down = runCommand("curl -sS -g --max-time 60 -o " + (home / "six.out").string() + " " +
                           base + "/vid/six.bin'");
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_TRUE(readFile(home / "six.out") == payload);
    auto up = runCommand("curl -sS -g --max-time 60 -o /dev/null -w '%{http_code}' " +
                         pageHeaders("[::1]") + " -F file=@" + (home / "up6.bin").string() +
                         " -F button=Submit " + base + "/'");
    EXPECT_EQ(up.output, "200");
    EXPECT_TRUE(readFile(docs / "up6.bin") == readFile(home / "up6.bin"));

    std::vector<int> stalled;
    runOffMain([&] {
        // The loop must open at least as many connections as one address may hold, because the
        // check below asks for exactly that number. Raise the 40 if the share grows beyond it.
        for (int i = 0; i < 40; ++i) {
            int fd = connectTo6(port);
            if (fd >= 0 && sendAll(fd, "GET / HTTP/1.1\r\nHost:"))
                stalled.push_back(fd);
        }
    });
    platform::RunLoop::main().runUntil(
        [&] { return stillOpen(stalled) <= kestrel::HTTPServer::maxConnectionsPerAddress; }, 30);
    EXPECT_EQ(stillOpen(stalled), kestrel::HTTPServer::maxConnectionsPerAddress);
    std::string reply = getFrom(port, 3, "/listVideosJson");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    for (int fd : stalled)
        ::close(fd);
}

// The timeout must end connections that are waiting for a header, whatever their state, but must
// leave alone a reply that is still being sent.
TEST_F(HttpServerTest, AHeaderThatNeverEndsIsCutButAReplyTakesItsTime) {
    HeaderTimeout shortWait(server, port, 1);
    // Each connection in its own state: never a byte, half a header, and a header sent
    // whole and then idle after its reply (the keep-alive wait).
    const std::vector<std::string> openings = {
        "", "GET /listVideosJson HTTP/1.1\r\nHost:", "GET /listVideosJson HTTP/1.1\r\n\r\n"};
    std::vector<int> fds;
    runOffMain([&] {
        for (const auto& opening : openings) {
            int fd = connectTo(port, 4);
            sendAll(fd, opening);
            fds.push_back(fd);
        }
    });
    // With a timeout of one second, the three connections should be gone well within the twenty
    // seconds allowed.
    platform::RunLoop::main().runUntil([&] { return stillOpen(fds) == 0; }, 20);
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(closedByServer(fds[i])) << "connection " << i << " is still open";
        ::close(fds[i]);
    }
    // A download slower than the header timeout is not cut: the guard only watches the wait
    // for a header.
    writeFile(docs / "big.bin", randomBytes(64 * 1024 * 1024, 5));
    std::string body;
    // 64 MiB is more than the socket buffers take, so the server is still in the middle of its
    // reply when the client has paused for 2.5 seconds, longer than the timeout of one second.
    runOffMain([&] {
        int fd = connectTo(port, 4);
        sendAll(fd, "GET /vid/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The reply fills the socket's buffers and waits, past the header timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        body = readAll(fd);
        ::close(fd);
    });
    size_t at = body.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(body.size() - at - 4, 64u * 1024 * 1024);
}

// Two different lengths, or a length together with chunks, leave it open where the body ends, and
// the bytes after it could be taken for another request. Such a head must be refused with 400.
TEST_F(HttpServerTest, ConflictingContentLengthsAreRefused) {
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    // Exactly 15 bytes, "path=" with 5, "%2F" with 3 and "nothing" with 7. A 404 in the table
    // therefore means that the request was accepted and read, and that the named file does not
    // exist.
    const std::string body = "path=%2Fnothing";
    const Case cases[] = {
        {"one length", "Content-Length: 15\r\n", 404},
        {"the same length twice", "Content-Length: 15\r\nContent-Length: 15\r\n", 404},
        {"two lengths", "Content-Length: 15\r\nContent-Length: 4\r\n", 400},
        {"a list of two", "Content-Length: 15, 4\r\n", 400},
        {"a length and chunks", "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n", 400},
    };
    for (const auto& c : cases) {
        std::string reply;
        runOffMain([&] {
            int fd = connectTo(port);
            sendAll(fd, "POST /delete HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Origin: http://x\r\nX-Kestrel-Token: " +
                            currentToken() + "\r\n" + c.headers + "\r\n" + body);
            reply = readAll(fd);
            ::close(fd);
        });
        int code = 0;
        std::sscanf(reply.c_str(), "HTTP/1.1 %d", &code);
        EXPECT_EQ(code, c.status) << c.name << "\n" << reply;
    }
}

// Tries reading, uploading and deleting with each account. Refused requests must change nothing on
// disk and must not give away the file's name or contents.
TEST_F(HttpServerTest, APasswordGuardsThePageAndTheDownloadsWithBasicAuth) {
    writeFile(docs / "clip.mp4", "clip");
    // Failed logins are answered with a delay, which is shortened here so the many refused
    // requests do not slow the run. It is shared by the process, so the old value goes back at the
    // end.
    double saved = kestrel::MyHTTPConnection::failedLoginDelaySeconds;
    kestrel::MyHTTPConnection::failedLoginDelaySeconds = 0.05;
    // Set while the server is running and meant to hold from the next request on. The password
    // contains a colon, which Basic authentication allows, so the server must split the account at
    // the first colon only. The space and the accented letter must survive as well.
    server.setLogin(kestrel::FtpLogin{"kestrel", "pä ss:word"});
    struct Case {
        const char* account;
        int status;
    };
    // The right account comes last on purpose: its delete request is accepted and removes
    // clip.mp4, which the earlier rows need.
    const Case cases[] = {{"", 401},
                          {"-u kestrel:wrong", 401},
                          {"-u other:'pä ss:word'", 401},
                          {"-u kestrel:'pä ss:word'", 200}};
    for (const auto& c : cases) {
        for (const char* path :
             {"/", "/vid/clip.mp4", "/listVideosJson", "/folder?path=%2F", "/zip?path=%2F"}) {
            auto r = curl(std::string(c.account) + " '" + url(path) + "'");
            EXPECT_EQ(status(r), c.status) << c.account << " " << path;
            if (c.status == 401) {
                EXPECT_NE(r.output.find("WWW-Authenticate: Basic realm="), std::string::npos);
                EXPECT_EQ(r.output.find("clip"), std::string::npos) << r.output;
            }
        }
        writeFile(home / "up.bin", "up");
        auto up = curl(std::string(c.account) + " -F file=@" + (home / "up.bin").string() +
                       " -F button=Submit " + url("/"));
        EXPECT_EQ(status(up), c.status) << c.account;
        // The file must exist exactly when the login was accepted. It is removed after each round,
        // so that one account's upload cannot be mistaken for the next one's.
        EXPECT_EQ(fs::exists(docs / "up.bin"), c.status == 200) << c.account;
        fs::remove(docs / "up.bin");
        auto del = curl(std::string(c.account) + " -d path=/clip.mp4 " + url("/delete"));
        // The reverse of the upload check: the file is gone only if the delete request was
        // accepted.
        EXPECT_EQ(fs::exists(docs / "clip.mp4"), c.status != 200) << c.account;
    }
    // Without a password the page is open again.
    server.setLogin(std::nullopt);
    EXPECT_EQ(status(curl(url("/listVideosJson"))), 200);
    kestrel::MyHTTPConnection::failedLoginDelaySeconds = saved;
}

// First checks what the folder listing shows, then runs a row of changes, with attempts to reach
// outside the documents or to use names that are not allowed.
TEST_F(HttpServerTest, ThePageListsMakesRenamesAndDeletesInsideTheDocumentsOnly) {
    fs::create_directories(docs / "Music" / "Live");
    writeFile(docs / "Music" / "song.mp3", std::string(3000, 's'));
    writeFile(docs / "Music" / "song.aud", "companion");
    writeFile(docs / "Music" / ".hidden", "h");
    writeFile(docs / "top.mp4", "t");
    fs::create_symlink(outside, docs / "Music" / "away");
    fs::create_symlink(docs / "top.mp4", docs / "Music" / "top-link.mp4");

    auto listing =
        nlohmann::json::parse(runCommand("curl -sS '" + url("/folder?path=%2FMusic") + "'").output);
    EXPECT_EQ(listing["path"], "/Music");
    EXPECT_GT(listing["free"].get<std::uint64_t>(), 0u);
    std::vector<std::string> shown;
    // A slash is added to folders, so a single comparison checks names, order and kind.
    for (const auto& e : listing["entries"])
        shown.push_back(e["name"].get<std::string>() + (e["folder"].get<bool>() ? "/" : ""));
    EXPECT_EQ(shown, (std::vector<std::string>{"Live/", "song.mp3", "top-link.mp4"}))
        << "folders first, then files; no companions, hidden files or links out";
    // Entry 1 is song.mp3, after the folder Live, and has 3000 bytes.
    EXPECT_EQ(listing["entries"][1]["size"], 3000);

    struct Case {
        const char* action;
        std::string form;
        int status;
        // Looks at the disk after the request. The lambdas run only when called in the loop, so
        // they see the result of their own row and not the state when the table was built.
        std::function<bool()> done;
    };
    // The rows run in order on the same files and build on each other: song.mp3 becomes tune.mp3
    // in one row and is used under that name in a later one, and Music is deleted last. Keep that
    // order when adding rows.
    const Case cases[] = {
        {"/mkdir", "path=/Music&name=New Folder", 200,
         [&] { return fs::is_directory(docs / "Music" / "New Folder"); }},
        {"/mkdir", "path=/Music&name=Live", 409, [] { return true; }},
        {"/mkdir", "path=/../outside&name=x", 404, [&] { return !fs::exists(outside / "x"); }},
        {"/mkdir", "path=/Music/away&name=x", 404, [&] { return !fs::exists(outside / "x"); }},
        {"/mkdir", "path=/&name=a/b", 400, [&] { return !fs::exists(docs / "a"); }},
        {"/mkdir", "path=/&name=..", 400, [] { return true; }},
        {"/rename", "path=/Music/song.mp3&name=tune.mp3", 200,
         [&] { return fs::exists(docs / "Music" / "tune.mp3"); }},
        {"/rename", "path=/top.mp4&name=../escaped.mp4", 400,
         [&] { return fs::exists(docs / "top.mp4") && !fs::exists(home / "escaped.mp4"); }},
        {"/rename", "path=/Music/tune.mp3&name=Live", 409,
         [&] { return fs::exists(docs / "Music" / "tune.mp3"); }},
        {"/rename", "path=/../outside/secret&name=mine", 404,
         [&] { return fs::exists(outside / "secret"); }},
        {"/delete", "path=/Music/away", 200,
         [&] {
             // symlink_status() looks at the link itself; a plain exists() would follow it to the
             // folder outside. Deleting a link must remove the link and leave its target alone.
             return !fs::exists(fs::symlink_status(docs / "Music" / "away")) &&
                    fs::exists(outside / "secret");
         }},
        {"/delete", "path=/Music/away/secret", 404, [&] { return fs::exists(outside / "secret"); }},
        {"/delete", "path=/", 404, [&] { return fs::exists(docs / "top.mp4"); }},
        {"/delete", "path=/Music/..", 404, [&] { return fs::exists(docs / "Music"); }},
        {"/delete", "path=/Music", 200, [&] { return !fs::exists(docs / "Music"); }},
    };
    for (const auto& c : cases) {
        // Cuts the form at its first & and hands each half to curl, which encodes the part after
        // the equals sign. "path=/Music&name=New Folder" is sent as two fields with the slash and
        // the space encoded. A row without & is sent as one field, and a name in this table cannot
        // contain an &.
        auto r = curl("--data-urlencode '" + c.form.substr(0, c.form.find('&')) + "'" +
                      (c.form.find('&') == std::string::npos
                           ? std::string()
                           : " --data-urlencode '" + c.form.substr(c.form.find('&') + 1) + "'") +
                      " " + url(c.action));
        EXPECT_EQ(status(r), c.status) << c.action << " " << c.form << "\n" << r.output;
        EXPECT_TRUE(c.done()) << c.action << " " << c.form;
    }
}

// The target folder comes from the address. It must pass the same checks as other paths: dots,
// links that lead out and missing folders are all answered with 404.
TEST_F(HttpServerTest, UploadsGoToTheFolderThePageNames) {
    fs::create_directories(docs / "Music");
    fs::create_symlink(outside, docs / "away");
    writeFile(home / "song.mp3", randomBytes(100000, 9));
    auto r = curl("-F 'file=@" + (home / "song.mp3").string() + "' -F button=Submit '" +
                  url("/?folder=%2FMusic") + "'");
    EXPECT_EQ(status(r), 200);
    EXPECT_TRUE(readFile(docs / "Music" / "song.mp3") == readFile(home / "song.mp3"));
    for (const char* folder :
         {"/?folder=%2F..%2Foutside", "/?folder=%2Faway", "/?folder=%2Fnone"}) {
        auto refused = curl("-F 'file=@" + (home / "song.mp3").string() + "' -F button=Submit '" +
                            url(folder) + "'");
        EXPECT_EQ(status(refused), 404) << folder;
    }
    // A refused upload must land neither in the folder it asked for nor, as a fallback, at the top
    // of the documents.
    EXPECT_FALSE(fs::exists(outside / "song.mp3"));
    EXPECT_FALSE(fs::exists(docs / "song.mp3"));
}

// Unpacks the download with the unzip program, so the archive is judged by an independent reader,
// and compares the contents with the originals.
TEST_F(HttpServerTest, AFolderDownloadsAsAZipThatUnzipAccepts) {
    fs::create_directories(docs / "Album" / "Disc 2");
    fs::create_directories(docs / "Album" / "Empty");
    writeFile(docs / "Album" / "01 Intro – é.mp3", randomBytes(70000, 1));
    writeFile(docs / "Album" / "Disc 2" / "02.mp3", randomBytes(1500000, 2));
    writeFile(docs / "Album" / "cover.aud", "companion");
    fs::create_symlink(outside / "secret", docs / "Album" / "leak.mp3");
    // A link back to its own folder. Following it would go round without end, so the archive must
    // leave it out.
    fs::create_symlink(docs / "Album", docs / "Album" / "loop");
    struct Case {
        const char* name;
        std::uint64_t zip64From;
    };
    // The second round writes every size and offset in the ZIP64 form.
    const Case cases[] = {{"plain", kestrel::ZipStream::zip64From}, {"zip64", 1000}};
    const std::uint64_t saved = kestrel::ZipStream::zip64From;
    for (const auto& c : cases) {
        // A lower threshold makes small files take the ZIP64 path that otherwise needs sizes in
        // gigabytes. The setting is shared by the process and restored after the loop.
        kestrel::ZipStream::zip64From = c.zip64From;
        fs::path archive = home / (std::string(c.name) + ".zip");
        // The headers go to standard output and the body to a file, so the checks on the output
        // see the headers alone.
        auto r = runCommand("curl -sS -D - -o '" + archive.string() + "' '" +
                            url("/zip?path=%2FAlbum") + "'");
        // The reply is sent in chunks, so it needs no total length in advance.
        EXPECT_NE(r.output.find("Transfer-Encoding: chunked"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("filename=\"Album.zip\""), std::string::npos) << r.output;
        // unzip -t reads each entry and verifies its checksum, and reports a problem through its
        // exit status. The UTF-8 locale is needed for the accented file name.
        auto test = runCommand("LC_ALL=C.UTF-8 unzip -t '" + archive.string() + "'");
        EXPECT_EQ(test.status, 0) << c.name << "\n" << test.output;
        fs::path out = home / (std::string("out-") + c.name);
        auto unpacked = runCommand("LC_ALL=C.UTF-8 unzip -q '" + archive.string() + "' -d '" +
                                   out.string() + "'");
        EXPECT_EQ(unpacked.status, 0) << unpacked.output;
        EXPECT_TRUE(readFile(out / "01 Intro – é.mp3") ==
                    readFile(docs / "Album" / "01 Intro – é.mp3"));
        EXPECT_TRUE(readFile(out / "Disc 2" / "02.mp3") ==
                    readFile(docs / "Album" / "Disc 2" / "02.mp3"));
        // No file path would bring this folder into being, so the archive must hold an entry for
        // the folder itself.
        EXPECT_TRUE(fs::is_directory(out / "Empty"));
        for (const char* left : {"cover.aud", "leak.mp3", "loop"})
            EXPECT_FALSE(fs::exists(out / left)) << left;
    }
    kestrel::ZipStream::zip64From = saved;
    auto missing = curl("'" + url("/zip?path=%2F..%2Foutside") + "'");
    EXPECT_EQ(status(missing), 404);
}

// The classic end record counts entries in 16 bits, up to 65535. With 70000 folders and one file
// the writer has to use the ZIP64 records, and unzip must agree with them.
TEST(ZipStream, MoreEntriesThanTheClassicEndRecordCountsAreWrittenInTheZip64Form) {
    fs::path home = makeScratch("zip");
    std::ofstream out(home / "many.zip", std::ios::binary);
    // Receives the archive piece by piece and returns false once a write has failed, so the writer
    // can report it.
    kestrel::ZipStream zip([&](const char* data, size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        return static_cast<bool>(out);
    });
    const int folders = 70000;
    for (int i = 0; i < folders; ++i)
        ASSERT_TRUE(zip.addFolder("f" + std::to_string(i), 0));
    // The running program serves as a ready file that certainly holds the 4096 bytes asked for.
    // The path exists on Linux.
    int fd = ::open("/proc/self/exe", O_RDONLY);
    ASSERT_TRUE(zip.addFile("last.bin", fd, 4096, std::time(nullptr)));
    ::close(fd);
    ASSERT_TRUE(zip.finish());
    // Closing writes out what the stream still buffers; without it the size on disk could be
    // smaller than the count it is compared with.
    out.close();
    EXPECT_EQ(fs::file_size(home / "many.zip"), zip.bytesWritten());
    auto test = runCommand("unzip -tq '" + (home / "many.zip").string() + "'");
    EXPECT_EQ(test.status, 0) << test.output;
    // Lists one name per line, so the line count is the number of entries: 70000 folders and one
    // file.
    auto names = runCommand("unzip -Z1 '" + (home / "many.zip").string() + "' | wc -l");
    EXPECT_EQ(std::stoi(names.output), folders + 1);
    fs::remove_all(home);
}

// The web root in the settings is the folder above web, and it also holds files of the
// application. Only what lies inside web may be served.
TEST(TransferWebRoot, OnlyThePagesFilesAreServedNeverTheApplicationsOwn) {
    fs::path bundle = makeScratch("bundle");
    fs::path docs = bundle / "Documents";
    fs::create_directories(docs);
    writeFile(bundle / "config.json", "{\"dropboxSecret\": \"s3cret\"}");
    writeFile(bundle / "Kestrel.db", "SQLite format 3");
    writeFile(bundle / "make_welcome_media.sh", "#!/bin/sh");
    writeFile(bundle / "web" / "index.html", "<html>the page</html>");
    kestrel::TransferServers servers;
    kestrel::TransferSettings settings;
    settings.documents = docs.string();
    settings.webRoot = bundle.string();
    settings.httpPort = freePort();
    settings.ftpPort = freePort();
    servers.startWebServer(settings, [] {});
    ASSERT_TRUE(servers.httpServer && servers.httpServer->isRunning());
    std::string base = "http://127.0.0.1:" + std::to_string(servers.httpServer->listeningPort());
    EXPECT_EQ(runCommand("curl -sS " + base + "/").output, "<html>the page</html>");
    // The first three name files next to web directly; the other two try to climb to them from
    // below.
    for (const char* path : {"/config.json", "/Kestrel.db", "/make_welcome_media.sh",
                             "/web/../config.json", "/%2e%2e/config.json"}) {
        auto r = runCommand("curl -sS --path-as-is -o /dev/null -w '%{http_code}' " + base + path);
        EXPECT_EQ(r.output, "404") << path;
    }
    servers.stopWebServer();
    fs::remove_all(bundle);
}

// The files hold a single byte, so the type has to come from the extension, in upper case as well
// as lower.
TEST_F(HttpServerTest, MediaTypesComeFromTheSystemTableAndZipsKeepTheirNames) {
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"a.mkv", "video/x-matroska"}, {"a.m4a", "audio/mp4"},  {"a.ts", "video/mp2t"},
        {"a.wmv", "video/x-ms-wmv"},   {"a.3gp", "video/3gpp"}, {"a.opus", "audio/ogg"},
        {"a.JPG", "image/jpeg"},       {"a.mp4", "video/mp4"},  {"a.flac", "audio/flac"},
    };
    for (const auto& c : cases) {
        writeFile(docs / c.name, "x");
        auto r = curl("-I " + url(std::string("/vid/") + c.name));
        EXPECT_NE(r.output.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
            << c.name << "\n"
            << r.output;
    }
    writeFile(docs / "Ferien é.zip", "zip");
    // The letter é takes two bytes in UTF-8, C3 and A9. The plain name replaces each byte with an
    // underscore, giving "Ferien __.zip", and the second form carries the bytes percent-encoded.
    auto zip = curl("-I " + url("/vid/Ferien%20%C3%A9.zip"));
    EXPECT_NE(zip.output.find("Content-Disposition: attachment; filename=\"Ferien __.zip\"; "
                              "filename*=UTF-8''Ferien%20%C3%A9.zip\r\n"),
              std::string::npos)
        << zip.output;
}

// A change is accepted only if the request comes from the server's own address and also carries
// the token. The rows leave out or falsify one or both, and delete, upload and make folder must
// all follow the same rule.
TEST_F(HttpServerTest, OnlyThePageItselfWithItsTokenMayChangeFiles) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string pageToken = server.pageToken();
    // This is where the page gets its token from, so the answer must match what the server itself
    // reports.
    auto session = nlohmann::json::parse(runCommand("curl -sS " + url("/session")).output);
    ASSERT_EQ(session["token"], pageToken);
    EXPECT_EQ(pageToken.size(), 32u);
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    // Host and port both have to match. An origin of "null" counts as foreign, and without an
    // Origin header the Referer is used in its place, as the last rows but one show.
    const Case cases[] = {
        {"no origin, no token", "", 403},
        {"another site with the token",
         "-H 'Origin: http://evil.example' -H 'X-Kestrel-Token: " + pageToken + "'", 403},
        {"another port of this host",
         "-H 'Origin: http://127.0.0.1:1' -H 'X-Kestrel-Token: " + pageToken + "'", 403},
        {"a sandboxed document", "-H 'Origin: null' -H 'X-Kestrel-Token: " + pageToken + "'", 403},
        {"the page without its token", "-H 'Origin: " + own + "'", 403},
        {"the page with a wrong token", "-H 'Origin: " + own + "' -H 'X-Kestrel-Token: 0123'", 403},
        {"a referrer of another site",
         "-H 'Referer: http://evil.example/x' -H 'X-Kestrel-Token: " + pageToken + "'", 403},
        {"a referrer of the page",
         "-H 'Referer: " + own + "/#/' -H 'X-Kestrel-Token: " + pageToken + "'", 200},
        {"the page", "-H 'Origin: " + own + "' -H 'X-Kestrel-Token: " + pageToken + "'", 200},
    };
    writeFile(home / "up.bin", "uploaded");
    for (const auto& c : cases) {
        // Written again for each row, because the accepted ones delete it.
        writeFile(docs / "keep.mp4", "keep");
        auto del = runCommand("curl -sS -o /dev/null -w '%{http_code}' " + c.headers +
                              " -d path=/keep.mp4 " + url("/delete"));
        EXPECT_EQ(del.output, std::to_string(c.status)) << c.name;
        EXPECT_EQ(fs::exists(docs / "keep.mp4"), c.status != 200) << c.name;
        auto up = runCommand("curl -sS -o /dev/null -w '%{http_code}' " + c.headers + " -F file=@" +
                             (home / "up.bin").string() + " -F button=Submit " + url("/"));
        EXPECT_EQ(up.output, std::to_string(c.status)) << c.name;
        EXPECT_EQ(fs::exists(docs / "up.bin"), c.status == 200) << c.name;
        auto mk = runCommand("curl -sS -o /dev/null -w '%{http_code}' " + c.headers +
                             " -d path=/ -d name=made " + url("/mkdir"));
        EXPECT_EQ(fs::exists(docs / "made"), c.status == 200) << c.name;
        // Cleared after each row, so a file from an accepted request cannot make a later check
        // wrong. Removing something that is not there is no error.
        fs::remove(docs / "up.bin");
        fs::remove(docs / "made");
    }
    // The listing page's own form carries the token in its address.
    auto listed =
        runCommand("curl -sS -H 'Origin: " + own + "' -F file=@" + (home / "up.bin").string() +
                   " -F button=Submit '" + url("/listVideos?token=" + pageToken) + "'");
    EXPECT_NE(listed.output.find(">up.bin</a>"), std::string::npos) << listed.output;
    // A new run of the server has a new token: an old page's token is of no use.
    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.pageToken(), pageToken);
}

// A stored HTML or SVG file opened in the browser would share the server's origin and could act
// with the page's rights. So files that can carry script are sent as attachments, and every file
// in the table comes with headers that forbid guessing its type and confine it to a sandbox.
TEST_F(HttpServerTest, LibraryFilesNeverRunAsPagesOfTheServer) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* type;
        bool attachment;
    };
    // The length is given because the bytes contain zeros; without it the string would end at the
    // first one. Update it when the bytes change.
    const std::string png =
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 33);
    // The literals are split after the escapes because the letter f is also a hexadecimal digit:
    // written together, "\x18f" would be read as one longer escape.
    const std::string mp4 = std::string("\0\0\0\x18"
                                        "ftypisom\0\0\x02\0isomiso2",
                                        24) +
                            std::string("\0\0\0\x08"
                                        "free",
                                        8);
    // The expected type is searched for inside the header, so a charset may follow, and "xml"
    // accepts either of its usual prefixes.
    const Case cases[] = {
        {"page.html", "<html><script>fetch('/delete')</script></html>", "text/html", true},
        {"page.HTM", "<html></html>", "text/html", true},
        {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml", true},
        {"feed.xml", "<?xml version='1.0'?><a/>", "xml", true},
        {"page.xhtml", "<html/>", "application/xhtml+xml", true},
        {"clip.mp4", mp4, "video/mp4", false},
        {"notes.txt", "plain words\n", "text/plain", false},
        // Without an extension the content decides.
        {"picture", png, "image/png", false},
        {"movie", mp4, "video/mp4", false},
        {"script", "<!DOCTYPE html><html><body>x</body></html>\n", "text/html", true},
        {"words", "just some words in a file\n", "text/plain", false},
        {"unknown.zzqx", png, "image/png", false},
    };
    for (const auto& c : cases) {
        writeFile(docs / c.name, c.bytes);
        auto r = curl("-D - -o /dev/null " + url(std::string("/vid/") + c.name));
        std::string headers = r.output;
        EXPECT_NE(headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.name;
        EXPECT_NE(headers.find("Content-Security-Policy: sandbox\r\n"), std::string::npos)
            << c.name;
        // The match refers to the headers string, so that string has to outlive it.
        std::smatch type;
        ASSERT_TRUE(std::regex_search(headers, type, std::regex("Content-Type: ([^\r]*)\r\n")))
            << c.name << headers;
        EXPECT_NE(type[1].str().find(c.type), std::string::npos) << c.name << ": " << type[1];
        EXPECT_EQ(headers.find("Content-Disposition: attachment") != std::string::npos,
                  c.attachment)
            << c.name << "\n"
            << headers;
    }
    // The server's own page runs its script: none of that applies to it.
    auto page = curl("-D - -o /dev/null " + url("/"));
    EXPECT_EQ(page.output.find("Content-Security-Policy"), std::string::npos) << page.output;
    EXPECT_EQ(page.output.find("Content-Disposition"), std::string::npos) << page.output;
}

// With no data, the line break that belongs to the boundary comes right after the blank line of
// the part headers. The parser must see this as an empty file and not as an upload without one.
TEST_F(HttpServerTest, AnEmptyFileIsStoredEmpty) {
    writeFile(home / "empty.mp4", "");
    writeFile(docs / "was-full.mp4", "old contents");
    struct Case {
        const char* name;
        std::string body;
    };
    // The second body has no button field, so the closing marker follows the empty file at once.
    // The third replaces a file that has contents, which must then be gone.
    const Case cases[] = {
        {"form.mp4", multipartBody("form.mp4", "")},
        {"alone.mp4", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                      "filename=\"alone.mp4\"\r\n\r\n\r\n--XyZ--\r\n"},
        {"was-full.mp4", multipartBody("was-full.mp4", "")},
    };
    for (const auto& c : cases) {
        std::string reply;
        runOffMain([&] {
            int fd = connectTo(port);
            sendAll(fd, postHead(c.body.size()) + c.body);
            ::shutdown(fd, SHUT_WR);
            reply = readAll(fd);
            ::close(fd);
        });
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.name << "\n" << reply;
        ASSERT_TRUE(fs::exists(docs / c.name)) << c.name;
        EXPECT_EQ(fs::file_size(docs / c.name), 0u) << c.name;
    }
    auto r = curl("-F file=@" + (home / "empty.mp4").string() + " -F button=Submit " + url("/"));
    EXPECT_EQ(status(r), 200) << r.output;
    ASSERT_TRUE(fs::exists(docs / "empty.mp4"));
    EXPECT_EQ(fs::file_size(docs / "empty.mp4"), 0u);
}

// The same bad name is tried in three ways, as a new folder, as a rename and as an upload, because
// each reaches the server in a different encoding.
TEST_F(HttpServerTest, NamesWithControlCharactersAreRefused) {
    writeFile(docs / "clip.mp4", "clip");
    struct Case {
        const char* form; // percent-encoded, as the page's form sends it
        std::string part; // as a browser writes it into an upload's part header
    };
    // In the first two rows the upload also carries the line break in its escaped form, so the
    // server has to decode before it checks. The others put the raw character into the part
    // header.
    const Case cases[] = {{"two%0D%0Alines", "two%0D%0Alines"},
                          {"line%0Afeed", "line%0Afeed"},
                          {"tab%09name", "tab\tname"},
                          {"bell%07", "bell\x07"},
                          {"del%7F", "del\x7f"},
                          {"escape%1B%5B31m", "escape\x1b[31m"}};
    for (const auto& c : cases) {
        // curl joins the two -d values with &, which gives one form body with both fields.
        auto mk = curl("-d path=/ -d 'name=" + std::string(c.form) + "' " + url("/mkdir"));
        EXPECT_EQ(status(mk), 400) << c.form;
        auto mv = curl("-d path=/clip.mp4 -d 'name=" + std::string(c.form) + "' " + url("/rename"));
        EXPECT_EQ(status(mv), 400) << c.form;
        std::string body = multipartBody(c.part + ".mp4", "data");
        std::string reply;
        runOffMain([&] {
            int fd = connectTo(port);
            sendAll(fd, postHead(body.size()) + body);
            ::shutdown(fd, SHUT_WR);
            reply = readAll(fd);
            ::close(fd);
        });
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << c.form << "\n" << reply;
    }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(docs))
        left.insert(e.path().filename());
    // An exact comparison: nothing was made or stored, and clip.mp4 kept its name.
    EXPECT_EQ(left, std::set<std::string>{"clip.mp4"});
    // Spaces, even several in a row, are a name's own.
    auto spaced =
        curl("-d path=/clip.mp4 --data-urlencode 'name=my   clip .mp4' " + url("/rename"));
    EXPECT_EQ(status(spaced), 200) << spaced.output;
    EXPECT_TRUE(fs::exists(docs / "my   clip .mp4"));
}

// Passes the time in as a number, so waits of many seconds are checked without sleeping.
TEST(LoginThrottle, AnswersOneAddressesFailuresOneAfterAnotherEachLaterThanTheLast) {
    kestrel::LoginThrottle throttle;
    struct Step {
        const char* address;
        double at;
        // Seconds from the moment of the guess until its answer is due, not the gap to the guess
        // before it.
        double wait;
    };
    // Base 1 s: 1, 2, 4 … up to 16 s apart per address; guesses sent together queue up;
    // another address is not held up; a success starts the address afresh; so does a quiet
    // while.
    const Step steps[] = {
        {"10.0.0.1", 0, 1},   {"10.0.0.1", 0, 3},    {"10.0.0.1", 0, 7},
        {"10.0.0.2", 0, 1},   {"10.0.0.1", 7, 8},    {"10.0.0.1", 15, 16},
        {"10.0.0.1", 31, 16}, {"10.0.0.1", 47, 16},  {"succeeded 10.0.0.1", 63, 0},
        {"10.0.0.1", 63, 1},  {"10.0.0.2", 1000, 1},
    };
    // Three guesses at time 0 are due at 1, then 1 + 2 = 3, then 3 + 4 = 7. The next, at 7, waits
    // 8, and those at 15, 31 and 47 wait 16, the upper limit. After the success at 63 the wait is
    // 1 again. The second address starts at 1 and, after its long quiet time, waits 1 once more at
    // 1000.
    for (const auto& s : steps) {
        std::string address = s.address;
        // A row that begins with this word reports a good login instead of a failure. The prefix
        // is 10 characters long, so the address starts at position 10.
        if (address.rfind("succeeded ", 0) == 0) {
            throttle.succeeded(address.substr(10));
            continue;
        }
        EXPECT_DOUBLE_EQ(throttle.failedAt(address, 1, s.at), s.wait) << address << " at " << s.at;
    }
}

// Checks over real connections what the LoginThrottle test checks with numbers: opening many
// connections at once must not make guessing faster.
TEST_F(HttpServerTest, GuessesFromOneAddressOnManyConnectionsAreAnsweredOneAtATime) {
    double saved = kestrel::MyHTTPConnection::failedLoginDelaySeconds;
    kestrel::MyHTTPConnection::failedLoginDelaySeconds = 0.05;
    server.setLogin(kestrel::FtpLogin{"kestrel", "right"});
    // Eight guesses at once on eight connections, as a guessing tool sends them.
    std::string command = "curl -sS --no-progress-meter --parallel --parallel-max 8 -u "
                          "kestrel:guess -w '%{http_code}\\n'";
    for (int i = 0; i < 8; ++i)
        command += " -o /dev/null " + url("/listVideosJson");
    auto started = std::chrono::steady_clock::now();
    auto r = runCommand(command);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // The right account is answered at once all the same.
    auto other = runCommand("curl -sS -o /dev/null -w '%{http_code}' -u kestrel:right " +
                            url("/listVideosJson"));
    kestrel::MyHTTPConnection::failedLoginDelaySeconds = saved;
    std::istringstream codes(r.output);
    // Splits the output at white space into one status per request. The order in which the
    // requests finish does not matter, since all eight must be 401.
    std::vector<std::string> answers{std::istream_iterator<std::string>(codes), {}};
    EXPECT_EQ(answers, std::vector<std::string>(8, "401")) << r.output;
    EXPECT_EQ(r.output.find("200"), std::string::npos) << r.output;
    // 0.05 + 0.1 + 0.2 + 0.4 + 4 × 0.8 s at the least, one after another.
    EXPECT_GE(took.count(), 3.9) << "the guesses were answered together";
    EXPECT_EQ(other.output, "200");
}

// An empty result means that the line gives no usable name: no filename at all, an empty one,
// "..", or one with a line break in it.
TEST(UploadFileName, TakesTheLastComponentOfTheSentName) {
    struct Case {
        const char* line;
        const char* name;
    };
    // A backslash separates folders only in a path that starts with a drive letter or with two
    // backslashes. In "back\slash.mp4" it is part of the name and stays. "%22" is how a quote is
    // written inside the quoted name, so it is turned back into one.
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"", "clip.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"C:\\Videos\\clip.mp4\"",
         "clip.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/passwd\"", "passwd"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"..\"", ""},
        {"Content-Disposition: form-data; name=\"button\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"quo%22te.mp4\"", "quo\"te.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"back\\slash.mp4\"",
         "back\\slash.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"\\\\srv\\share\\a.mp4\"",
         "a.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"line%0Abreak.mp4\"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrel::MyHTTPConnection::uploadFileName(c.line), c.name) << c.line;
    }
}

// Follows one password through its life: made up at first use, kept, replaced by the user, then
// dropped again. After each step it checks the stored login and, where the step matters to it, the
// running page.
TEST(TransferPassword, StaysUntilTheUserChangesItAndAChosenOneGuardsThePageAtOnce) {
    fs::path home = makeScratch("password");
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "web");
    platform::JsonUserDefaults defaults((home / "prefs.json").string());
    platform::FileKeychain keychain((home / "keychain").string());
    // Both stores are installed before the first login is asked for, so the password made up here
    // goes into the scratch folder and not into the user's real settings.
    platform::UserDefaults::setStandard(&defaults);
    platform::Keychain::setShared(&keychain);
    platform::LogCapture log;
    using kestrel::TransferServers;

    // The first call makes up a password of ten characters and keeps it. The second call must
    // return the same one instead of making another.
    auto first = TransferServers::ftpLogin();
    EXPECT_EQ(first.user, "kestrel");
    EXPECT_EQ(first.password.size(), 10u);
    EXPECT_EQ(TransferServers::ftpLogin().password, first.password) << "the same at every start";
    EXPECT_FALSE(TransferServers::passwordChosen());

    TransferServers servers;
    servers.httpServer = std::make_unique<kestrel::HTTPServer>();
    servers.httpServer->setPort(0);
    servers.httpServer->setFallbackPort(0);
    servers.httpServer->setDocumentsFolder((home / "Documents").string());
    servers.httpServer->setDocumentRoot((home / "web").string());
    ASSERT_TRUE(servers.httpServer->start());
    std::string listing =
        "http://127.0.0.1:" + std::to_string(servers.httpServer->listeningPort()) +
        "/listVideosJson";
    // Asks the running server afresh on each call, so the same request shows how the page reacts
    // after each change of the password.
    auto statusOf = [&](const std::string& account) {
        return runCommand("curl -s -o /dev/null -w '%{http_code}' " + account + " " + listing)
            .output;
    };
    EXPECT_EQ(statusOf(""), "200") << "a made-up password leaves the page open";

    // One call has to change three places: the stored login, the copy in servers.login and the
    // login of the server that is already running.
    servers.setTransferPassword("my secret");
    EXPECT_EQ(TransferServers::ftpLogin().password, "my secret");
    EXPECT_TRUE(TransferServers::passwordChosen());
    EXPECT_EQ(servers.login.password, "my secret");
    EXPECT_EQ(statusOf(""), "401") << "the running page asks at once";
    EXPECT_EQ(statusOf("-u 'kestrel:my secret'"), "200");

    // An empty password takes back the user's choice. A new one is made up in its place, and the
    // page is open again.
    servers.setTransferPassword("");
    auto madeUp = TransferServers::ftpLogin();
    EXPECT_NE(madeUp.password, "my secret");
    EXPECT_EQ(madeUp.password.size(), 10u);
    EXPECT_FALSE(TransferServers::passwordChosen());
    EXPECT_EQ(statusOf(""), "200");

    servers.httpServer->stop();
    EXPECT_FALSE(log.contains("my secret")) << "the password is never logged";
    // The preferences are a readable JSON file, so the password must not be written there.
    EXPECT_EQ(readFile(home / "prefs.json").find("my secret"), std::string::npos);
    // The stores are local objects, so the global pointers are cleared before they go out of
    // scope.
    platform::UserDefaults::setStandard(nullptr);
    platform::Keychain::setShared(nullptr);
    fs::remove_all(home);
}

// The choice works on a list passed in, so it can be checked without the machine's real
// interfaces.
TEST(TransferAddress, WirelessFirstThenAnyInterfaceThatIsUpElseError) {
    using I = kestrel::NetworkInterface;
    // After the name and the address come three flags, in this order: the interface is up, it is
    // the loopback, it is wireless.
    I lo{"lo", "127.0.0.1", true, true, false};
    I eth{"eth0", "10.0.0.2", true, false, false};
    I down{"eth1", "10.0.0.3", false, false, false};
    I wlan{"wlan0", "192.168.1.5", true, false, true};
    EXPECT_EQ(kestrel::getIPAddress({lo, eth, wlan}), "192.168.1.5");
    // The loopback comes first in the list and is still passed over, as is the interface that is
    // down, so position alone does not decide.
    EXPECT_EQ(kestrel::getIPAddress({lo, down, eth}), "10.0.0.2");
    // The result is the plain word "error" and not an empty string. The prompt checked below puts
    // it into its addresses like any other host.
    EXPECT_EQ(kestrel::getIPAddress({lo, down}), "error");
    EXPECT_EQ(kestrel::getIPAddress({}), "error");

    kestrel::TransferServers servers;
    servers.login = {"kestrel", "pw"};
    EXPECT_EQ(servers.promptMessage("error"),
              "You can now browse to http://error in a web browser to remotely transfer files. "
              "An FTP server has also been started at ftp://error User: kestrel Password: pw");
    // Now the login counts as chosen by the user. The prompt showed a made-up password because the
    // user has no other way to learn it from that message, but a chosen one is already known.
    servers.loginChosen = true;
    EXPECT_EQ(servers.promptMessage("error").find("pw"), std::string::npos)
        << "a password the user chose is not shown";
}

} // namespace
