// The music scan over generated files: what it finds, when it rescans, the 64-bit total size,
// one scan at a time, and the scan off the main thread.
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "MusicSupport.h"
#include "core/Sqlite.h"
#include "app/MusicScan.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

struct MusicScan : MusicRun {
    // The tracks' file names the table has, each with its artist.
    std::vector<std::string> tracks() {
        std::vector<std::string> out;
        for (auto& e : delegate().readMp3sForSearch("track", "%"))
            if (!rowString(e).size())
                out.push_back(entryValue(e, "filename") + " " + entryValue(e, "artist"));
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t scans(const platform::LogCapture& log) {
        auto lines = log.lines();
        return static_cast<size_t>(
            std::count(lines.begin(), lines.end(), "no refrsh - same count"));
    }
};

TEST_F(MusicScan, FindsMp3AndM4aAtAnyDepthWhateverTheCaseButNoWav) {
    start("mp3", false);
    addLibrary();
    add("ember.mp3", "Loud/SHOUT.MP3");
    add("song.wav", "song.wav");
    add("lighthouse.mp3", "song.wav.txt");
    delegate().refreshMp3s();
    EXPECT_EQ(tracks(),
              (std::vector<std::string>{
                  "/Loud/SHOUT.MP3 Amberlight", "/Northwind/deep/undertow.m4a Northwind",
                  "/Northwind/lighthouse.mp3 Northwind", "/Northwind/tidewater.mp3 Northwind",
                  "/breakwater.mp3 Northwind", "/ember.mp3 Amberlight", "/untagged.mp3 Unknown"}));
    auto& defaults = platform::UserDefaults::standard();
    EXPECT_EQ(defaults.integerForKey(kMp3CountKey), 7);
    EXPECT_GT(defaults.doubleForKey(kLatestFileKey), 0);
    EXPECT_GT(defaults.integerForKey(kTotalSizeKey), 7 * 8000);
    EXPECT_FALSE(delegate().updating);
    EXPECT_FALSE(delegate().busyView) << "the busy view is removed after the scan";
}

TEST_F(MusicScan, RescansOnlyWhenFilesWereAddedTouchedOrRemoved) {
    start("mp3", false);
    addLibrary();
    delegate().refreshMp3s();
    ASSERT_EQ(tracks().size(), 6u);

    struct Step {
        const char* name;
        std::function<void()> change;
        bool rescan;
        size_t tracks;
    };
    const std::string one = docs() + "/ember.mp3";
    const std::vector<Step> steps = {
        {"unchanged", [] {}, false, 6},
        {"a file added", [&] { add("ember.mp3", "more/ember2.mp3"); }, true, 7},
        {"a file touched",
         [&] {
             fs::last_write_time(one, fs::file_time_type::clock::now() + std::chrono::seconds(5));
         },
         true, 7},
        {"a file removed", [&] { fs::remove(docs() + "/more/ember2.mp3"); }, true, 6},
        {"unchanged again", [] {}, false, 6},
    };
    for (const auto& s : steps) {
        s.change();
        platform::LogCapture log;
        delegate().refreshMp3s();
        EXPECT_EQ(scans(log) == 0, s.rescan) << s.name;
        EXPECT_EQ(log.contains("File: " + one), s.rescan) << s.name;
        EXPECT_EQ(tracks().size(), s.tracks) << s.name;
    }
}

// A library over 4 GB: a change of exactly 4 GiB in total size, with the same count and no
// newer time, must still be seen. A 32-bit sum would wrap to the old value.
TEST_F(MusicScan, LibrariesOver4GBSeeASizeChangeOf4GiB) {
    start("mp3", false);
    const std::uint64_t gib = 1ull << 30;
    // A real MP3 at the start, so that reading its tags stops there; the rest is a hole.
    auto sparse = [&](const std::string& name, std::uint64_t size) {
        std::string path = docs() + "/" + name;
        if (!fs::exists(path))
            fs::copy_file(musicFixture("lighthouse.mp3"), path);
        int fd = ::open(path.c_str(), O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    };
    // Read while small (reading tags of gigabytes of nothing is slow), then grown: a known
    // file is not read again.
    sparse("big1.mp3", 8000);
    sparse("big2.mp3", 8000);
    delegate().refreshMp3s();
    sparse("big1.mp3", 3 * gib);
    sparse("big2.mp3", 2 * gib);
    delegate().refreshMp3s();
    EXPECT_EQ(platform::UserDefaults::standard().integerForKey(kTotalSizeKey),
              static_cast<std::int64_t>(5 * gib));

    // big1 grows by 4 GiB; its time is put back, so only the size tells.
    auto when = fs::last_write_time(docs() + "/big1.mp3");
    sparse("big1.mp3", 7 * gib);
    fs::last_write_time(docs() + "/big1.mp3", when);
    platform::LogCapture log;
    delegate().refreshMp3s();
    EXPECT_FALSE(log.contains("no refrsh - same count"));
    EXPECT_EQ(platform::UserDefaults::standard().integerForKey(kTotalSizeKey),
              static_cast<std::int64_t>(9 * gib));
}

TEST(Mp3Bookkeeping, OlderStoredValuesStillCompare) {
    Mp3Census now{3, 1000.5, 123456};
    struct Case {
        const char* name;
        Mp3Bookkeeping stored;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"same", {3, 1000.5, 123456}, false},
        {"a newer file", {3, 1000.0, 123456}, true},
        {"an older stored time is no change", {3, 2000.0, 123456}, false},
        {"another count", {2, 1000.5, 123456}, true},
        {"another size", {3, 1000.5, 123457}, true},
        {"nothing stored", {0, 0, 0}, true},
    };
    for (const auto& k : cases)
        EXPECT_EQ(mp3LibraryChanged(now, k.stored), k.changed) << k.name;
    // A sum over 4 GB against the value it would have wrapped to.
    Mp3Census big{1, 1, (1ull << 32) + 10};
    EXPECT_TRUE(mp3LibraryChanged(big, {1, 1, 10}));
}

// Two scans asked for at the same moment never run at the same time: a scan lists each file
// once ("MP3: ...") before it ends, so more listings than files before the first end means
// two ran together. A flag tested and then set lets both through now and then; hundreds of
// rounds show it.
TEST_F(MusicScan, TwoScansAskedAtOnceNeverOverlap) {
    start("mp3", false);
    addLibrary();
    delegate().refreshMp3s(); // the library is now the stored one
    constexpr int kRounds = 800;
    int overlapped = 0;
    for (int round = 0; round < kRounds; ++round) {
        platform::LogCapture log;
        // Spinning, not sleeping, so that both ask within the same microsecond.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        auto scan = [&] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            delegate().refreshMp3s();
        };
        std::thread a(scan), b(scan);
        while (ready.load() < 2) {
        }
        go.store(true, std::memory_order_release);
        a.join();
        b.join();
        size_t listed = 0;
        for (const auto& line : log.lines()) {
            if (line == "no refrsh - same count")
                break;
            listed += line.starts_with("MP3: ");
        }
        if (listed > 6)
            ++overlapped;
        ASSERT_FALSE(delegate().updating);
    }
    EXPECT_EQ(overlapped, 0) << "two scans ran at once in " << overlapped << " of " << kRounds
                             << " rounds";
}

// The launch's scan runs beside the main loop: while it reads a large library the main
// thread keeps turning and shows the progress rising.
TEST_F(MusicScan, LaunchScanRunsBesideTheMainLoopAndShowsProgress) {
    start("mp3", false);
    for (int i = 0; i < 60; ++i)
        add(i % 2 ? "lighthouse.mp3" : "undertow.m4a",
            "many/" + std::to_string(i) + (i % 2 ? ".mp3" : ".m4a"));
    std::vector<float> seen;
    bool blocking = false;
    auto& d = delegate();
    d.refreshMp3sInBackground();
    const auto mainThread = std::this_thread::get_id();
    bool ok = platform::RunLoop::main().runUntil(
        [&] {
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            if (d.busyProgress && (seen.empty() || seen.back() != d.busyProgress->progress()))
                seen.push_back(d.busyProgress->progress());
            // The progress shows over the window without taking its input.
            if (d.busyView && d.busyView->userInteractionEnabled())
                blocking = true;
            return platform::UserDefaults::standard().integerForKey(kMp3CountKey) == 60 &&
                   !d.busyView;
        },
        120);
    EXPECT_TRUE(ok) << "the scan did not finish";
    EXPECT_FALSE(blocking) << "the busy view took the window's input during the scan";
    d.waitForMp3Scan();
    ASSERT_GE(seen.size(), 3u) << "the main loop did not see the progress move";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The last steps may come with the busy view's removal, in one turn of the loop.
    EXPECT_GT(seen.back(), 0.9f);
    EXPECT_EQ(d.readMp3sForSearch("track", "%").size(), 61u);
}

// A rescan writes only what changed: a new file is one insert, a file gone or back one update,
// and every other row of the table is left as it was.
TEST_F(MusicScan, RescansWriteOnlyTheRowsOfFilesThatCameOrWent) {
    start("mp3", false);
    addLibrary();
    delegate().refreshMp3s();
    {
        sql::Database db(delegate().configDatabasePath);
        for (const char* text :
             {"create table writes (kind text, filename text);",
              "create trigger note_insert after insert on metadata begin insert into writes "
              "values ('insert', new.filename); end;",
              "create trigger note_update after update on metadata begin insert into writes "
              "values ('update', new.filename); end;"}) {
            sql::Statement st(db, text);
            ASSERT_TRUE(st.isPrepared()) << text;
            st.step();
        }
    }
    auto writes = [&] {
        sql::Database db(delegate().configDatabasePath);
        std::vector<std::string> out;
        sql::Statement st(db, "select kind || ' ' || filename from writes order by rowid;");
        while (st.step())
            out.push_back(st.text(0).value_or(""));
        sql::Statement clear(db, "delete from writes;");
        clear.step();
        return out;
    };
    using Writes = std::vector<std::string>;
    struct Step {
        const char* name;
        std::function<void()> change;
        Writes writes;
    };
    const std::vector<Step> steps = {
        {"unchanged", [] {}, {}},
        {"a file added", [&] { add("ember.mp3", "more/ember2.mp3"); }, {"insert /more/ember2.mp3"}},
        {"a file touched",
         [&] {
             fs::last_write_time(docs() + "/ember.mp3",
                                 fs::file_time_type::clock::now() + std::chrono::seconds(5));
         },
         {}},
        {"a file removed",
         [&] { fs::remove(docs() + "/more/ember2.mp3"); },
         {"update /more/ember2.mp3"}},
        {"the file back",
         [&] { add("ember.mp3", "more/ember2.mp3"); },
         {"update /more/ember2.mp3"}},
    };
    for (const auto& step : steps) {
        step.change();
        delegate().refreshMp3s();
        EXPECT_EQ(writes(), step.writes) << step.name;
    }
    EXPECT_EQ(tracks().size(), 7u);
}

// Every lookup of a file goes through an index, not a walk of the table.
TEST_F(MusicScan, FileNameLookupsUseAnIndex) {
    start("mp3", false);
    addLibrary();
    delegate().refreshMp3s();
    sql::Database db(delegate().configDatabasePath);
    sql::Statement plan(db, "explain query plan select 1 from metadata where filename=?;",
                        {std::string("/ember.mp3")});
    std::string detail;
    while (plan.step())
        detail += plan.text(3).value_or("") + "\n";
    EXPECT_NE(detail.find("INDEX metadata_filename"), std::string::npos) << detail;
}

// Linked folders are scanned like real ones, and a link back up the tree does not loop.
TEST_F(MusicScan, LinkedFoldersAreScannedOnceWithoutLooping) {
    start("mp3", false);
    const std::string outside = home + "/outside";
    fs::create_directories(outside + "/deeper");
    fs::copy_file(musicFixture("ember.mp3"), outside + "/deeper/linked.mp3");
    add("lighthouse.mp3", "own.mp3");
    fs::create_directory_symlink(outside, docs() + "/Linked");
    fs::create_directory_symlink(docs(), outside + "/deeper/up");        // a loop
    fs::create_directory_symlink(docs() + "/Linked", docs() + "/Again"); // the same folder
    delegate().refreshMp3s();
    const auto found = tracks();
    EXPECT_EQ(std::count(found.begin(), found.end(), "/own.mp3 Northwind"), 1) << found.size();
    size_t linked = 0;
    for (const auto& t : found)
        linked += t.find("linked.mp3") != std::string::npos;
    EXPECT_EQ(linked, 1u) << "the linked folder's file is found once";
}

} // namespace
} // namespace kestrel::test
