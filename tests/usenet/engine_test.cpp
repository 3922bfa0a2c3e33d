/*
 * Runs the download engine end to end against scripted news servers on the local machine and
 * checks the files it writes, the commands the servers received and what was logged. The larger
 * fixture makes random files, splits them into yEnc articles, serves those, writes a matching .nzb
 * and waits until the engine is idle. A test has to make and serve its files, create the engine,
 * add servers and start the connections before it queues a document, because run() only waits for
 * work that is already able to move. A smaller fixture opens a single link and drives the protocol
 * functions directly, and the remaining tests exercise server ranking, address resolution and the
 * work queue without downloading. Environment variables and network timeouts are shared by the
 * whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <thread>

#include "platform/Log.h"
#include "scripted_server.h"
#include "usenet/net.h"
#include "usenet/nttp_connection.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"
#include "usenet/queue.h"
#include "usenet/server.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;
using namespace std::chrono_literals;

namespace {

// Files of a test .nzb, split into articles of kPart bytes; ids are "f<file>p<part>@test".
constexpr size_t kPart = 6000;

// One source file with the articles made from it. Part indexes are zero-based in the tests but
// one-based in the message id, so id(1) of file1.bin is "file1.bin.p2@test".
struct TestFile {
    std::string name;
    std::string data;
    std::vector<std::string> articles;
    std::string id(size_t part) const { return name + ".p" + std::to_string(part + 1) + "@test"; }
};

// Members are destroyed in reverse order of declaration, which would take done_lock and completed
// away before the engine whose callback uses them. TearDown therefore resets the engine first.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel or repeated runs out of each other's
        // directories. A directory left by a crashed run with the same name is removed before use.
        dir = fs::temp_directory_path() /
              ("kestrel-engine-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "chunks");
        fs::create_directories(dir / "complete");
        // The timeout is global to the process, so every test starts again from 10 seconds even if
        // an earlier one stopped before restoring it.
        net_set_timeout(10);
    }
    void TearDown() override {
        // The engine has to go before the directory it writes into, and while the members its
        // callback captured through this are still alive.
        engine.reset();
        fs::remove_all(dir);
        // Also covers a TLS test that ended early on a fatal assertion with the variable still
        // set.
        unsetenv("SSL_CERT_FILE");
    }

    // Appends to files without clearing it, so a loop that wants fresh files clears the list
    // first. Each file is 1000 bytes longer than the one before and has its own seed:
    // make_files(3, 20000) gives 20000, 21000 and 22000 bytes from seeds 100, 101 and 102, four
    // articles each.
    void make_files(int count, size_t size) {
        for (int i = 0; i < count; ++i) {
            TestFile f;
            f.name = "file" + std::to_string(i + 1) + ".bin";
            f.data = random_bytes(size + static_cast<size_t>(i) * 1000, 100 + i);
            f.articles = yenc_split(f.data, f.name, kPart);
            files.push_back(std::move(f));
        }
    }
    void serve_all(ScriptedNewsServer& server) {
        for (const auto& f : files)
            for (size_t p = 0; p < f.articles.size(); ++p)
                server.add_article(f.id(p), f.articles[p]);
    }
    // Replaces the current engine, destroying it if there is one. The retry delay is set to zero
    // so that repeated connection attempts do not slow the tests; a test that examines the delay
    // sets it again before it adds a server.
    void new_engine() {
        engine = nzb_fetch_new();
        engine->retry_delay = std::chrono::milliseconds(0);
        nzb_fetch_set_callback(engine.get(), [this](nzb_file_entry_s* entry) {
            // The lock pairs with the one in completed_names(), since the callback may run while
            // the test thread reads the list.
            std::lock_guard lock(done_lock);
            completed.push_back(entry->name);
        });
    }
    // Writes and parses the .nzb, then queues every post and waits until nothing is in flight.
    void run() {
        // Builds one .nzb entry per file. The file name stands in quotes in the subject, which is
        // where the parser can find it, and the announced size of each segment is the encoded
        // article's size, not the size of the data in it.
        std::vector<NzbFile> doc;
        for (const auto& f : files) {
            NzbFile nf{"[1/3] - \"" + f.name + "\" yEnc (1/" + std::to_string(f.articles.size()) +
                           ")",
                       {"alt.binaries.test"},
                       {}};
            // Listed in reverse to show that the parser sorts them.
            for (size_t p = f.articles.size(); p-- > 0;)
                nf.segments.push_back(
                    {static_cast<int>(p + 1), static_cast<int64_t>(f.articles[p].size()), f.id(p)});
            doc.push_back(nf);
        }
        run_document(doc);
    }
    // Parses the given document, queues every post and waits until nothing is in flight.
    void run_document(const std::vector<NzbFile>& doc) {
        // The document goes through a real file on disk, so the parser is part of what is tested.
        // The output directory is set before any post is queued, because the engine may start
        // writing as soon as the first one is added.
        write_file((dir / "test.nzb").string(), nzb_document(doc));
        nzb = nzb_file_new((dir / "test.nzb").string());
        nzb->complete_dir = (dir / "complete").string();
        // A fatal assertion leaves only this helper, not the calling test, which then carries on
        // with its own checks.
        ASSERT_EQ(nzb_file_list_files(nzb.get(), entries), static_cast<int>(doc.size()));
        for (auto& e : entries)
            nzb_fetch_add_file(engine.get(), e.get());
        // The 60 second bound turns a hang into a failure with a message instead of blocking the
        // whole test program.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!nzb_fetch_idle(engine.get()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(nzb_fetch_idle(engine.get())) << "engine did not finish";
    }
    std::string complete(const std::string& name) {
        return read_file((dir / "complete" / name).string());
    }
    // Finds the segment by message id and then uses its own index into the status array, so the
    // result does not depend on the order in which the parser put the segments. Returns -1 when
    // the post has no segment with that id.
    int status_of(int file, size_t part) {
        post_s* post = entries[file]->post;
        for (auto& s : post->segments)
            if (s->messageid == files[file].id(part))
                return post->status[s->index];
        return -1;
    }
    // Returns a sorted copy, because the order in which posts finish depends on how the
    // connections share the work.
    std::vector<std::string> completed_names() {
        std::lock_guard lock(done_lock);
        auto names = completed;
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
    std::vector<TestFile> files;
    std::unique_ptr<nzb_file_s> nzb;
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    std::unique_ptr<nzb_fetch_s> engine;
    std::mutex done_lock;
    std::vector<std::string> completed;
};

} // namespace

TEST_F(Engine, ThreeFileNzbIsAssembledByteForByte) {
    ScriptedServerOptions options;
    options.greeting = 201; // no posting allowed is as good as 200
    options.user = "reader";
    options.password = "secret";
    ScriptedNewsServer server(options);
    make_files(3, 20000);
    serve_all(server);
    new_engine();
    // After the credentials come the number of connections, the TLS flag and the priority: here
    // three plain connections at priority 0.
    ASSERT_EQ(
        nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), "reader", "secret", 3, 0, 0),
        0);
    nzb_fetch_start_connections(engine.get());
    run();
    for (const auto& f : files)
        EXPECT_EQ(complete(f.name), f.data) << f.name;
    EXPECT_EQ(completed_names(), (std::vector<std::string>{"file1.bin", "file2.bin", "file3.bin"}));
    auto commands = server.commands();
    // Compares whole command lines, so a stray space or a missing angle bracket makes the lookup
    // fail.
    auto has = [&](const std::string& c) {
        return std::find(commands.begin(), commands.end(), c) != commands.end();
    };
    // No trailing space: servers such as INN compare the argument as sent.
    EXPECT_TRUE(has("AUTHINFO USER reader"));
    EXPECT_TRUE(has("AUTHINFO PASS secret"));
    EXPECT_TRUE(has("GROUP alt.binaries.test"));
    EXPECT_TRUE(has("BODY <" + files[0].id(0) + ">"));
    // Parts go straight into their file: nothing but the three files is left behind.
    int entries_left = 0;
    // The recursive walk counts directories as well as files, so a leftover work directory would
    // raise the count above three just as a leftover part would.
    for (const auto& e : fs::recursive_directory_iterator(dir / "complete")) {
        (void)e;
        ++entries_left;
    }
    EXPECT_EQ(entries_left, 3);
}

TEST_F(Engine, MissingArticleOnSingleServerIsGivenUpAtOnceAndLeftOut) {
    ScriptedNewsServer server;
    make_files(1, 15000); // three parts
    serve_all(server);
    // Part index 1 is the middle one of 6000, 6000 and 3000 bytes, so the file has good data on
    // both sides of the gap.
    server.set_missing(files[0].id(1));
    new_engine();
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 1, 0, 0);
    nzb_fetch_start_connections(engine.get());
    // The capture has to exist before run(), since the messages it is asked about are written
    // while the articles are fetched.
    platform::LogCapture log;
    run();
    // A 430 is a final answer from that server. With no other server to ask, one request is enough
    // and the segment fails straight away.
    EXPECT_EQ(server.body_requests(files[0].id(1)), 1);
    EXPECT_EQ(status_of(0, 1), SEGMENT_ERROR);
    EXPECT_EQ(status_of(0, 2), SEGMENT_DONE);
    // The broken file never takes the real name; the missing part is a zero-filled gap at its
    // place, so that repair tools can work on it.
    EXPECT_FALSE(fs::exists(dir / "complete" / files[0].name));
    // 6000 bytes of data, 6000 zero bytes, then the data from offset 12000 on: the third part
    // stays at its own offset and does not move up to close the gap.
    EXPECT_EQ(complete(files[0].name + ".partial"), files[0].data.substr(0, kPart) +
                                                        std::string(kPart, '\0') +
                                                        files[0].data.substr(2 * kPart));
    EXPECT_TRUE(log.contains(":: 430 "));
    EXPECT_TRUE(log.contains("Segment <" + files[0].id(1) + "> failed on every server: 430"));
    EXPECT_TRUE(log.contains("1 of 3 segments missing"));
    // The callback announces completed posts only, so a post that finished with a gap is not
    // reported.
    EXPECT_TRUE(completed_names().empty());
}

TEST_F(Engine, PostWhoseLastSegmentIsGivenUpIsNeverAssembled) {
    ScriptedNewsServer server;
    make_files(2, 4000); // one article each
    serve_all(server);
    // The only article of the first file is missing, so the segment that fails is also the one
    // that ends the post. Reaching the last segment must not by itself count as completion.
    server.set_missing(files[0].id(0));
    new_engine();
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 2, 0, 0);
    nzb_fetch_start_connections(engine.get());
    run();
    EXPECT_EQ(completed_names(), std::vector<std::string>{"file2.bin"});
    EXPECT_FALSE(fs::exists(dir / "complete" / "file1.bin"));
    EXPECT_EQ(complete("file2.bin"), files[1].data);
}

TEST_F(Engine, FailuresAreRetriedOnceOnTheLowerPriorityServer) {
    ScriptedNewsServer primary, backup;
    make_files(1, 25000); // five parts
    serve_all(primary);
    serve_all(backup);
    // Parts 1 and 4 are refused with a status, while part 2 breaks the link. The two kinds of
    // failure are retried differently, which the request counts further down tell apart.
    primary.set_missing(files[0].id(1));
    primary.set_drop(files[0].id(2), 100); // drops the connection mid-article every time
    primary.set_missing(files[0].id(4));
    backup.set_missing(files[0].id(4)); // missing everywhere
    new_engine();
    // Added backup first: levels follow the priority values, not the order of adding.
    nzb_fetch_add_server(engine.get(), "127.0.0.1", backup.port(), nullptr, nullptr, 2, 0, 7);
    nzb_fetch_add_server(engine.get(), "127.0.0.1", primary.port(), nullptr, nullptr, 2, 0, 3);
    // The server list keeps the order of adding, so its head is the backup. The values 7 and 3 are
    // turned into consecutive levels: 3, the lowest value, becomes level 0 and is asked first, and
    // 7 becomes level 1.
    EXPECT_EQ(engine->servers->priority, 1);
    EXPECT_EQ(engine->servers->next->priority, 0);
    nzb_fetch_start_connections(engine.get());
    run();
    // The backup is asked only for what the primary failed to deliver, and part 0 was delivered.
    EXPECT_EQ(backup.body_requests(files[0].id(0)), 0);
    for (size_t p : {1, 4}) {
        EXPECT_EQ(primary.body_requests(files[0].id(p)), 1) << p;
        EXPECT_EQ(backup.body_requests(files[0].id(p)), 1) << p;
    }
    // A link that breaks mid-article is retried on the same server a few times first.
    EXPECT_EQ(primary.body_requests(files[0].id(2)), 1 + kLinkRetries);
    EXPECT_EQ(backup.body_requests(files[0].id(2)), 1);
    EXPECT_EQ(status_of(0, 4), SEGMENT_ERROR);
    EXPECT_EQ(status_of(0, 2), SEGMENT_DONE);
    // The dropped connection is opened again; that may come just after the last segment.
    auto reopened = std::chrono::steady_clock::now() + 10s;
    // Two connections were opened at the start, so a third accepted one proves that a dropped link
    // was replaced.
    while (primary.connections() < 3 && std::chrono::steady_clock::now() < reopened)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(primary.connections(), 3);
    // The last part failed everywhere: the file keeps its temporary name, the gap zero-filled.
    EXPECT_FALSE(fs::exists(dir / "complete" / files[0].name));
    // The four good parts cover 24000 of the 25000 bytes. The last part's 1000 bytes are zeros, so
    // the partial file has its full length even though its end was never received.
    EXPECT_EQ(complete(files[0].name + ".partial"),
              files[0].data.substr(0, 4 * kPart) +
                  std::string(files[0].data.size() - 4 * kPart, '\0'));
}

TEST_F(Engine, SameLevelServerTakesWhatTheOtherFailed) {
    ScriptedNewsServer a, b;
    make_files(1, 30000);
    serve_all(a);
    serve_all(b);
    // Each server lacks a part that the other one has, so the file can be completed only if a
    // failure on one is offered to its equal.
    a.set_missing(files[0].id(2));
    b.set_missing(files[0].id(4));
    new_engine();
    nzb_fetch_add_server(engine.get(), "127.0.0.1", a.port(), nullptr, nullptr, 1, 0, 0);
    nzb_fetch_add_server(engine.get(), "127.0.0.1", b.port(), nullptr, nullptr, 1, 0, 0);
    nzb_fetch_start_connections(engine.get());
    run();
    EXPECT_EQ(complete(files[0].name), files[0].data);
    // At most one request, not exactly one: if the other server happens to take the part first,
    // this one is never asked for it.
    EXPECT_LE(a.body_requests(files[0].id(2)), 1);
    EXPECT_LE(b.body_requests(files[0].id(4)), 1);
}

TEST_F(Engine, UnreachableServersHandTheirSegmentsOn) {
    ScriptedNewsServer backup;
    make_files(1, 12000);
    serve_all(backup);
    new_engine();
    platform::LogCapture log;
    // The .invalid domain is reserved and does not resolve. This server is on the first level, so
    // its segments have to be passed on to the second level or the download would never finish.
    nzb_fetch_add_server(engine.get(), "no-such-host.invalid", 119, nullptr, nullptr, 2, 0, 0);
    nzb_fetch_add_server(engine.get(), "127.0.0.1", backup.port(), nullptr, nullptr, 1, 0, 1);
    nzb_fetch_start_connections(engine.get());
    run();
    EXPECT_TRUE(log.contains("Unable to resolve hostname no-such-host.invalid"));
    EXPECT_EQ(complete(files[0].name), files[0].data);
}

TEST_F(Engine, RefusedAuthenticationEndsAtOnceWithTheReason) {
    struct Case {
        // With 381 the server asks for the password and then rejects it; with 502 it already
        // refuses the user name. Both have to end the login, but each logs its own message.
        const char* name;
        int user_reply;
        const char* password;
        const char* message;
    } cases[] = {
        {"wrong password", 381, "wrong", ":: Authorization failed.."},
        {"502 to USER", 502, "secret", ":: Command 'authinfo user' return status code 502"},
    };
    for (const auto& c : cases) {
        ScriptedServerOptions options;
        options.user = "reader";
        options.password = "secret";
        options.user_reply = c.user_reply;
        ScriptedNewsServer server(options);
        files.clear();
        make_files(1, 7000);
        serve_all(server);
        new_engine();
        platform::LogCapture log;
        nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), "reader", c.password, 1, 0,
                             0);
        nzb_fetch_start_connections(engine.get());
        run();
        // A refused login would be refused again, so there is one connection, one message and no
        // request for a body. The segments fail at once because no other server is left.
        EXPECT_EQ(server.connections(), 1) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_TRUE(log.contains("given up after 1 attempts: login to 127.0.0.1 refused"))
            << c.name;
        EXPECT_EQ(status_of(0, 0), SEGMENT_ERROR) << c.name;
        EXPECT_EQ(server.body_requests(files[0].id(0)), 0) << c.name;
        // Destroys the engine while the server and the log capture of this case still exist; both
        // go out of scope at the end of the iteration.
        engine.reset();
    }
}

TEST_F(Engine, TlsWithTheTestCaAndFailedVerification) {
    fs::path certs = dir / "certs";
    fs::create_directories(certs);
    ASSERT_TRUE(make_test_certificates(certs.string()));
    ScriptedServerOptions options;
    options.cert_file = (certs / "server.pem").string();
    options.key_file = (certs / "server.key").string();
    ScriptedNewsServer server(options);
    make_files(1, 13000);
    serve_all(server);

    // OpenSSL takes its default trusted certificates from this variable, so the test's own CA is
    // accepted without touching the system's store. It is set before the engine is created.
    setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    new_engine();
    nzb_fetch_add_server(engine.get(), "localhost", server.port(), nullptr, nullptr, 2, 1, 0);
    nzb_fetch_start_connections(engine.get());
    run();
    EXPECT_EQ(complete(files[0].name), files[0].data);
    engine.reset();

    // The first case trusts the right CA but connects under a name the certificate does not carry.
    // The second uses the right name but trusts a file that does not hold the CA.
    struct Case {
        const char* name;
        const char* host;
        std::string ca;
    } cases[] = {
        {"name mismatch", "127.0.0.1", (certs / "ca.pem").string()},
        {"unknown CA", "localhost", (certs / "server.pem").string()},
    };
    // The same CA given as a certificate to trust, with the system's roots left as they are.
    unsetenv("SSL_CERT_FILE");
    // Emptied so that the file from the first download cannot satisfy the comparison after the
    // second one.
    fs::remove_all(dir / "complete");
    fs::create_directories(dir / "complete");
    new_engine();
    ASSERT_EQ(nzb_fetch_trust_certificate(engine.get(), (certs / "ca.pem").string()), 0);
    std::string why;
    write_file((dir / "not.pem").string(), "not a certificate\n");
    // A file without a certificate is refused with a reason, and the CA added just before stays
    // trusted: the download that follows depends on it.
    EXPECT_EQ(nzb_fetch_trust_certificate(engine.get(), (dir / "not.pem").string(), &why), -1);
    EXPECT_NE(why.find("no certificate could be read"), std::string::npos) << why;
    nzb_fetch_add_server(engine.get(), "localhost", server.port(), nullptr, nullptr, 2, 1, 0);
    nzb_fetch_start_connections(engine.get());
    entries.clear();
    run();
    EXPECT_EQ(complete(files[0].name), files[0].data);
    engine.reset();

    for (const auto& c : cases) {
        fs::remove_all(dir / "complete");
        fs::create_directories(dir / "complete");
        setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
        platform::LogCapture log;
        new_engine();
        nzb_fetch_add_server(engine.get(), c.host, server.port(), nullptr, nullptr, 1, 1, 0);
        nzb_fetch_start_connections(engine.get());
        run();
        // A certificate that does not verify will not verify next time: one attempt.
        EXPECT_EQ(log.count("Unable to connect to"), 1u) << c.name;
        EXPECT_TRUE(log.contains("TLS certificate not accepted")) << c.name;
        EXPECT_TRUE(log.contains("given up after 1 attempts")) << c.name;
        EXPECT_EQ(status_of(0, 0), SEGMENT_ERROR) << c.name;
        EXPECT_FALSE(fs::exists(dir / "complete" / files[0].name)) << c.name;
        engine.reset();
    }
}

TEST_F(Engine, HostileRepliesFailTheSegmentNotTheEngine) {
    ScriptedNewsServer server;
    make_files(1, 24000); // four parts
    serve_all(server);
    // The reply does not start with a three-digit status, so its code is reported as -1 and the
    // segment fails like any other refused one.
    server.set_raw_reply(files[0].id(1), "HTTP/1.1 400 Bad Request\r\n\r\n");
    // Far beyond the bound for an article announced at a few kilobytes.
    std::string huge = "222 0 <x> body\r\n";
    // 17 MiB is 17825792 bytes, just over the limit of 16777216. The reply never sends a
    // terminator either, so the size bound is what ends the reading.
    huge += std::string(17u << 20, 'a');
    server.set_raw_reply(files[0].id(2), huge);
    new_engine();
    platform::LogCapture log;
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 1, 0, 0);
    nzb_fetch_start_connections(engine.get());
    run();
    EXPECT_TRUE(log.contains(":: -1 "));
    EXPECT_TRUE(log.contains("is larger than 16777216 bytes, refused"));
    EXPECT_EQ(status_of(0, 1), SEGMENT_ERROR);
    EXPECT_EQ(status_of(0, 2), SEGMENT_ERROR);
    // The remaining two parts have to arrive although the engine was given a single connection, so
    // neither bad reply may put it out of service for good.
    EXPECT_EQ(status_of(0, 0), SEGMENT_DONE);
    EXPECT_EQ(status_of(0, 3), SEGMENT_DONE);
}

// Articles of one file with the whole file's CRC in every trailer (or a wrong one).
std::vector<std::string> articles_with_file_crc(const std::string& data, const std::string& name,
                                                uint32_t file_crc) {
    // yEnc trailers carry the part's checksum as pcrc32 and the whole file's as crc32. The second
    // one is added here to the articles that the splitter has already made.
    auto parts = yenc_split(data, name, kPart);
    char crc[32];
    std::snprintf(crc, sizeof crc, " crc32=%08x", file_crc);
    // Inserting before the last line break puts the field at the end of the trailer line. The
    // leading space in the text separates it from the field before it.
    for (auto& a : parts)
        a.insert(a.rfind("\r\n"), crc);
    return parts;
}

TEST_F(Engine, PartsArePlacedByTheirYencOffsetsAndTheWholeFileIsChecked) {
    // Three articles of 6000, 6000 and 3000 bytes. Random data makes a part stored at the wrong
    // offset show up in the byte comparison.
    std::string data = random_bytes(15000, 31); // three articles
    struct Case {
        const char* name;
        std::vector<int> numbers; // the .nzb's number= per article, in document order
        bool wrong_file_crc;
        bool listed_twice; // the second article's segment appears twice
        bool complete;
    } cases[] = {
        {"no number attributes", {0, 0, 0}, false, false, true},
        {"numbers disagree with part=", {3, 1, 2}, false, false, true},
        {"segment listed twice", {1, 2, 3}, false, true, true},
        {"whole-file CRC wrong", {1, 2, 3}, true, false, false},
    };
    for (const auto& c : cases) {
        ScriptedNewsServer server;
        fs::remove_all(dir / "complete");
        fs::create_directories(dir / "complete");
        auto articles = articles_with_file_crc(
            data, "f.bin", c.wrong_file_crc ? zlib_crc(data) ^ 1 : zlib_crc(data));
        NzbFile nf{"\"f.bin\" yEnc", {"alt.binaries.test"}, {}};
        for (size_t p = 0; p < articles.size(); ++p) {
            std::string id = "f" + std::to_string(p) + "@crc";
            server.add_article(id, articles[p]);
            nf.segments.push_back({c.numbers[p], static_cast<int64_t>(articles[p].size()), id});
            if (p == 1 && c.listed_twice)
                nf.segments.push_back({c.numbers[p], static_cast<int64_t>(articles[p].size()), id});
        }
        entries.clear();
        new_engine();
        nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 3, 0, 0);
        nzb_fetch_start_connections(engine.get());
        platform::LogCapture log;
        run_document({nf});
        engine.reset();
        // Holds in each case, but matters for the segment listed twice: the repeated entry must
        // not cause a second fetch, nor leave the post waiting for a part that never comes.
        EXPECT_EQ(server.body_requests("f1@crc"), 1) << c.name;
        if (c.complete) {
            EXPECT_TRUE(complete("f.bin") == data) << c.name;
            EXPECT_FALSE(fs::exists(dir / "complete" / "f.bin.partial")) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(dir / "complete" / "f.bin")) << c.name;
            // The bytes are all there and equal to the source, yet the file keeps its temporary
            // name, because a failed whole-file check must not be passed off as a complete
            // download.
            EXPECT_TRUE(complete("f.bin.partial") == data) << c.name;
            EXPECT_TRUE(log.contains("whole-file CRC mismatch")) << c.name;
        }
    }
}

TEST_F(Engine, TwoPostsWithTheSameYencNameAreBothKept) {
    ScriptedNewsServer server;
    std::string a = random_bytes(7000, 32), b = random_bytes(9000, 33);
    std::vector<NzbFile> doc;
    // The subjects name different files, a.subject.bin and b.subject.bin, but the articles of both
    // posts say same.bin. The clash therefore appears only once articles have been decoded.
    for (const auto& [tag, data] : {std::pair{"a", a}, {"b", b}}) {
        NzbFile nf{std::string("post ") + tag + " - \"" + tag + ".subject.bin\" yEnc",
                   {"alt.binaries.test"},
                   {}};
        auto articles = yenc_split(data, "same.bin", kPart);
        for (size_t p = 0; p < articles.size(); ++p) {
            std::string id = std::string(tag) + std::to_string(p) + "@dup";
            server.add_article(id, articles[p]);
            nf.segments.push_back({static_cast<int>(p + 1), 100, id});
        }
        doc.push_back(nf);
    }
    new_engine();
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 1, 0, 0);
    nzb_fetch_start_connections(engine.get());
    run_document(doc);
    // The post queued first keeps the plain name. The second gets a number before the extension,
    // and its post records the name that was really used, so later steps can find the file.
    EXPECT_TRUE(complete("same.bin") == a);
    EXPECT_TRUE(complete("same.duplicate1.bin") == b);
    EXPECT_EQ(entries[1]->post->filename, "same.duplicate1.bin");
}

// A server that goes away mid-download (a restart, a busy spell, an overloaded server's 400
// or 502) is waited for: attempts 60 seconds apart, five in all, and the segments wait with
// it. The waits are handed to a hook that ends the outage before the last attempt.
// A subject without quotes or a hyphen names no file: the post is fetched all the same and
// stored under its yEnc header's name. One that nothing names fails and says why.
TEST_F(Engine, APostNamedOnlyByItsYencHeaderIsFetchedAndOneNamedByNothingFails) {
    ScriptedNewsServer server;
    make_files(2, 14000);
    serve_all(server);
    // The second file's articles carry no name in their header.
    for (size_t p = 0; p < files[1].articles.size(); ++p) {
        std::string& a = files[1].articles[p];
        // Cuts from " name=" to the end of that line, leaving the rest of the header intact. The
        // first match lies in the header, which comes before the encoded data, and the edited
        // article is then served under the same id.
        size_t at = a.find(" name=");
        a.erase(at, a.find("\r\n", at) - at);
        server.add_article(files[1].id(p), a);
    }
    new_engine();
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 2, 0, 0);
    nzb_fetch_start_connections(engine.get());
    std::vector<NzbFile> doc;
    for (size_t f = 0; f < files.size(); ++f) {
        // Neither subject has a quoted part or a hyphen, so the parser finds no file name in them.
        // The first post can still take its name from the article header; the second has no source
        // left.
        NzbFile nf{f == 0 ? "a1b2c3 yEnc (1/3)" : "d4e5f6 yEnc (1/3)", {"alt.binaries.test"}, {}};
        for (size_t p = 0; p < files[f].articles.size(); ++p)
            nf.segments.push_back({static_cast<int>(p + 1),
                                   static_cast<int64_t>(files[f].articles[p].size()),
                                   files[f].id(p)});
        doc.push_back(nf);
    }
    run_document(doc);
    EXPECT_TRUE(complete(files[0].name) == files[0].data);
    EXPECT_EQ(entries[0]->post->filename, files[0].name);
    // The callback passes the entry's name, which is the raw subject here, while the post's
    // filename holds the name taken from the header. The unnamed post is not announced.
    EXPECT_EQ(completed_names(), std::vector<std::string>{"a1b2c3 yEnc (1/3)"});
    post_s* unnamed = entries[1]->post;
    // The output state is read under its own lock, as engine threads may still hold or change it.
    std::lock_guard lock(unnamed->output.lock);
    // Finished but not complete means that the post ended in failure. Without the finished flag a
    // waiting caller could not tell it from one still in progress.
    EXPECT_TRUE(unnamed->output.finished);
    EXPECT_FALSE(unnamed->output.complete);
    EXPECT_NE(unnamed->output.failure.find("no usable file name"), std::string::npos)
        << unnamed->output.failure;
}

// A full disk pauses fetching: nothing more is fetched to be thrown away, no segment fails,
// and once there is room the download goes on and completes.
TEST_F(Engine, AFullDiskPausesFetchingUntilThereIsRoomAgain) {
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // Mounting needs privileges that an ordinary user or container may lack, so the test is
    // skipped there instead of failing.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << std::strerror(errno);
    // Unmounts on every way out of the test, including a failed assertion, and before TearDown
    // removes the directory tree. MNT_DETACH works even if the engine still has files open on the
    // mount.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    ScriptedNewsServer server;
    make_files(1, 200000); // 34 articles, three times what the disk holds
    serve_all(server);
    new_engine();
    // 307200 bytes is more than the 65536-byte disk can ever have free, and less than what is free
    // after it grows to 1048576. So the engine cannot resume by itself before the remount.
    engine->space_needed = 300 << 10;
    engine->space_poll = 20ms;
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 2, 0, 0);
    nzb_fetch_start_connections(engine.get());
    // Queued by hand because run() waits for the engine to become idle, which it must not do while
    // the disk is full, and because the output has to go to the small mount.
    std::vector<NzbFile> doc{{"x - \"" + files[0].name + "\" yEnc", {"alt.binaries.test"}, {}}};
    for (size_t p = 0; p < files[0].articles.size(); ++p)
        doc[0].segments.push_back({static_cast<int>(p + 1),
                                   static_cast<int64_t>(files[0].articles[p].size()),
                                   files[0].id(p)});
    write_file((dir / "test.nzb").string(), nzb_document(doc));
    nzb = nzb_file_new((dir / "test.nzb").string());
    nzb->complete_dir = small.string();
    ASSERT_EQ(nzb_file_list_files(nzb.get(), entries), 1);
    platform::LogCapture log;
    nzb_fetch_add_file(engine.get(), entries[0].get());
    // Counts requests over all articles, so fetching the same article again during the pause would
    // be noticed too.
    auto requests = [&] {
        int n = 0;
        for (size_t p = 0; p < files[0].articles.size(); ++p)
            n += server.body_requests(files[0].id(p));
        return n;
    };
    // Asks the condition once more after the deadline, so a change during the last sleep still
    // counts.
    auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds bound) {
        auto until = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return done();
    };
    ASSERT_TRUE(wait_for([&] { return engine->disk_full.load(); }, 30s));
    const int at_pause = requests();
    // Waiting for five space checks gives a wrongly running fetch time to show itself. With a poll
    // every 20 ms that is around a tenth of a second.
    ASSERT_TRUE(wait_for([&] { return engine->space_checks.load() >= 5; }, 30s));
    // Each of the two connections may have been about to request one article when the flag was
    // seen, so up to two more requests are allowed.
    EXPECT_LE(requests() - at_pause, 2) << "at most the article each connection had under way";
    EXPECT_TRUE(log.contains("The disk is full"));
    EXPECT_NE(nzb_fetch_paused_reason(engine.get()).find("the disk is full"), std::string::npos);
    for (size_t p = 0; p < files[0].articles.size(); ++p)
        EXPECT_NE(status_of(0, p), SEGMENT_ERROR) << p;
    // A paused download still has work to do, so the engine must not report itself idle; callers
    // would take that for the end.
    EXPECT_FALSE(nzb_fetch_idle(engine.get()));

    // Remounting a tmpfs with a larger size keeps its contents, so the parts already written stay
    // and the download can continue from them.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
    ASSERT_TRUE(wait_for([&] { return nzb_fetch_idle(engine.get()); }, 60s));
    EXPECT_TRUE(log.contains("Space is free again"));
    EXPECT_TRUE(read_file((small / files[0].name).string()) == files[0].data);
    for (size_t p = 0; p < files[0].articles.size(); ++p)
        EXPECT_EQ(status_of(0, p), SEGMENT_DONE) << p;
    // Done by hand so that the engine has finished with its files before the local objects unmount
    // the disk and stop the server.
    engine.reset();
}

TEST_F(Engine, AnOutageIsWaitedOutSixtySecondsApartAndTheDownloadCompletes) {
    struct Case {
        const char* name;
        std::string reply; // what the server says while it is out; empty: it closes
    } cases[] = {
        {"connections closed", ""},
        {"400 busy", "400 server busy, try again later\r\n"},
        {"400 load", "400 load average 42.00 > 16, try later\r\n"},
        {"502 unavailable", "502 service unavailable\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNewsServer server;
        files.clear();
        make_files(1, 30000);
        serve_all(server);
        // The -1 sets no limit on the outage: it goes on until end_outage() is called.
        server.set_outage(files[0].id(2), -1, c.reply);
        new_engine();
        // new_engine() set the delay to zero. The default is put back so that the hook sees the
        // real value, and since the hook returns at once the minutes of waiting do not really
        // pass.
        engine->retry_delay = nzb_fetch_default_retry_delay();
        std::mutex waits_lock;
        std::vector<std::pair<int, std::chrono::milliseconds>> waits;
        // The number passed in is that of the attempt about to be made. The first attempt has no
        // wait before it, so the numbers run from 2 to 5. Two connections may call the hook at
        // once, hence the lock.
        engine->retry_wait = [&](int attempt, std::chrono::milliseconds delay) {
            std::lock_guard lock(waits_lock);
            waits.emplace_back(attempt, delay);
            if (attempt == 5)
                server.end_outage(); // back just before the last attempt
            return true;
        };
        nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 2, 0, 0);
        nzb_fetch_start_connections(engine.get());
        platform::LogCapture log;
        entries.clear();
        run();
        EXPECT_TRUE(complete(files[0].name) == files[0].data);
        for (size_t p = 0; p < files[0].articles.size(); ++p)
            EXPECT_EQ(status_of(0, p), SEGMENT_DONE) << p;
        std::lock_guard lock(waits_lock);
        ASSERT_FALSE(waits.empty());
        int last = 0;
        for (const auto& [attempt, delay] : waits) {
            // The delay stays at 60000 ms from one attempt to the next and does not grow.
            EXPECT_EQ(delay, std::chrono::milliseconds(60000)) << "before attempt " << attempt;
            last = std::max(last, attempt);
        }
        // The server returns only when the wait before attempt 5 begins, so attempts 2 to 4 have
        // to fail and the last one has to succeed. Giving up any earlier would leave the file
        // incomplete.
        EXPECT_EQ(last, 5);
        EXPECT_FALSE(log.contains("given up"));
        // The hook refers to the mutex, the list and the server of this iteration, so the engine
        // must not outlive them.
        engine.reset();
    }
}

// A server that never comes back is given up after its fifth attempt, and only then are the
// segments that waited for it failed.
TEST_F(Engine, AServerThatStaysAwayIsGivenUpAfterFiveAttempts) {
    ScriptedNewsServer server;
    make_files(1, 30000);
    serve_all(server);
    server.set_outage(files[0].id(2), -1, "400 busy\r\n");
    new_engine();
    // Atomic because the hook runs on an engine thread while the test thread reads the count.
    std::atomic<int> waits{0};
    engine->retry_wait = [&](int, std::chrono::milliseconds) {
        waits++;
        return true;
    };
    nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 1, 0, 0);
    nzb_fetch_start_connections(engine.get());
    platform::LogCapture log;
    run();
    // Five attempts have four waits between them, and no wait follows the last one.
    EXPECT_EQ(waits.load(), 4);
    EXPECT_TRUE(log.contains("given up after 5 attempts"));
    // Part 0 arrived before the server went away and keeps its state; giving up the server fails
    // only what was still outstanding.
    EXPECT_EQ(status_of(0, 0), SEGMENT_DONE);
    EXPECT_EQ(status_of(0, 2), SEGMENT_ERROR);
    EXPECT_FALSE(fs::exists(dir / "complete" / files[0].name));
}

// However long an article takes, it is waited for while bytes arrive; only a link on which
// nothing moves for the stall timeout is cut, and the article is fetched again.
TEST_F(Engine, ASlowArticleIsWaitedForAndOnlyAStallCutsIt) {
    // One second lies between the two cases: well above the 0.1 s gaps of the slow article and
    // below the 1.5 s gap of the stalled one.
    net_set_timeout(1);
    struct Case {
        const char* name;
        int interval_ms;
        size_t chunk;
        int requests;
    } cases[] = {
        {"slow: 3 s in all, a piece every 0.1 s", 100, 200, 1},
        {"stalled: 1.5 s without a byte", 1500, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNewsServer server;
        files.clear();
        make_files(1, 6000);
        serve_all(server);
        // Only the first request is slowed, so after a stall the second one is answered normally
        // and the file completes.
        server.set_trickle(files[0].id(0), c.interval_ms, 1, c.chunk);
        new_engine();
        nzb_fetch_add_server(engine.get(), "127.0.0.1", server.port(), nullptr, nullptr, 1, 0, 0);
        nzb_fetch_start_connections(engine.get());
        platform::LogCapture log;
        entries.clear();
        run();
        EXPECT_EQ(server.body_requests(files[0].id(0)), c.requests);
        // The stall message has to appear exactly when a second request was expected, so the slow
        // case also proves that no stall was reported.
        EXPECT_EQ(log.contains("no data for 1 seconds"), c.requests > 1);
        EXPECT_TRUE(complete(files[0].name) == files[0].data);
        engine.reset();
    }
    net_set_timeout(10);
}

TEST_F(Engine, PermanentConnectionErrorsEndAtOnceWithTheReason) {
    // A port nobody listens on: take one and close it again.
    int closed_port;
    {
        ScriptedNewsServer gone;
        closed_port = gone.port();
    }
    ScriptedNewsServer plain;
    fs::path certs = dir / "certs";
    fs::create_directories(certs);
    ASSERT_TRUE(make_test_certificates(certs.string()));
    ScriptedServerOptions tls_options;
    tls_options.cert_file = (certs / "server.pem").string();
    tls_options.key_file = (certs / "server.key").string();
    ScriptedNewsServer tls(tls_options);
    // A TLS server waits for the client to speak first, so a plain client gets no greeting. The
    // short limit keeps that case from waiting the usual 10 seconds.
    net_set_greeting_timeout(1);
    struct Case {
        const char* name;
        int port;
        int ssl;
        const char* reason;
    } cases[] = {
        {"refused connection", closed_port, 0, "Connection refused"},
        {"plain server behind TLS", plain.port(), 1, "TLS handshake failed"},
        {"TLS server spoken to in plain", tls.port(), 0, "is this a TLS port?"},
    };
    // Made once and used by each case. No server offers the articles, since no connection gets far
    // enough to ask for one.
    make_files(1, 6000);
    for (const auto& c : cases) {
        new_engine();
        platform::LogCapture log;
        nzb_fetch_add_server(engine.get(), "127.0.0.1", c.port, nullptr, nullptr, 2, c.ssl, 0);
        nzb_fetch_start_connections(engine.get());
        auto start = std::chrono::steady_clock::now();
        entries.clear();
        run();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
        // The engine has two connections and each gives up by itself, so the message appears
        // twice.
        EXPECT_EQ(log.count("given up after 1 attempts"), 2u) << c.name;
        EXPECT_TRUE(log.contains(c.reason)) << c.name;
        EXPECT_EQ(status_of(0, 0), SEGMENT_ERROR) << c.name;
        // The reason is also kept on the server, where it can still be read after the connections
        // have ended.
        EXPECT_NE(server_get_error(engine->servers).find(c.reason), std::string::npos)
            << server_get_error(engine->servers);
        engine.reset();
    }
    net_set_greeting_timeout(10);
}

TEST(Servers, Ipv6LiteralsResolve) {
    server_s server;
    server.port = 119;
    // An IPv6 address may be written with the square brackets used in URLs. They have to be
    // removed before resolving, and both forms give the same address family and port.
    for (const char* host : {"::1", "[::1]"}) {
        server.host = host;
        ASSERT_EQ(server_resolve(&server), 0) << host;
        EXPECT_EQ(server.address.ss_family, AF_INET6) << host;
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6&>(server.address).sin6_port), 119);
    }
}

// The dialogue of one link, step by step.
class Dialogue : public ::testing::Test {
protected:
    // Opens a plain link to the scripted server on the IPv4 loopback address and reads up to the
    // end of the greeting line. Left unread, the greeting would be taken for the reply to the
    // first command. The result may be null if the connection failed, so callers check it before
    // use.
    std::unique_ptr<net_connection_s> connect(const ScriptedNewsServer& server,
                                              std::string* greeting = nullptr) {
        sockaddr_storage storage{};
        auto& addr = reinterpret_cast<sockaddr_in&>(storage);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto link = net_connect(storage, 0, nullptr, "127.0.0.1");
        std::string text, piece;
        while (link && text.find('\n') == std::string::npos && net_recv(link.get(), piece) > 0)
            text += piece;
        if (greeting)
            *greeting = text;
        return link;
    }
};

TEST_F(Dialogue, StatusCodes) {
    struct Case {
        const char* reply;
        int code;
    } cases[] = {{"200 hello", 200}, {"430 no", 430}, {"2", -1}, {"HTTP/1.1", -1}, {"", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(nttp_get_status(c.reply), c.code) << c.reply;
}

TEST_F(Dialogue, EmptyUserNameStillSendsBothCommands) {
    ScriptedServerOptions options;
    options.user = "";
    options.password = "pw";
    ScriptedNewsServer server(options);
    auto link = connect(server);
    ASSERT_TRUE(link);
    // An empty user name is still a user name: the command goes out with nothing after the space.
    // Only a password that is absent, not one that is empty, turns the login off.
    EXPECT_EQ(nttp_authenticate(link.get(), std::string(), std::string("pw")), 0);
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"AUTHINFO USER ", "AUTHINFO PASS pw"}));
    // Without a password nothing is sent.
    EXPECT_EQ(nttp_authenticate(link.get(), std::string("u"), std::nullopt), 0);
    EXPECT_EQ(server.commands().size(), 2u);
    // A line break in a credential would start a second command: refused before sending.
    EXPECT_EQ(nttp_authenticate(link.get(), std::string("u\r\nQUIT"), std::string("p")), -1);
    EXPECT_EQ(server.commands().size(), 2u);
}

TEST_F(Dialogue, BodyWhoseTerminatorArrivesInPiecesIsRecognised) {
    ScriptedServerOptions options;
    options.write_chunk = 3; // "\n.\r\n" is split over several receives
    ScriptedNewsServer server(options);
    std::string body = yenc_article("hello", YencPart{"h.txt"});
    server.add_article("a@b", body);
    auto link = connect(server);
    ASSERT_TRUE(link);
    post_s post;
    segment_s segment;
    segment.post = &post;
    segment.messageid = "a@b";
    std::string article;
    ASSERT_EQ(nttp_retrieve_segment(link.get(), &segment, article), 0);
    // The article is returned as received, with the status line in front and the encoding of the
    // wire still in place. The segment's byte count covers all of it.
    EXPECT_EQ(article, "222 0 <a@b> body\r\n" + nntp_wire_body(body));
    EXPECT_EQ(segment.bytes, article.size());
    // The link's total counts everything received on it, so it exceeds the segment by the 26 bytes
    // of the greeting line.
    EXPECT_EQ(link->total.load(),
              segment.bytes + std::string("200 scripted news server\r\n").size());
    // Works only if the previous body was read exactly to its end; leftover bytes would be taken
    // for the reply to this command.
    EXPECT_EQ(nttp_select_group(link.get(), "alt.test"), 0);

    segment.messageid = "missing@b";
    platform::LogCapture log;
    EXPECT_EQ(nttp_retrieve_segment(link.get(), &segment, article), -1);
    // A refused article leaves neither bytes nor text behind, although the same segment and buffer
    // held the previous article.
    EXPECT_EQ(segment.bytes, 0u);
    EXPECT_TRUE(article.empty());
    EXPECT_TRUE(log.contains(":: 430 "));

    // An empty id, one with line breaks and one with a space cannot stand in a BODY command. The
    // second would ask for a@b again if it were sent, so the count of one below shows that it was
    // refused beforehand.
    for (const char* id : {"", "a@b>\r\nQUIT\r\n<x", "two words"}) {
        segment.messageid = id;
        EXPECT_EQ(nttp_retrieve_segment(link.get(), &segment, article), -1) << id;
    }
    EXPECT_EQ(server.body_requests("a@b"), 1);
}

TEST_F(Dialogue, PeerClosingMidArticleLeavesNoPartialData) {
    ScriptedNewsServer server;
    server.add_article("a@b", yenc_article(random_bytes(50000, 9), YencPart{"x.bin"}));
    server.set_drop("a@b", 1);
    auto link = connect(server);
    post_s post;
    segment_s segment;
    segment.post = &post;
    segment.messageid = "a@b";
    // Filled beforehand to show that a failed fetch empties the buffer and does not leave old text
    // that could pass for an article.
    std::string article = "left from before";
    EXPECT_EQ(nttp_retrieve_segment(link.get(), &segment, article), -1);
    EXPECT_TRUE(article.empty());
    EXPECT_EQ(segment.bytes, 0u);
    // Marks the link as unusable, so the caller has to open a new one before it asks for anything
    // else.
    EXPECT_TRUE(link->broken);
}

TEST(Servers, PriorityLevelsAndRefusedValues) {
    auto engine = nzb_fetch_new();
    platform::LogCapture log;
    EXPECT_EQ(nzb_fetch_add_server(engine.get(), "a", 119, nullptr, nullptr, 1, 0, -1), -1);
    EXPECT_TRUE(log.contains("Error: priority should be > 0"));
    EXPECT_EQ(nzb_fetch_add_server(engine.get(), "a", 119, nullptr, nullptr, 1, 0, 5), 0);
    // A single server is level 0 whatever its value is, and there is one queue per level. No
    // connections are started here, so the host names are never looked up.
    EXPECT_EQ(engine->servers->priority, 0);
    EXPECT_EQ(engine->queues.size(), 1u);
    nzb_fetch_add_server(engine.get(), "b", 119, nullptr, nullptr, 1, 0, 1);
    nzb_fetch_add_server(engine.get(), "c", 119, nullptr, nullptr, 1, 0, 5);
    std::vector<int> levels;
    for (server_s* s = engine->servers; s; s = s->next)
        levels.push_back(s->priority);
    // The values 5, 1, 5 in order of adding become levels 1, 0, 1. Adding the server with value 1
    // moves the first one down, and equal values share a level, so three servers need only two
    // queues.
    EXPECT_EQ(levels, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(server_rank_priorities(engine.get()), 2);
    ASSERT_EQ(engine->queues.size(), 2u);
    EXPECT_EQ(engine->queues[0]->name, "main queue");
    EXPECT_EQ(engine->queues[1]->name, "priority queue");

    // A connection set that has transferred nothing reports a rate of zero.
    nzb_connections_s idle;
    EXPECT_EQ(server_calc_transfer_rate(&idle), 0);
}

TEST(Queues, ShiftPassesOverItemsThatFailedOnTheServerAndKeepsTheirOrder) {
    auto queue = queue_list_new();
    server_s a, b;
    queue_item_s* items[4];
    // Items 0 and 1 have failed on server a, items 2 and 3 on none.
    for (int i = 0; i < 4; ++i) {
        items[i] = new queue_item_s;
        if (i < 2) {
            items[i]->failed.push_back(&a);
            items[i]->failed_count = 1;
        }
        queue_list_append(queue.get(), items[i]);
    }
    // Server a passes over items 0 and 1 and gets item 2 from the middle of the list. The skipped
    // items keep their places, so b then gets item 0, the oldest. A null server sets no condition
    // and takes item 1 from the head.
    EXPECT_EQ(queue_list_shift(queue.get(), &a), items[2]);
    EXPECT_EQ(queue_list_shift(queue.get(), &b), items[0]);
    // A taken item is fully unlinked, and from then on it belongs to the caller, which deletes it
    // below.
    EXPECT_EQ(items[0]->next, nullptr);
    EXPECT_EQ(items[0]->prev, nullptr);
    EXPECT_EQ(queue_list_shift(queue.get(), nullptr), items[1]);
    EXPECT_EQ(queue_list_shift(queue.get(), &a), items[3]);
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_EQ(queue->tail, nullptr);
    delete items[0];
    delete items[1];
    delete items[2];
    delete items[3];

    // A taker that may take nothing waits (without spinning) until a fitting item comes.
    auto* blocked = new queue_item_s;
    blocked->failed.push_back(&a);
    queue_list_prepend(queue.get(), blocked);
    std::atomic<queue_item_s*> got{nullptr};
    // The queue is not empty, but its only item has already failed on a, so the call has to block
    // and not return null or that item.
    std::thread taker([&] { got = queue_list_shift(queue.get(), &a); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.load(), nullptr);
    auto* fresh = new queue_item_s;
    queue_list_append(queue.get(), fresh);
    taker.join();
    EXPECT_EQ(got.load(), fresh);
    // The item that did not fit is still at the head, waiting for another server.
    EXPECT_EQ(queue->head, blocked);
    delete fresh;

    // Closing has to wake a waiting taker and give it null even though an item is left in the
    // queue; otherwise connection threads could not be ended.
    std::thread closed([&] { got = queue_list_shift(queue.get(), &a); });
    std::this_thread::sleep_for(20ms);
    queue_list_close(queue.get());
    closed.join();
    EXPECT_EQ(got.load(), nullptr);
}
