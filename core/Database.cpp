// The database operations. Every operation opens the file, runs its statements and closes it
// again; every value travels as a bound parameter.
#include "core/Database.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/Companion.h"
#include "core/Editions.h"
#include "core/Sqlite.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace kestrel {

using platform::klog;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMinimumRecordedURL = 9;

const char* kCreateMetadata =
    "create table if not exists metadata (m_id integer primary key asc, filename varchar(100), "
    "album_artist varchar(100), track integer, artist varchar(100), album varchar(100), title "
    "varchar(100),fileexists integer);";
const char* kCreateHistory = "CREATE TABLE IF NOT EXISTS history (history_id INTEGER PRIMARY KEY, "
                             "url TEXT, title TEXT, frequency INTEGER, screenshot VARCHAR(255))";
const char* kCreateBookmark =
    "CREATE TABLE IF NOT EXISTS bookmark (bookmark_id INTEGER PRIMARY KEY, url TEXT, title TEXT)";
const char* kCreateTrack =
    "create table if not exists track (spotify varchar(100) primary key asc, artist "
    "varchar(100), title varchar(100), musicbrainz varchar(100), youtube varchar(100), "
    "popularity integer, length integer);";

// Runs a statement that returns no rows worth reading. False when it could not be prepared
// or a step failed (busy, read-only, full disk).
bool run(sql::Database& db, const std::string& text, const std::vector<sql::Value>& values = {}) {
    sql::Statement st(db, text, values);
    if (!st.isPrepared()) {
        klog("update failed");
        return false;
    }
    while (st.step()) {
    }
    if (!st.done()) {
        klog("update failed: %@", db.errorMessage());
        return false;
    }
    return true;
}

bool hasColumn(sql::Database& db, const std::string& table, const std::string& column) {
    sql::Statement st(db, "PRAGMA table_info(" + table + ")");
    bool found = false;
    while (st.step()) {
        std::string name = st.text(1).value_or("");
        klog("%@", name);
        if (name == column)
            found = true;
    }
    return found;
}

size_t characterCount(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// True for a file that lies directly in the private documents directory: the only
// place screenshots are written, so the only place their deletion may reach.
bool isInside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    auto f = fs::weakly_canonical(folder, ec);
    return !ec && p.parent_path() == f;
}

// The files SQLite keeps beside a database while it is in use: the write-ahead log (which
// may hold committed rows not yet in the main file), its index, and a rollback journal.
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Moves a database file together with the files beside it. False when the main file could
// not be moved; nothing is then left half moved.
bool moveDatabase(const std::string& from, const std::string& to) {
    auto move = [](const std::string& a, const std::string& b) {
        std::error_code ec;
        fs::rename(a, b, ec);
        if (ec) {
            // Another file system: copy, then remove the old file.
            ec.clear();
            fs::copy_file(a, b, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return false;
            fs::remove(a, ec);
        }
        return true;
    };
    // The companions go first: a main file that arrives without its log would be opened,
    // and the log's rows lost, by whoever looks next.
    std::error_code ec;
    for (const char* suffix : kCompanionSuffixes)
        if (fs::exists(from + suffix, ec) && !move(from + suffix, to + suffix))
            klog("cannot move %@%@", from, suffix);
    return move(from, to);
}

// True unless SQLite calls the file damaged or no database at all. A busy or unreadable
// file is not damaged: it is left alone.
bool isDamagedDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                rc = text && std::string(text) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

} // namespace

void Database::checkAndCreateConfigDatabase() {
    placeConfigDatabase();
    // History and bookmarks are the user's alone to read (SQLite gives its working files
    // the same mode).
    std::error_code ec;
    if (fs::exists(configDatabasePath, ec))
        ::chmod(configDatabasePath.c_str(), 0600);
}

void Database::placeConfigDatabase() {
    std::error_code ec;
    if (fs::exists(configDatabasePath, ec) && isDamagedDatabase(configDatabasePath)) {
        auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        const std::string aside = configDatabasePath + ".corrupt-" + std::to_string(stamp);
        if (moveDatabase(configDatabasePath, aside))
            klog("database %@ is damaged; moved it aside to %@ and starting a fresh one",
                 configDatabasePath, aside);
        else
            klog("database %@ is damaged and cannot be moved aside", configDatabasePath);
    }
    if (fs::exists(configDatabasePath, ec))
        return;
    if (fs::exists(oldConfigDatabasePath, ec)) {
        moveDatabase(oldConfigDatabasePath, configDatabasePath);
        return;
    }
    if (auto templ = platform::Application::shared().pathForResource(configDatabaseName)) {
        fs::copy_file(*templ, configDatabasePath, ec);
        if (!ec)
            return;
        klog("cannot copy the template database: %@", ec.message());
    } else {
        klog("the template database is missing; creating the tables");
    }
    // The tables come from code when the template cannot: a launch never leaves a database
    // without them.
    if (!createTemplateDatabase(configDatabasePath))
        klog("cannot create the database %@", configDatabasePath);
}

void Database::updateDb() {
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return;
    // A file left without its tables (a zero-byte file, a launch that found no template)
    // gets them here; the checks below then find what they expect.
    for (const auto& [table, create] : std::initializer_list<std::pair<const char*, const char*>>{
             {"history", kCreateHistory}, {"bookmark", kCreateBookmark}}) {
        sql::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                          {std::string(table)});
        if (!st.isPrepared() || st.step())
            continue;
        klog("table %@ is missing; creating it", table);
        if (!run(db, create))
            klog("cannot create table %@", table);
    }
    if (!hasColumn(db, "history", "screenshot")) {
        klog("add col");
        sql::Statement st(db, "ALTER TABLE history ADD COLUMN 'screenshot' VARCHAR(255)");
        if (!st.isPrepared())
            klog("failed to add column");
        else if (!st.step() && st.done())
            klog("added!");
    }
    if (!hasColumn(db, "metadata", "album_artist")) {
        klog("add table");
        sql::Statement st(db, kCreateMetadata);
        if (!st.isPrepared())
            klog("failed to create metadata table");
        else if (!st.step() && st.done())
            klog("added table!!");
    }
    if (hasColumn(db, "track", "spotify"))
        return;
    klog("add table");
    sql::Statement st(db, kCreateTrack);
    if (!st.isPrepared())
        klog("failed to create wavora track table");
    else if (!st.step() && st.done())
        klog("added wavora track table!!");
}

std::vector<CustomURL> Database::readHistory(const std::string& text) {
    std::vector<CustomURL> list;
    const std::string lower = platform::text::lower(text);
    if (!text.empty() && !lower.starts_with("http")) {
        bool tablet = platform::Device::current().kind() == platform::DeviceKind::Tablet;
        auto path = tablet ? companion::kSearchTablet : companion::kSearchPhone;
        list.emplace_back(
            companion::baseURL(companion::fill(path, {companion::percentEscape(text)})),
            platform::formatLog("Search for %@", {text}), 1);
    }
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return list;
    sql::Statement st(db,
                      "SELECT url, screenshot FROM history WHERE url LIKE ? GROUP BY url "
                      "ORDER BY count(*) DESC LIMIT 30",
                      {"%" + text + "%"});
    if (!st.isPrepared())
        klog("update failed");
    while (st.step()) {
        CustomURL record(st.text(0).value_or(""), "", 1);
        if (auto shot = st.text(1)) {
            klog("screenshot: %@", *shot);
            record.setScreenshot(*shot);
        }
        list.push_back(std::move(record));
    }
    return list;
}

bool Database::insertHistory(const CustomURL& record) {
    if (companion::isOwnAddress(record.url) || record.url.size() < kMinimumRecordedURL)
        return false;
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return false;
    return run(
        db,
        "INSERT INTO `history` (`history_id` , `url` , `title` , `frequency` ) VALUES (\tNULL , "
        "?, ?, ? );",
        {record.url, record.title, std::int64_t{record.frequency}});
}

bool Database::setScreenshotForHistory(const CustomURL& record) {
    if (record.url.size() < kMinimumRecordedURL)
        return false;
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return false;
    std::vector<std::string> old;
    {
        sql::Statement st(db, "SELECT screenshot FROM history WHERE url = ?", {record.url});
        if (!st.isPrepared())
            klog("update failed");
        while (st.step())
            if (auto path = st.text(0))
                old.push_back(*path);
    }
    const std::string folder = fs::path(configDatabasePath).parent_path().string();
    for (const auto& path : old) {
        klog("old");
        // The image that stays in use, and anything outside our own folder, is kept.
        if (path == record.screenshot || !isInside(path, folder))
            continue;
        std::error_code ec;
        if (!fs::remove(path, ec) || ec)
            klog("Unable to delete file: %@", ec ? ec.message() : path);
    }
    return run(db, "UPDATE `history` set `screenshot`=? where `url`=?;",
               {record.screenshot, record.url});
}

bool Database::removeHistory(const CustomURL& record) {
    sql::Database db(configDatabasePath);
    return db.isOpen() && run(db, "delete from `history` where `url`=?;", {record.url});
}

bool Database::clearHistory() {
    sql::Database db(configDatabasePath);
    return db.isOpen() && run(db, "delete from history");
}

std::vector<CustomURL> Database::readBookmarks() {
    std::vector<CustomURL> list;
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return list;
    sql::Statement st(db, "select url,title from bookmark");
    if (!st.isPrepared())
        klog("update failed");
    while (st.step())
        list.emplace_back(st.text(0).value_or(""), st.text(1).value_or(""), 1);
    return list;
}

bool Database::insertBookmark(const CustomURL& record) {
    sql::Database db(configDatabasePath);
    return db.isOpen() &&
           run(db,
               "INSERT INTO `bookmark` (`bookmark_id` , `url` , `title` ) VALUES (\tNULL , ?, ?);",
               {record.url, record.title});
}

bool Database::removeBookmark(const CustomURL& record) {
    sql::Database db(configDatabasePath);
    return db.isOpen() && run(db, "delete from `bookmark` where `url`=?;", {record.url});
}

bool Database::resetMp3s() {
    sql::Database db(configDatabasePath);
    return db.isOpen() && run(db, "update metadata set fileexists=0;");
}

namespace {

// Every lookup of the scan goes by file name.
const char* kMetadataFilenameIndex =
    "create index if not exists metadata_filename on metadata(filename);";

// The row for a file new to the table, from its tags; nullopt for a file that is not taken
// (unreadable, or an artist too short to be one). Every text is made valid UTF-8: tags in
// Latin-1 (ID3v1, old ID3v2 frames) are converted, never stored as they are.
struct Mp3Row {
    std::string artist, album, title, track;
};

std::optional<Mp3Row> rowFromTags(const Mp3TagReader& readTags, const std::string& path) {
    auto tags = readTags ? readTags(path) : std::nullopt;
    if (!tags)
        return std::nullopt;
    auto value = [&](const char* key) {
        auto it = tags->find(key);
        return it == tags->end() ? std::string() : platform::text::validUtf8(it->second);
    };
    Mp3Row row;
    row.track = tags->count("track") ? value("track") : "1";
    if (auto slash = row.track.find('/'); slash != std::string::npos)
        row.track.erase(slash);
    row.artist = value("artist");
    if (row.artist.empty())
        row.artist = "Unknown";
    row.album = value("album");
    if (row.album.empty())
        row.album = "Unknown";
    row.title = value("title");
    if (row.title.empty())
        row.title = platform::text::validUtf8(fs::path(path).filename().string());
    if (characterCount(row.artist) < 3)
        return std::nullopt;
    return row;
}

const char* kInsertMp3 = "INSERT INTO metadata (m_id, artist, album, title, filename, track, "
                         "fileexists) VALUES (NULL, ?, ?, ?, ?, ?, 1);";

bool insertMp3(sql::Database& db, const std::string& filename, const Mp3Row& row) {
    return run(db, kInsertMp3, {row.artist, row.album, row.title, filename, row.track});
}

} // namespace

std::string Database::mp3Filename(const std::string& path) const {
    const std::string docs = platform::Application::shared().documentDirectories().front();
    return path.starts_with(docs) ? path.substr(docs.size()) : path;
}

void Database::updateMp3(const std::string& path) {
    if (!Edition::current().isMp3())
        return;
    const std::string filename = mp3Filename(path);
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return;
    run(db, kMetadataFilenameIndex);
    bool known = false;
    {
        sql::Statement st(db, "select 1 from metadata where `filename`=?;", {filename});
        if (!st.isPrepared())
            klog("update failed");
        known = st.step();
    }
    if (known) {
        run(db, "update metadata set fileexists=1 where `filename`=? and fileexists!=1;",
            {filename});
        return;
    }
    if (auto row = rowFromTags(readTags, path)) {
        klog("SQL: %@", kInsertMp3);
        insertMp3(db, filename, *row);
    }
}

size_t Database::updateMp3s(const std::vector<std::string>& paths,
                                      const std::function<void(size_t, bool)>& progress,
                                      const std::atomic<bool>& stop) {
    if (!Edition::current().isMp3())
        return 0;
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return 0;
    run(db, kMetadataFilenameIndex);
    // What the table holds: each file name with whether it was there at the last scan.
    std::unordered_map<std::string, bool> known;
    {
        sql::Statement st(db, "select filename, fileexists from metadata;");
        while (st.step())
            if (auto name = st.text(0))
                known[*name] = st.text(1).value_or("0") == "1";
    }
    size_t done = 0, inBatch = 0;
    auto commit = [&] {
        run(db, "COMMIT;");
        inBatch = 0;
        if (progress)
            progress(done, true);
    };
    // The progress moves in hundredths between the commits.
    const size_t step = std::max<size_t>(1, paths.size() / 100);
    run(db, "BEGIN;");
    for (const auto& path : paths) {
        if (stop)
            break;
        const std::string filename = mp3Filename(path);
        auto it = known.find(filename);
        klog("File: %@", path);
        if (it == known.end()) {
            if (auto row = rowFromTags(readTags, path))
                insertMp3(db, filename, *row);
        } else if (!it->second) {
            run(db, "update metadata set fileexists=1 where `filename`=?;", {filename});
        }
        // A file met once is accounted for: what is left in `known` afterwards is gone.
        if (it != known.end())
            known.erase(it);
        ++done;
        if (++inBatch >= kMp3Batch) {
            commit();
            run(db, "BEGIN;");
        } else if (progress && done % step == 0) {
            progress(done, false);
        }
    }
    if (!stop) {
        for (const auto& [filename, present] : known)
            if (present)
                run(db, "update metadata set fileexists=0 where `filename`=?;", {filename});
    }
    commit();
    return done;
}

std::vector<Mp3Entry> Database::readMp3sForSearch(const std::string& kind,
                                                  const std::string& value) {
    std::vector<Mp3Entry> list{std::string("Back")};
    std::string text;
    std::vector<sql::Value> values;
    if (kind == "artist") {
        text = "select artist from metadata where fileexists=1 group by artist";
    } else if (kind == "album") {
        text = "select album from metadata where artist=? and fileexists=1 group by album";
        values.push_back(value);
    } else if (kind == "track") {
        text = "select filename,artist,album,track,title from metadata where album like ? and "
               "fileexists=1 order by track,title asc";
        values.push_back(value);
    } else {
        klog("unknown music list %@", kind);
        return list;
    }
    sql::Database db(configDatabasePath);
    if (!db.isOpen())
        return list;
    klog("SQL search: %@", text);
    sql::Statement st(db, text, values);
    if (!st.isPrepared())
        klog("update failed");
    while (st.step()) {
        if (kind == "track") {
            std::map<std::string, std::string> row;
            const char* keys[] = {"filename", "artist", "album", "track", "title"};
            for (int i = 0; i < 5; ++i)
                row[keys[i]] = st.text(i).value_or("");
            list.emplace_back(std::move(row));
        } else {
            list.emplace_back(st.text(0).value_or(""));
        }
    }
    klog("returned search for %@", kind);
    return list;
}

} // namespace kestrel
