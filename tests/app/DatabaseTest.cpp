/*
 * Exercises the delegate's SQLite storage of history, bookmarks and music tags against real
 * database files in a temporary home. A test builds an AppRun on that home and calls open(), which
 * sets the paths and then creates, moves or migrates the file; after that the delegate's own
 * methods are driven. A second, direct SQLite connection plants rows and reads back stored values,
 * so that a mistake shared by the delegate's reading and writing code cannot hide. Captured log
 * lines show which repair or migration steps ran. The paths have to be in place before other
 * delegate calls, so open() comes first, except where a test has to arrange an old or damaged file
 * beforehand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sqlite3.h>

#include "AppTestSupport.h"
#include "platform/Log.h"

using kestrel::CustomURL;
using kestrel::Mp3Entry;
namespace fs = std::filesystem;

namespace {

// Raw access for arranging and checking rows behind the operations' backs.
struct Raw {
    // sqlite3_open creates a missing file once something is written to it, so a Raw can plant a
    // database as well as inspect one. It does not create missing folders; those must exist
    // already.
    explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~Raw() { sqlite3_close(db); }
    // ASSERT_EQ returns only from the void function it stands in. A failed statement therefore
    // marks the test as failed, but the caller carries on with its next line.
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
    }
    // Runs one query and returns its values as text, so an integer 3 comes back as "3". SQL NULL
    // becomes "<null>", which keeps it apart from an empty string.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        // A statement that fails to prepare leaves st null: the loop is skipped, the result is
        // empty, and finalizing a null statement does nothing.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The text pointer is valid only until the next step or finalize, so it is copied
                // into a string straight away.
                auto t = sqlite3_column_text(st, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* db = nullptr;
};

// Gives one "type name sql" entry per schema object. Sorting by name makes two dumps comparable as
// plain strings, and a test can look for "table history" without matching an index or a column.
std::string schemaOf(const std::string& path) {
    Raw raw(path);
    std::string all;
    for (auto& r : raw.rows("select type, name, sql from sqlite_master order by name"))
        all += r[0] + " " + r[1] + " " + r[2] + "\n";
    return all;
}

// Gives each test its own home folder and removes it afterwards, so databases left by one test
// cannot reach the next.
class Database : public ::testing::Test {
protected:
    void SetUp() override { home = kestrel::test::makeTempDir("db"); }
    void TearDown() override { fs::remove_all(home); }

    // Puts the database in place as a launch does, without the rest of the launch.
    void open(kestrel::test::AppRun& run) {
        // Order matters here: the old path, in the documents folder, and the new one, in the
        // private folder, must both be set before the next two calls. The first call puts a file
        // at the new path, and updateDb() then adds what that file lacks.
        auto& d = run.delegate;
        d.configDatabaseName = "Kestrel.db";
        d.oldConfigDatabasePath = run.docs() + "/Kestrel.db";
        d.configDatabasePath = *d.applicationHiddenDocumentsDirectory() + "/Kestrel.db";
        d.checkAndCreateConfigDatabase();
        d.updateDb();
    }

    std::string home;
};

// Holds a single quote, double quotes and text that would close a VALUES list and start another
// statement. It comes back unchanged only if the value is bound or escaped rather than pasted into
// the SQL.
const std::string kQuoted = "It's \"Bobby's\" page'); DROP TABLE history; --";

} // namespace

// Checks that migration can be repeated: the schema after a second updateDb() must equal the first
// dump character for character.
TEST_F(Database, TemplateIsCopiedAndMigratedOnce) {
    kestrel::test::AppRun run(home, "kestrel");
    platform::LogCapture log;
    open(run);
    // The template already has the screenshot column; the music tables come by migration.
    EXPECT_FALSE(log.contains("add col"));
    EXPECT_TRUE(log.contains("added table!!"));
    EXPECT_TRUE(log.contains("added wavora track table!!"));
    std::string first = schemaOf(run.delegate.configDatabasePath);
    EXPECT_NE(first.find("screenshot"), std::string::npos);
    EXPECT_NE(first.find("table metadata"), std::string::npos);
    EXPECT_NE(first.find("table track"), std::string::npos);

    log.clear();
    run.delegate.updateDb();
    EXPECT_EQ(schemaOf(run.delegate.configDatabasePath), first);
    EXPECT_FALSE(log.contains("add col"));
    EXPECT_FALSE(log.contains("add table"));
}

// The inner block closes the Raw connection before open() moves the file, so nothing holds the old
// database when it is taken over.
TEST_F(Database, OldDatabaseMovesOutOfDocumentsWithItsRowsAndIsMigrated) {
    kestrel::test::AppRun run(home, "kestrel");
    {
        // An earlier version's file: history without the screenshot column.
        Raw old(run.docs() + "/Kestrel.db");
        old.exec("CREATE TABLE history (history_id INTEGER PRIMARY KEY, url TEXT, title TEXT, "
                 "frequency INTEGER)");
        old.exec("CREATE TABLE bookmark (bookmark_id INTEGER PRIMARY KEY, url TEXT, title TEXT)");
        // NULL for an INTEGER PRIMARY KEY makes SQLite assign the next free id.
        old.exec("INSERT INTO history VALUES (NULL, 'http://old.example/page', 'Old', 1)");
        old.exec("INSERT INTO bookmark VALUES (NULL, 'http://old.example/mark', 'Mark')");
    }
    open(run);
    EXPECT_FALSE(fs::exists(run.docs() + "/Kestrel.db"));
    auto history = run.delegate.readHistory("");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], CustomURL("http://old.example/page", "", 1));
    // A row older than the screenshot column has no image, and must read back with an empty string
    // there.
    EXPECT_EQ(history[0].screenshot, "");
    auto marks = run.delegate.readBookmarks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], CustomURL("http://old.example/mark", "Mark", 1));
}

// Whatever the launch finds, it ends with a database holding every table, and history and
// bookmarks work; a damaged file is kept aside (named in the log), never silently reused.
TEST_F(Database, ADatabaseWithoutItsTablesOrDamagedIsRepairedAtLaunch) {
    // One state of the disk before a launch. withTemplate says whether the bundle offers a ready
    // database to copy, arrange puts a file at the private path, and movedAside says whether that
    // file must end up under another name instead of being repaired in place.
    struct Case {
        std::string name;
        bool withTemplate;
        std::function<void(const std::string& path)> arrange;
        bool movedAside;
    };
    // The first three cases are incomplete but sound: SQLite treats a zero-byte file as an empty
    // database, so only tables are lacking. The last two hold content that cannot be read as a
    // database, and must be set aside.
    const std::vector<Case> cases = {
        {"no template and no file", false, [](const std::string&) {}, false},
        {"a zero-byte file", true, [](const std::string& p) { std::ofstream(p).flush(); }, false},
        {"only the bookmark table", true,
         [](const std::string& p) {
             Raw raw(p);
             raw.exec(
                 "CREATE TABLE bookmark (bookmark_id INTEGER PRIMARY KEY, url TEXT, title TEXT)");
             raw.exec("INSERT INTO bookmark VALUES (NULL, 'http://kept.example/', 'Kept')");
         },
         false},
        {"not a database", true,
         [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); }, true},
        {"a damaged page", true,
         [](const std::string& p) {
             {
                 // The inner block closes this connection before the file is overwritten, so that
                 // everything has been written out and no later write can mend the noise.
                 Raw raw(p);
                 raw.exec("CREATE TABLE history (history_id INTEGER PRIMARY KEY, url TEXT, "
                          "title TEXT, frequency INTEGER, screenshot VARCHAR(255))");
                 // At roughly 30 bytes a row, 200 rows do not fit in one 4096-byte page. The table
                 // spreads over several pages, with page 2 as the root that leads to the others.
                 for (int i = 0; i < 200; ++i)
                     raw.exec("INSERT INTO history VALUES (NULL, 'http://example.com/" +
                              std::to_string(i) + "', 'T', 1, NULL)");
             }
             // Overwrite the second page (the table's root) with noise.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // With SQLite's usual page size of 4096, page 1 covers bytes 0 to 4095 and page 2
             // starts at byte 4096. The file header and schema on page 1 stay readable, so opening
             // the file is not enough to notice the damage.
             f.seekp(4096);
             f << std::string(4096, '\x5a');
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so it is emptied each time. A database or set-aside file from
        // the case before would otherwise change the outcome and the count below.
        fs::remove_all(home);
        fs::create_directories(home);
        std::string bundle = home + "/bundle";
        fs::create_directories(bundle);
        // Without the template the launch has nothing to copy, yet the checks below still demand
        // all four tables, so it must be able to create them itself.
        if (c.withTemplate)
            fs::copy_file(kestrel::test::bundleDir() + "/Kestrel.db", bundle + "/Kestrel.db");
        kestrel::test::AppRun run(home, "mp3", platform::DeviceKind::Phone, bundle);
        std::string path = run.privateDocs() + "/Kestrel.db";
        // The folder must exist before arrange() runs, because neither SQLite nor an output stream
        // creates missing folders.
        fs::create_directories(run.privateDocs());
        c.arrange(path);
        platform::LogCapture log;
        open(run);
        EXPECT_FALSE(log.contains("failed to add column"));
        // The file must be readable and writable by its owner alone (mode 0600), whether it was
        // copied, created anew or already there.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::string schema = schemaOf(path);
        for (const char* table :
             {"table history", "table bookmark", "table metadata", "table track"})
            EXPECT_NE(schema.find(table), std::string::npos) << table << "\n" << schema;
        // Finding the tables in the schema does not prove they work, so a row is written to each
        // of the two and read back through the delegate.
        run.delegate.insertHistory(CustomURL("http://example.com/new", "New", 1));
        run.delegate.insertBookmark(CustomURL("http://example.com/a", "A", 1));
        EXPECT_EQ(run.delegate.readHistory("http://example.com/new").size(), 1u);
        auto marks = run.delegate.readBookmarks();
        // Rows of a table that was there stay.
        bool kept = std::any_of(marks.begin(), marks.end(),
                                [](auto& m) { return m.url == "http://kept.example/"; });
        // The planted bookmark must survive in the one case that had it. This tells a repair that
        // adds missing tables from one that replaces the whole file.
        EXPECT_EQ(kept, c.name == "only the bookmark table");
        EXPECT_GE(marks.size(), 1u);
        std::vector<std::string> aside;
        for (auto& e : fs::directory_iterator(run.privateDocs()))
            if (e.path().filename().string().starts_with("Kestrel.db.corrupt-"))
                aside.push_back(e.path().string());
        EXPECT_EQ(aside.size(), c.movedAside ? 1u : 0u);
        // The count was checked with EXPECT, which does not stop the test, so the size is tested
        // again before aside[0] is used.
        if (c.movedAside && aside.size() == 1) {
            EXPECT_TRUE(log.contains("moved it aside to " + aside[0])) << aside[0];
        }
        // A second launch finds nothing to repair.
        log.clear();
        open(run);
        EXPECT_FALSE(log.contains("missing"));
        EXPECT_FALSE(log.contains("damaged"));
    }
}

// An earlier version that used write-ahead logging may have left committed rows in the log
// beside its file: they move with it, and nothing of the database is left in the documents
// folder (where the library would list it).
TEST_F(Database, MigrationMovesTheWriteAheadLogWithTheFile) {
    kestrel::test::AppRun run(home, "kestrel");
    const std::string scratch = home + "/scratch.db";
    {
        // This connection stays open while the files are copied. Closing the last connection to a
        // database writes the log back into the main file and deletes it, and then there would be
        // no log to move.
        Raw live(scratch);
        live.exec("PRAGMA journal_mode=WAL");
        live.exec("CREATE TABLE history (history_id INTEGER PRIMARY KEY, url TEXT, title TEXT, "
                  "frequency INTEGER, screenshot VARCHAR(255))");
        live.exec("CREATE TABLE bookmark (bookmark_id INTEGER PRIMARY KEY, url TEXT, title TEXT)");
        live.exec("INSERT INTO bookmark VALUES (NULL, 'http://old.example/in-the-log', 'Log')");
        // The files as a process that ended abruptly leaves them: the row is in the log only.
        ASSERT_TRUE(fs::exists(scratch + "-wal"));
        // SQLite finds the log by adding "-wal" to the database's name, so the three copies must
        // share the new base name.
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::copy_file(scratch + suffix, run.docs() + "/Kestrel.db" + suffix);
    }
    open(run);
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(run.docs() + "/Kestrel.db" + suffix)) << suffix;
    auto marks = run.delegate.readBookmarks();
    // If only the main file were moved, the row would be lost, so finding it proves the log was
    // moved and read.
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].url, "http://old.example/in-the-log");
}

// Passes quotes through each column a user or web page can fill: address, title and screenshot
// path. The search text and the removals contain a quote as well.
TEST_F(Database, QuotesSurviveEveryTable) {
    kestrel::test::AppRun run(home, "kestrel");
    open(run);
    auto& d = run.delegate;
    std::string url = "http://example.com/it's?q='x'";
    d.insertHistory(CustomURL(url, kQuoted, 1));
    CustomURL shot(url, kQuoted, 1);
    shot.setScreenshot(run.privateDocs() + "/O'Brien.png");
    d.setScreenshotForHistory(shot);
    d.insertBookmark(CustomURL(url, kQuoted, 1));

    auto history = d.readHistory("it's");
    ASSERT_EQ(history.size(), 2u); // suggestion, then the row
    EXPECT_EQ(history[1].url, url);
    EXPECT_EQ(history[1].screenshot, run.privateDocs() + "/O'Brien.png");
    // The stored title and visit count are read directly from the table, so this checks what was
    // written and not what readHistory() makes of it.
    Raw raw(d.configDatabasePath);
    EXPECT_EQ(raw.rows("select title, frequency from history")[0],
              (std::vector<std::string>{kQuoted, "1"}));
    auto marks = d.readBookmarks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].title, kQuoted);

    // Removal goes by address: the title is empty here, unlike the stored one, and the rows must
    // still go.
    d.removeBookmark(CustomURL(url, "", 1));
    d.removeHistory(CustomURL(url, "", 1));
    EXPECT_TRUE(d.readBookmarks().empty());
    EXPECT_TRUE(d.readHistory("").empty());
}

TEST_F(Database, HistorySuggestionLimitAndOrder) {
    kestrel::test::AppRun run(home, "kestrel", platform::DeviceKind::Tablet);
    open(run);
    auto& d = run.delegate;
    // 35 pages with 1..35 visits; page N holds "page" and its number.
    {
        // The loops insert 1 + 2 + ... + 35 = 630 rows. A single transaction avoids 630 separate
        // commits.
        Raw raw(d.configDatabasePath);
        raw.exec("BEGIN");
        // Page N gets N rows of frequency 1 each, so its rank comes from adding up its rows and
        // not from one large stored number.
        for (int n = 1; n <= 35; ++n)
            for (int v = 0; v < n; ++v)
                raw.exec("INSERT INTO history (url, title, frequency) VALUES "
                         "('http://example.com/page" +
                         std::to_string(n) + "', 't', 1)");
        raw.exec("COMMIT");
    }
    d.insertHistory(CustomURL("http://other.example/", "t", 1));

    // There are 36 different addresses but only 30 are returned, most visited first. Counting down
    // from page35, the thirtieth is page6, so pages 1 to 5 and the other site, with one visit,
    // drop out.
    auto all = d.readHistory("");
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front().url, "http://example.com/page35");
    EXPECT_EQ(all.back().url, "http://example.com/page6");

    // A plain word puts a search suggestion ahead of the matches. Those are ordered by visits, so
    // page35 comes first and page3, with three, comes last.
    auto word = d.readHistory("page3");
    ASSERT_EQ(word.size(), 1u + 7u); // the suggestion, then page3 and page30..35
    EXPECT_EQ(word[0].url, "http://kestrel.example/Kestrel/search.php?s=page3");
    EXPECT_EQ(word[0].title, "Search for page3");
    EXPECT_EQ(word[0].frequency, 1);
    EXPECT_EQ(word[1].url, "http://example.com/page35");
    EXPECT_EQ(word.back().url, "http://example.com/page3");

    // Text that starts like a web address gets no search suggestion, even in capitals. The match
    // ignores case too, so the lower-case stored address is found.
    auto typed = d.readHistory("HTTP://other");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].url, "http://other.example/");
}

// The phone's suggestion leads to searchmob.php, where the tablet's leads to search.php. The
// address has the space as %20 and the ampersand as %26, while the title keeps the text as typed.
// History is empty, so the suggestion stands alone.
TEST_F(Database, PhoneSearchesThroughTheMobilePageWithEscapedText) {
    kestrel::test::AppRun run(home, "kestrel", platform::DeviceKind::Phone);
    open(run);
    auto list = run.delegate.readHistory("cats & dogs");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].url, "http://kestrel.example/Kestrel/searchmob.php?s=cats%20%26%20dogs");
    EXPECT_EQ(list[0].title, "Search for cats & dogs");
}

TEST_F(Database, ShortAndOwnAddressesAreNeverRecorded) {
    kestrel::test::AppRun run(home, "kestrel");
    open(run);
    auto& d = run.delegate;
    for (const char* url : {"http://a", "12345678", "http://kestrel.example/history",
                            "http://www.kestrel.example/Kestrel2"})
        d.insertHistory(CustomURL(url, "t", 1));
    EXPECT_TRUE(d.readHistory("").empty());
    d.insertHistory(CustomURL("http://ab", "nine", 1)); // 9 characters: recorded
    EXPECT_EQ(d.readHistory("").size(), 1u);

    // An 8-character address gets no screenshot either, and its files stay.
    Raw(d.configDatabasePath)
        .exec("INSERT INTO history (url, title, frequency, screenshot) "
              "VALUES ('12345678', 't', 1, '" +
              run.privateDocs() + "/A.png')");
    // The planted row names this image. If the short address were accepted, storing B.png would
    // replace A.png and delete it, as happens for ordinary pages in the next test.
    std::ofstream(run.privateDocs() + "/A.png") << "png";
    CustomURL shot("12345678", "", 1);
    shot.setScreenshot(run.privateDocs() + "/B.png");
    d.setScreenshotForHistory(shot);
    EXPECT_TRUE(fs::exists(run.privateDocs() + "/A.png"));
}

TEST_F(Database, NewScreenshotReplacesOnlyThatPagesOldImages) {
    kestrel::test::AppRun run(home, "kestrel");
    open(run);
    auto& d = run.delegate;
    const std::string dir = run.privateDocs();
    // Acts out one page visit: the image file is written, the visit is recorded, and then the
    // image is attached. The visit must come before the image, because attaching one works on rows
    // that already exist.
    auto shoot = [&](const std::string& url, const std::string& name) {
        std::ofstream(dir + "/" + name) << "png";
        CustomURL r(url, "t", 1);
        r.setScreenshot(dir + "/" + name);
        d.insertHistory(r);
        d.setScreenshotForHistory(r);
    };
    shoot("http://one.example/", "AAAAA1A.png");
    shoot("http://two.example/", "BBBBB2B.png");
    shoot("http://one.example/", "CCCCC3C.png");
    EXPECT_FALSE(fs::exists(dir + "/AAAAA1A.png"));
    EXPECT_TRUE(fs::exists(dir + "/BBBBB2B.png"));
    EXPECT_TRUE(fs::exists(dir + "/CCCCC3C.png"));
    Raw raw(d.configDatabasePath);
    // Two visits to this address left two rows. A single distinct value shows that both now name
    // the new image, so no older row points at the deleted file.
    EXPECT_EQ(raw.rows("select distinct screenshot from history where url='http://one.example/'"),
              (std::vector<std::vector<std::string>>{{dir + "/CCCCC3C.png"}}));

    // Storing the same image again keeps it.
    CustomURL again("http://one.example/", "t", 1);
    // Old and new path are the same here, so deleting the old image without comparing the two
    // would remove the one just stored.
    again.setScreenshot(dir + "/CCCCC3C.png");
    d.setScreenshotForHistory(again);
    EXPECT_TRUE(fs::exists(dir + "/CCCCC3C.png"));

    // A path outside the private folder named by a row is never deleted.
    std::string outside = home + "/keep.txt";
    std::ofstream(outside) << "user file";
    raw.exec("UPDATE history SET screenshot='" + outside + "' WHERE url='http://two.example/'");
    CustomURL two("http://two.example/", "t", 1);
    two.setScreenshot(dir + "/DDDDD4D.png");
    d.setScreenshotForHistory(two);
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Database, ClearHistoryKeepsBookmarks) {
    kestrel::test::AppRun run(home, "kestrel");
    open(run);
    run.delegate.insertHistory(CustomURL("http://example.com/x", "x", 1));
    run.delegate.insertBookmark(CustomURL("http://example.com/x", "x", 1));
    run.delegate.insertBookmark(CustomURL("http://example.com/x", "x", 1));
    run.delegate.clearHistory();
    EXPECT_TRUE(run.delegate.readHistory("").empty());
    EXPECT_EQ(run.delegate.readBookmarks().size(), 2u); // duplicates allowed
}

// Two threads share one delegate and write to the same file. Each of the 100 rounds adds one row
// and attaches an image without adding another, so 2 x 100 = 200 rows must remain.
TEST_F(Database, ConcurrentWritersLoseNothing) {
    kestrel::test::AppRun run(home, "kestrel");
    open(run);
    auto& d = run.delegate;
    auto writer = [&](const std::string& host) {
        for (int i = 0; i < 100; ++i) {
            CustomURL r("http://" + host + "/" + std::to_string(i), "t", 1);
            d.insertHistory(r);
            r.setScreenshot(run.privateDocs() + "/X.png");
            d.setScreenshotForHistory(r);
        }
    };
    std::thread a(writer, "a.example"), b(writer, "b.example");
    a.join();
    b.join();
    Raw raw(d.configDatabasePath);
    EXPECT_EQ(raw.rows("select count(*) from history")[0][0], "200");
    // A NULL here would mean that an image update was lost, even though its row was inserted.
    EXPECT_EQ(raw.rows("select count(*) from history where screenshot is null")[0][0], "0");
}

// ---- Music ----------------------------------------------------------------------------

namespace {
std::string fixture(const std::string& name) {
    return std::string(KESTREL_BINARY_DIR) + "/fixtures/probe/" + name;
}

// std::get throws when the entry holds a track's map instead of a string, so an entry of the wrong
// kind fails the test.
std::string textOf(const Mp3Entry& e) {
    return std::get<std::string>(e);
}
} // namespace

TEST_F(Database, UpdateMp3ReadsTagsOnceWithDefaults) {
    kestrel::test::AppRun run(home, "mp3.free");
    open(run);
    auto& d = run.delegate;
    fs::create_directories(run.docs() + "/music");
    for (const char* name : {"tagged.mp3", "untagged.mp3", "two_letter_artist.mp3"})
        fs::copy_file(fixture(name), run.docs() + "/music/" + name);
    fs::copy_file(fixture("tagged.mp3"), run.docs() + "/O'Neil's.mp3");
    // resetMp3s() marks the known files as absent, and updateMp3() then marks each file it finds
    // as present. A scan needs them in that order, or files deleted since the last one would stay
    // listed.
    d.resetMp3s();
    for (const char* name : {"/music/tagged.mp3", "/music/untagged.mp3",
                             "/music/two_letter_artist.mp3", "/O'Neil's.mp3", "/missing.mp3"})
        d.updateMp3(run.docs() + name);

    Raw raw(d.configDatabasePath);
    // rows() turns numbers into text, so typeof(track) is selected to show that the track is
    // stored as an integer. Ordering by m_id gives the order of insertion.
    auto rows = raw.rows("select filename, artist, album, track, title, fileexists, "
                         "typeof(track), album_artist from metadata order by m_id");
    ASSERT_EQ(rows.size(), 3u); // the two-letter artist and the missing file stay out
    EXPECT_EQ(rows[0], (std::vector<std::string>{"/music/tagged.mp3", "The Probes", "Fixtures", "3",
                                                 "It's a Test", "1", "integer", "<null>"}));
    // Without tags the artist and album become "Unknown", the track 1 and the title the file's own
    // name. The stored filename is relative to the documents folder and starts with a slash.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"/music/untagged.mp3", "Unknown", "Unknown", "1",
                                                 "untagged.mp3", "1", "integer", "<null>"}));
    EXPECT_EQ(rows[2][0], "/O'Neil's.mp3");

    // A known file is only marked present again, even when its tags changed.
    raw.exec("update metadata set artist='Changed Artist'");
    d.resetMp3s();
    EXPECT_EQ(raw.rows("select sum(fileexists) from metadata")[0][0], "0");
    // The file's tags still say "The Probes". Reading them again would overwrite the planted
    // artist, so "Changed Artist" surviving shows that a known file is not read twice.
    d.updateMp3(run.docs() + "/music/tagged.mp3");
    auto row =
        raw.rows("select artist, fileexists from metadata where filename='/music/tagged.mp3'");
    EXPECT_EQ(row[0], (std::vector<std::string>{"Changed Artist", "1"}));
    EXPECT_EQ(raw.rows("select count(*) from metadata")[0][0], "3");
}

// The table exists in this edition as well, so the count of 0 means that the call declined to
// insert.
TEST_F(Database, UpdateMp3DoesNothingOutsideTheMusicEditions) {
    kestrel::test::AppRun run(home, "marlin");
    open(run);
    run.delegate.updateMp3(fixture("tagged.mp3"));
    EXPECT_EQ(Raw(run.delegate.configDatabasePath).rows("select count(*) from metadata")[0][0],
              "0");
}

TEST_F(Database, MusicListsStartWithBack) {
    kestrel::test::AppRun run(home, "mp3");
    open(run);
    auto& d = run.delegate;
    Raw raw(d.configDatabasePath);
    // Three present tracks by one artist on two albums, and one track marked as absent. The
    // doubled quote is SQL's way of writing one quote inside a string.
    raw.exec("insert into metadata (filename, track, artist, album, title, fileexists) values "
             "('/b.mp3', 2, 'Guns N'' Roses', 'Use Your Illusion', 'B', 1),"
             "('/a.mp3', 1, 'Guns N'' Roses', 'Use Your Illusion', 'A', 1),"
             "('/c.mp3', 1, 'Guns N'' Roses', 'Appetite', 'C', 1),"
             "('/gone.mp3', 1, 'Gone Band', 'Gone', 'G', 0)");

    // The artist list takes no notice of the second argument. The three tracks give one artist
    // entry, and the band whose only file is absent is left out.
    auto artists = d.readMp3sForSearch("artist", "ignored");
    ASSERT_EQ(artists.size(), 2u);
    EXPECT_EQ(textOf(artists[0]), "Back");
    EXPECT_EQ(textOf(artists[1]), "Guns N' Roses");

    auto albums = d.readMp3sForSearch("album", "Guns N' Roses");
    ASSERT_EQ(albums.size(), 3u);
    EXPECT_EQ(textOf(albums[0]), "Back");

    // "%" stands for any album, so all three present tracks follow "Back".
    auto tracks = d.readMp3sForSearch("track", "%");
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(textOf(tracks[0]), "Back");
    // B was inserted first but is track 2, so it comes last: the order follows the track number,
    // not insertion.
    auto first = std::get<std::map<std::string, std::string>>(tracks[1]);
    EXPECT_EQ(first.at("track"), "1");
    EXPECT_EQ(first.at("title"), "A");
    EXPECT_EQ(first.at("filename"), "/a.mp3");
    using Row = std::map<std::string, std::string>;
    EXPECT_EQ(std::get<Row>(tracks[3]).at("title"), "B");

    // No database file can be opened: still "Back".
    d.configDatabasePath = home + "/no/such/folder/Kestrel.db";
    auto none = d.readMp3sForSearch("artist", "");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(textOf(none[0]), "Back");
}
