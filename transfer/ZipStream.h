// A ZIP archive written as a stream, for downloads of whole folders: nothing is held in
// memory but the list of entries written so far (for the central directory at the end), and
// nothing is ever written twice, so the archive can go straight to a socket.
//
// Entries are stored (not compressed: media files do not shrink). Each file's CRC and size
// follow its data in a data descriptor, as they are known only once it was read. Sizes and
// offsets past 4 GiB, and more than 65,535 entries, are written in the ZIP64 form.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

class ZipStream {
public:
    // Takes the archive's bytes in order; false ends the archive (the client went away).
    using Sink = std::function<bool(const char* data, std::size_t length)>;

    explicit ZipStream(Sink sink);

    // A file read from `fd`: at most `size` bytes (its size when it was listed; a file that
    // grows meanwhile is cut there, one that shrinks ends early). `name` uses "/" between
    // folders. False when reading or the sink failed.
    bool addFile(const std::string& name, int fd, std::uint64_t size, std::time_t modified);
    // A folder entry; `name` without the trailing "/".
    bool addFolder(const std::string& name, std::time_t modified);
    // The central directory and its end.
    bool finish();

    std::uint64_t bytesWritten() const { return offset_; }

    // Sizes and offsets from this value on are written in the ZIP64 form. The format's
    // limit; lowered only by tests, to see the ZIP64 records on small archives.
    static std::uint64_t zip64From;

private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t dosTime = 0, dosDate = 0;
        bool folder = false;
        bool zip64 = false;
    };

    bool write(const char* data, std::size_t length);
    bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
    bool writeLocalHeader(const Entry& entry);
    bool copyData(Entry& entry, int fd, std::uint64_t size);
    bool writeDescriptor(const Entry& entry);
    std::string centralHeader(const Entry& entry) const;
    bool writeEnd(std::uint64_t directoryOffset, std::uint64_t directorySize);

    Sink sink_;
    std::vector<Entry> entries_;
    std::uint64_t offset_ = 0;
    bool failed_ = false;
};

} // namespace kestrel
