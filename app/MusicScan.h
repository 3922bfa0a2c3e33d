// What the music scan compares to decide whether the documents folder's audio files changed
// since the last full scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

// The user-defaults keys of the scan's bookkeeping.
inline constexpr const char* kMp3CountKey = "mp3Count";
inline constexpr const char* kLatestFileKey = "latestFile";
inline constexpr const char* kTotalSizeKey = "totalSize";

struct Mp3Census {
    std::size_t count = 0;
    // The newest creation or modification time, in seconds since 1970.
    double newest = 0;
    // The sum of the sizes. 64 bits: a library over 4 GB must not wrap to an old sum.
    std::uint64_t total = 0;
};

// The census of the files (logging "MP3: %@" for each); a file that cannot be read counts
// with size 0 and no time.
Mp3Census takeMp3Census(const std::vector<std::string>& files);

// What the last full scan stored; values out of range read as 0 (an older sum written as a
// negative 32-bit number included).
struct Mp3Bookkeeping {
    std::int64_t count = 0;
    double latestFile = 0;
    std::uint64_t totalSize = 0;
};

// Whether the files differ from the stored bookkeeping: a newer file, another count or
// another total size.
bool mp3LibraryChanged(const Mp3Census& now, const Mp3Bookkeeping& stored);

} // namespace kestrel
