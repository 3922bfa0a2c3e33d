// The download controller's object: settings, server test, waiting .nzb files, progress,
// completion into the documents folder, par2.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "scripted_server.h"
#include "usenet/NNTPDownload.h"
#include "usenet/NzbSettings.h"
#include "usenet/par2.h"
#include "usenet/process.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
namespace ui = platform::ui;
using kestrel::NNTPDownload;
using kestrel::NzbSettings;
using namespace usenet_test;

namespace {

// A home folder with the services the download uses, wired as the program wires them.
struct Home {
    fs::path dir;
    platform::HostApplication app;
    platform::JsonUserDefaults defaults;
    platform::FileKeychain keychain;
    platform::HostDevice device{platform::DeviceKind::Phone, "/nonexistent"};

    explicit Home(const std::string& tag)
        : dir(fs::temp_directory_path() / ("kestrel-nntp-" + tag + "-" + std::to_string(getpid()))),
          app("net.kestrelapp.marlin", "/nonexistent", dir.string()),
          defaults((dir / "prefs.json").string()), keychain((dir / "keychain").string()) {
        app.folders().create();
        platform::Application::setShared(&app);
        platform::UserDefaults::setStandard(&defaults);
        platform::Keychain::setShared(&keychain);
        platform::Device::setCurrent(&device);
    }
    ~Home() {
        platform::Device::setCurrent(nullptr);
        platform::Keychain::setShared(nullptr);
        platform::UserDefaults::setStandard(nullptr);
        platform::Application::setShared(nullptr);
        fs::remove_all(dir);
    }
    void configure(int port, const std::string& threads = "2") {
        defaults.setString("nzbHost", "127.0.0.1");
        defaults.setString("nzbPort", std::to_string(port));
        defaults.setString("nzbThreads", threads);
        defaults.setString("nzbSsl", "NO");
    }
    std::string docs() const { return app.folders().documents(); }
};

struct Posted {
    std::string name, data;
    std::vector<std::string> ids;
    int64_t announced = 0; // the .nzb's "bytes" of its segments
};

// Posts the files as yEnc articles of `part` bytes and writes a .nzb for them into the
// incoming folder under `nzbName`.
std::vector<Posted> post(ScriptedNewsServer& server, const std::string& nzbName,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         size_t part = 8000) {
    std::vector<Posted> posted;
    std::vector<NzbFile> doc;
    for (const auto& [name, data] : files) {
        Posted p{name, data, {}};
        NzbFile f{"kestrel - \"" + name + "\" yEnc", {"alt.binaries.test"}, {}};
        auto parts = yenc_split(data, name, part);
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string id = nzbName + "." + name + "." + std::to_string(i) + "@ctl";
            server.add_article(id, parts[i]);
            f.segments.push_back(
                {static_cast<int>(i + 1), static_cast<int64_t>(parts[i].size()), id});
            p.ids.push_back(id);
            p.announced += static_cast<int64_t>(parts[i].size());
        }
        doc.push_back(f);
        posted.push_back(p);
    }
    fs::create_directories(NNTPDownload::incomingFolder());
    write_file(NNTPDownload::incomingFolder() + "/" + nzbName, nzb_document(doc));
    return posted;
}

bool runUntil(const std::function<bool()>& done, double seconds = 60) {
    return platform::RunLoop::main().runUntil(done, seconds);
}

bool hasRow(const ui::TableView& table, const std::string& text, const std::string& detail) {
    for (const auto& row : table.rows())
        if (row.cell->text() == text && row.cell->detailText() == detail)
            return true;
    return false;
}

} // namespace

TEST(NNTPDownload, HeaderScalesTheRateAndShowsTheShareFetched) {
    struct Case {
        double rate;
        int64_t queued, waiting;
        const char* text;
    } cases[] = {
        {1536000, 100000, 25000, "1.46 MiB/sec - 75.00%"},
        {500, 100000, 100000, "500.00 B/sec - 0.00%"},
        {1024, 4, 1, "1024.00 B/sec - 75.00%"},
        {2048, 4, 0, "2.00 KiB/sec - 100.00%"},
        {3.0 * 1024 * 1024 * 1024, 1, 0, "3.00 GiB/sec - 100.00%"},
        {0, 0, 0, "0.00 B/sec - 100.00%"}, // nothing queued: nothing left to wait for
    };
    for (const auto& c : cases)
        EXPECT_EQ(NNTPDownload::statusText(c.rate, c.queued, c.waiting), c.text) << c.text;
}

// Each .nzb's files go into a folder of the documents folder named after it, never the
// documents folder itself or anything above it.
TEST(NNTPDownload, OutputFolderIsNamedAfterTheNzbInsideTheDocumentsFolder) {
    Home home("output");
    struct Case {
        const char* nzb;
        const char* folder;
    } cases[] = {{"Show.nzb", "Show"},   {"Show", "Show"},        {"Two Words.nzb", "Two Words"},
                 {"a.b.nzb", "a.b"},     {".nzb", "download"},    {"..nzb", "download"},
                 {"...nzb", "download"}, {"x/../../up.nzb", "up"}};
    for (const auto& c : cases)
        EXPECT_EQ(NNTPDownload::outputFolderFor(NNTPDownload::incomingFolder() + "/" + c.nzb),
                  home.docs() + "/" + c.folder)
            << c.nzb;
}

TEST(NNTPDownload, SettingsKeepThePasswordInTheKeychainOnly) {
    Home home("settings");
    // An earlier version's password in the clear is moved to the keychain and removed.
    home.defaults.setString("nzbHost", "news.example");
    home.defaults.setString("nzbPassword", "old secret");
    NzbSettings loaded = NzbSettings::load();
    EXPECT_EQ(loaded.password, "old secret");
    EXPECT_FALSE(home.defaults.hasKey("nzbPassword"));
    EXPECT_EQ(home.keychain.password(NzbSettings::keychainService, NzbSettings::keychainAccount),
              "old secret");
    // One the keychain holds already wins over an old one left in the settings.
    home.defaults.setString("nzbPassword", "older");
    EXPECT_EQ(NzbSettings::load().password, "old secret");
    EXPECT_FALSE(home.defaults.hasKey("nzbPassword"));
    // Saving stores the texts and the password where they belong.
    NzbSettings s;
    s.host = "news.example";
    s.port = "563";
    s.username = "me";
    s.password = "new secret";
    s.threads = "4";
    s.ssl = true;
    ASSERT_TRUE(s.save());
    EXPECT_EQ(home.defaults.stringForKey("nzbSsl"), "YES");
    EXPECT_EQ(home.defaults.stringForKey("nzbPort"), "563");
    for (const auto& key : home.defaults.keys())
        EXPECT_NE(home.defaults.stringForKey(key), "new secret") << key;
    EXPECT_EQ(NzbSettings::load().password, "new secret");
    // Numbers are read from the texts' leading digits; anything else is none.
    struct Case {
        const char* text;
        int threads;
    } numbers[] = {{"4", 4}, {" 8", 8}, {"3x", 3}, {"abc", 0}, {"", 0}, {"-2", 0}, {"999", 64}};
    for (const auto& c : numbers) {
        NzbSettings n;
        n.threads = c.text;
        EXPECT_EQ(n.threadCount(), c.threads) << c.text;
    }
    NzbSettings port;
    port.port = "70000";
    EXPECT_EQ(port.portNumber(), 0);
}

TEST(NNTPDownload, ServerTestFailsWithoutAConnectionAndAddsNothing) {
    Home home("dead");
    ScriptedNewsServer server;
    auto posted = post(server, "Waiting.nzb", {{"a.bin", random_bytes(9000, 1)}});
    struct Case {
        const char* name;
        int port;
        const char* threads;
        const char* why;
    } cases[] = {
        {"threads not a number", server.port(), "abc", ""},
        {"zero threads", server.port(), "0", ""},
        {"refused port", 1, "2", "Connection refused"},
    };
    for (const auto& c : cases) {
        home.configure(c.port, c.threads);
        auto table = std::make_shared<ui::TableView>();
        NNTPDownload download(table);
        bool answered = false;
        download.onServerTest = [&] { answered = true; };
        ASSERT_TRUE(runUntil([&] { return answered; }, 30)) << c.name;
        EXPECT_EQ(download.serverState(), NNTPDownload::ServerState::Dead) << c.name;
        EXPECT_NE(download.serverError().find(c.why), std::string::npos) << download.serverError();
        EXPECT_TRUE(download.nzbs().empty()) << c.name;
        EXPECT_FALSE(download.monitorRunning()) << c.name;
        // The .nzb keeps waiting for a server that answers.
        EXPECT_TRUE(fs::exists(NNTPDownload::incomingFolder() + "/Waiting.nzb")) << c.name;
    }
    EXPECT_EQ(server.body_requests(posted[0].ids[0]), 0);
    // "nzbThreads" of 4 gives four connections.
    home.configure(server.port(), "4");
    NNTPDownload download(std::make_shared<ui::TableView>());
    ASSERT_TRUE(
        runUntil([&] { return download.serverState() != NNTPDownload::ServerState::Testing; }, 30));
    EXPECT_TRUE(download.monitorRunning());
    EXPECT_TRUE(runUntil([&] { return server.connections() >= 4; }, 30));
}

// The server is asked on the download's own thread: while a server that does not greet keeps
// the test waiting, the main loop runs its timers on time.
TEST(NNTPDownload, AStartLeavesTheMainLoopFreeWhileTheServerIsAsked) {
    Home home("mainloop");
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 8), 0); // connections are taken in, and never greeted
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    home.configure(ntohs(a.sin_port));
    using clock = std::chrono::steady_clock;
    auto scheduled = clock::now();
    clock::time_point fired{};
    platform::RunLoop::main().schedule(0.01, [&] { fired = clock::now(); });
    auto download = std::make_unique<NNTPDownload>(std::make_shared<ui::TableView>());
    ASSERT_TRUE(runUntil([&] { return fired != clock::time_point{}; }, 10));
    EXPECT_LT(fired - scheduled, std::chrono::milliseconds(50));
    EXPECT_EQ(download->serverState(), NNTPDownload::ServerState::Testing);
    download.reset();
    ::close(silent);
}

// The server goes away in the middle of the download and comes back: the download waits for
// it and completes, the files byte for byte in their folder.
TEST(NNTPDownload, ADownloadWhoseServerComesBackCompletes) {
    Home home("outage");
    ScriptedNewsServer server;
    auto posted = post(server, "Back.nzb", {{"back.bin", random_bytes(40000, 9)}});
    server.set_outage(posted[0].ids[2], 1, "400 server busy, try again later\r\n");
    home.configure(server.port());
    const auto saved = nzb_fetch_default_retry_delay();
    nzb_fetch_set_default_retry_delay(std::chrono::milliseconds(500)); // four waits outlast it
    auto table = std::make_shared<ui::TableView>();
    bool completed = false;
    {
        NNTPDownload download(table);
        download.onAllComplete = [&] { completed = true; };
        EXPECT_TRUE(runUntil([&] { return completed; }, 60));
        EXPECT_EQ(download.status(), "Complete");
    }
    nzb_fetch_set_default_retry_delay(saved);
    EXPECT_EQ(read_file(home.docs() + "/Back/back.bin"), posted[0].data);
    EXPECT_GE(server.body_requests(posted[0].ids[2]), 2);
}

// Two .nzb files: the second completes first and is moved into its folder of the documents
// folder; the first, missing an article, stays waiting with its failure in the table, and the
// next download (the article is back) fetches only that article.
TEST(NNTPDownload, EachNzbIsMovedIntoItsOwnFolderWhenAllItsFilesAreIn) {
    Home home("complete");
    ScriptedNewsServer server;
    auto broken = post(server, "A.nzb", {{"a1.bin", random_bytes(20000, 2)}});
    auto show = post(server, "Show.nzb",
                     {{"s1.bin", random_bytes(30000, 3)}, {"s2.bin", random_bytes(12345, 4)}});
    server.set_missing(broken[0].ids[1]);
    home.configure(server.port());
    auto table = std::make_shared<ui::TableView>();
    {
        NNTPDownload download(table);
        bool completed = false;
        download.onAllComplete = [&] { completed = true; };
        ASSERT_TRUE(runUntil([&] { return download.monitorRunning(); }, 30));
        ASSERT_EQ(download.nzbs().size(), 2u);
        // The percentage's base: what the two .nzb files announce, each counted once.
        EXPECT_EQ(download.completeSize(),
                  broken[0].announced + show[0].announced + show[1].announced);
        ASSERT_TRUE(runUntil([&] { return download.status() == "Incomplete"; }));
        table->reloadData();
        EXPECT_FALSE(completed) << "A.nzb is not complete";
        for (const auto& p : show)
            EXPECT_EQ(read_file(home.docs() + "/Show/" + p.name), p.data) << p.name;
        EXPECT_FALSE(fs::exists(NNTPDownload::incomingFolder() + "/Show.nzb"));
        EXPECT_TRUE(fs::exists(NNTPDownload::incomingFolder() + "/A.nzb"));
        EXPECT_FALSE(fs::exists(home.docs() + "/A"));
        EXPECT_TRUE(download.queue().empty());
        EXPECT_EQ(download.nzbs(),
                  std::vector<std::string>{NNTPDownload::incomingFolder() + "/A.nzb"});
        ASSERT_EQ(table->headers().size(), 1u);
        EXPECT_EQ(table->headers()[0], "Incomplete");
        bool failedRow = false;
        for (const auto& row : table->rows())
            failedRow |= row.cell->text() == "a1.bin" &&
                         row.cell->detailText().starts_with("failed: 1 of 3 segments missing");
        EXPECT_TRUE(failedRow);
    }
    server.clear_missing(broken[0].ids[1]);
    NNTPDownload again(table);
    bool completed = false;
    again.onAllComplete = [&] { completed = true; };
    ASSERT_TRUE(runUntil([&] { return completed; }));
    EXPECT_EQ(again.status(), "Complete");
    EXPECT_EQ(read_file(home.docs() + "/A/a1.bin"), broken[0].data);
    EXPECT_EQ(server.body_requests(broken[0].ids[0]), 1);
    EXPECT_EQ(server.body_requests(broken[0].ids[2]), 1);
    EXPECT_EQ(server.body_requests(broken[0].ids[1]), 2);
    EXPECT_TRUE(fs::is_empty(NNTPDownload::incomingFolder()));
    EXPECT_TRUE(fs::is_empty(NNTPDownload::chunkFolder())) << "journals are removed";
    EXPECT_TRUE(fs::is_empty(NNTPDownload::completeFolder()));
    EXPECT_FALSE(home.device.idleTimerDisabled());
}

// A post with a recovery set: intact files are verified; a file with a missing article is
// rebuilt from the set. Either way the folder holds the files without the .par2 files, and the
// table says what par2 did.
TEST(NNTPDownload, Par2VerifiesIntactFilesAndRepairsAMissingArticle) {
    if (par2_program().empty())
        GTEST_SKIP() << "par2 is not installed";
    Home home("par2");
    ScriptedNewsServer server;
    const fs::path work = home.dir / "work";
    fs::create_directories(work);
    std::vector<std::pair<std::string, std::string>> files{{"d1.bin", random_bytes(40000, 5)},
                                                           {"d2.bin", random_bytes(25000, 6)}};
    for (const auto& [name, data] : files)
        write_file((work / name).string(), data);
    ASSERT_EQ(std::system(("cd '" + work.string() +
                           "' && par2 c -q -q -t1 -r30 -n1 set.par2 d1.bin d2.bin >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<std::pair<std::string, std::string>> all = files;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".par2")
            all.emplace_back(e.path().filename().string(), read_file(e.path().string()));
    ASSERT_GE(all.size(), 4u);
    auto intact = post(server, "Intact.nzb", all);
    auto damaged = post(server, "Damaged.nzb", all);
    server.set_missing(damaged[0].ids[2]); // the middle of d1.bin
    home.configure(server.port());
    auto table = std::make_shared<ui::TableView>();
    NNTPDownload download(table);
    bool completed = false;
    download.onAllComplete = [&] { completed = true; };
    ASSERT_TRUE(runUntil([&] { return completed; }, 120));
    table->reloadData();
    for (const char* folder : {"Intact", "Damaged"}) {
        for (const auto& [name, data] : files)
            EXPECT_EQ(read_file(home.docs() + "/" + folder + "/" + name), data)
                << folder << "/" << name;
        int entries = 0;
        for (const auto& e : fs::directory_iterator(home.docs() + "/" + folder)) {
            EXPECT_NE(e.path().extension(), ".par2") << e.path();
            ++entries;
        }
        EXPECT_EQ(entries, 2) << folder;
    }
    EXPECT_TRUE(hasRow(*table, "Intact.nzb", "par2: verified"));
    EXPECT_TRUE(hasRow(*table, "Damaged.nzb", "par2: repaired"));
    EXPECT_TRUE(fs::is_empty(NNTPDownload::completeFolder()));
    EXPECT_TRUE(fs::is_empty(NNTPDownload::chunkFolder())) << "journals are removed";
}

// Going away during a repair: par2 is stopped, that is no verdict on the files, and a file it
// had begun under a broken post's name is removed (it would pass for a complete one at the next
// start); the partial file stays for the next attempt. Left to run, the same repair mends it.
TEST(NNTPDownload, AStoppedRepairIsNoVerdictAndLeavesNoHalfMadeFile) {
    if (par2_program().empty())
        GTEST_SKIP() << "par2 is not installed";
    const fs::path dir =
        fs::temp_directory_path() / ("kestrel-par2stop-" + std::to_string(getpid()));
    struct Case {
        const char* name;
        bool stop;
        par2_status_e status;
    } cases[] = {
        {"stopped", true, PAR2_STOPPED},
        {"left to run", false, PAR2_REPAIRED},
    };
    const std::string d1 = random_bytes(40000, 31), d2 = random_bytes(20000, 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file((dir / "d1.bin").string(), d1);
        write_file((dir / "d2.bin").string(), d2);
        ASSERT_EQ(std::system(("cd '" + dir.string() +
                               "' && par2 c -q -q -t1 -r30 -n1 set.par2 d1.bin d2.bin >/dev/null "
                               "2>&1")
                                  .c_str()),
                  0);
        std::vector<std::string> names{"d1.bin", "d2.bin", "set.par2"};
        std::vector<bool> complete{false, true, true};
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".vol") != std::string::npos) {
                names.push_back(e.path().filename().string());
                complete.push_back(true);
            }
        // The broken post: its partial file with a zero-filled gap, and what a cut-short
        // repair leaves under its name.
        std::string partial = d1;
        std::fill(partial.begin() + 8000, partial.begin() + 16000, '\0');
        write_file((dir / "d1.bin.partial").string(), partial);
        write_file((dir / "d1.bin").string(), d1.substr(0, 5000));
        std::atomic<bool> stop{c.stop};
        par2_result_s result =
            par2_check_download(dir.string(), names, complete, {"d1.bin.partial"}, &stop);
        EXPECT_EQ(result.status, c.status) << result.text;
        if (c.stop) {
            EXPECT_FALSE(fs::exists(dir / "d1.bin"));
            EXPECT_TRUE(fs::exists(dir / "d1.bin.partial"));
        } else {
            EXPECT_TRUE(read_file((dir / "d1.bin").string()) == d1);
        }
        EXPECT_TRUE(read_file((dir / "d2.bin").string()) == d2);
    }
    fs::remove_all(dir);
}

// The monitor and the engine stop with their download, mid-transfer, without waiting for it.
TEST(NNTPDownload, GoingAwayStopsTheMonitorAndTheEngine) {
    Home home("away");
    ScriptedNewsServer server;
    auto posted = post(server, "Slow.nzb", {{"slow.bin", random_bytes(60000, 7)}});
    for (const auto& id : posted[0].ids)
        server.set_trickle(id, 200, 100);
    home.configure(server.port());
    auto table = std::make_shared<ui::TableView>();
    auto download = std::make_unique<NNTPDownload>(table);
    ASSERT_TRUE(runUntil([&] { return download->monitorRunning(); }, 30));
    ASSERT_TRUE(runUntil([&] { return !download->status().empty(); }, 30));
    download.reset();
    // Its table asks nobody any more, and what it posted to the main loop does nothing.
    EXPECT_EQ(table->dataSource(), nullptr);
    platform::RunLoop::main().runFor(1.5);
    // The partial file and its journal stay for the next start.
    EXPECT_TRUE(fs::exists(NNTPDownload::incomingFolder() + "/Slow.nzb"));
}
