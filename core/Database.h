// The application's database: history, bookmarks and the music metadata, in one SQLite
// file. Every operation opens the file, runs its statements and closes it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/CustomURL.h"

namespace kestrel {

// Creates a new database file at `path` holding the empty history and bookmark tables.
bool createTemplateDatabase(const std::string& path);

// A music list entry: an artist or album name, or a track's fields.
using Mp3Entry = std::variant<std::string, std::map<std::string, std::string>>;

// A file's tags by key ("artist", "album", "title", "track"); nullopt when it cannot be read.
using Mp3TagReader =
    std::function<std::optional<std::map<std::string, std::string>>(const std::string& path)>;

class Database {
public:
    // The database file's name in the bundle, where it lives, and where older versions kept it.
    std::string configDatabaseName;
    std::string configDatabasePath;
    std::string oldConfigDatabasePath;
    // Reads a music file's tags for updateMp3.
    Mp3TagReader readTags;

    // Puts the database in place (moving a damaged one aside, an old one over, or the
    // template in) and keeps it private.
    void checkAndCreateConfigDatabase();
    // Brings an older file's tables and columns up to date.
    void updateDb();

    // History: a search entry for text that is not an address, then the recorded addresses
    // containing the text, most visited first.
    std::vector<CustomURL> readHistory(const std::string& text);
    // False when nothing was recorded (an own or too short address, a failed write).
    bool insertHistory(const CustomURL& record);
    bool setScreenshotForHistory(const CustomURL& record);
    bool removeHistory(const CustomURL& record);
    bool clearHistory();
    std::vector<CustomURL> readBookmarks();
    bool insertBookmark(const CustomURL& record);
    bool removeBookmark(const CustomURL& record);

    // The music metadata: every file marked missing, one file recorded or marked present,
    // and the lists the music screens show.
    bool resetMp3s();
    void updateMp3(const std::string& path);
    // The scan's table work on one connection: files new to the table are read and added,
    // files met again that had gone are marked present, rows of files no longer there are
    // marked gone, and every other row is left untouched. Committed every kMp3Batch files.
    // `progress` hears the number of files done each hundredth of the way and after each
    // commit (then with true: what is done can be read). `stop` cuts it short (nothing is
    // marked gone then). The number of files done.
    static constexpr size_t kMp3Batch = 500;
    size_t updateMp3s(const std::vector<std::string>& paths,
                      const std::function<void(size_t done, bool committed)>& progress,
                      const std::atomic<bool>& stop);
    // The table's name of a file: its path below the documents folder, with a leading "/".
    std::string mp3Filename(const std::string& path) const;
    std::vector<Mp3Entry> readMp3sForSearch(const std::string& kind, const std::string& value);

private:
    void placeConfigDatabase();
};

} // namespace kestrel
