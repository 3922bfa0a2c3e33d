/*
 * Builds a ZIP archive front to back and hands each piece to a sink, without seeking back. A file
 * passes through as local header, data read from its descriptor, then a data descriptor; a folder
 * is a local header alone. Each completed entry is kept in a list, from which the final call
 * writes the central directory and end records, so that call comes once, after the last entry. The
 * running byte offset ties the parts together: it supplies the entry and directory positions, so
 * output must go through the one write function that advances it.
 */
#include "transfer/ZipStream.h"

#include <cerrno>
#include <unistd.h>

#include <zlib.h>

namespace kestrel {

// The limit itself counts as too large, because 0xFFFFFFFF in a 32-bit field is the mark for
// ZIP64.
std::uint64_t ZipStream::zip64From = 0xFFFFFFFFu;

namespace {

constexpr std::uint16_t versionZip64 = 45;
constexpr std::uint16_t versionPlain = 20;
// Bit 3: sizes and CRC in a data descriptor; bit 11: names in UTF-8.
constexpr std::uint16_t flagsFile = 0x0808;
constexpr std::uint16_t flagsFolder = 0x0800;
constexpr std::size_t readChunk = 1 << 20;

// Little-endian fields, appended.
void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xffffffffu);
    put32(out, v >> 32);
}

// The 32-bit field of a value, or the mark that sends readers to the ZIP64 field.
std::uint64_t field32(std::uint64_t v, bool zip64) {
    return zip64 ? 0xffffffffu : v;
}

// Packs local time into two 16-bit fields. Seconds have only five bits, so they are halved:
// 13:45:30 gives 26624 + 1440 + 15 = 28079. The date 5 March 2024 gives 22528 + 96 + 5 = 22629.
void dosTimeOf(std::time_t t, std::uint16_t& time, std::uint16_t& date) {
    std::tm tm{};
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) { // the format starts in 1980
        tm = std::tm{};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    }
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date =
        static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

} // namespace

ZipStream::ZipStream(Sink sink) : sink_(std::move(sink)) {}

bool ZipStream::write(const char* data, std::size_t length) {
    // A failure is sticky: once the sink refuses bytes, later calls return false without reaching
    // it. An empty write succeeds without calling the sink.
    if (failed_ || (length > 0 && !sink_(data, length))) {
        failed_ = true;
        return false;
    }
    offset_ += length;
    return true;
}

// Sizes and CRC are zero here; the data descriptor after the data carries them. A ZIP64
// entry says so with an extra field, which also makes its descriptor's sizes 8 bytes long.
bool ZipStream::writeLocalHeader(const Entry& entry) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, entry.zip64 ? versionZip64 : versionPlain);
    put16(h, entry.folder ? flagsFolder : flagsFile);
    put16(h, 0); // stored
    put16(h, entry.dosTime);
    put16(h, entry.dosDate);
    put32(h, 0);
    put32(h, entry.zip64 ? 0xffffffffu : 0);
    put32(h, entry.zip64 ? 0xffffffffu : 0);
    put16(h, entry.name.size());
    // The extra field is 20 bytes: a 4-byte tag and length, then two 8-byte sizes.
    put16(h, entry.zip64 ? 20 : 0);
    h += entry.name;
    if (entry.zip64) {
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, 0);
        put64(h, 0);
    }
    return write(h);
}

bool ZipStream::copyData(Entry& entry, int fd, std::uint64_t size) {
    // At most 1 MiB is held at once. For size 0 the buffer is empty and the loop never runs,
    // leaving a CRC of 0.
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, readChunk)), '\0');
    uLong crc = crc32(0, nullptr, 0);
    while (entry.size < size) {
        std::size_t ask =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - entry.size, buffer.size()));
        // Reading at entry.size makes a short read resume at the right byte, and leaves the
        // descriptor's own file position unmoved.
        ssize_t n = ::pread(fd, buffer.data(), ask, static_cast<off_t>(entry.size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // the file shrank: the entry ends here
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        if (!write(buffer.data(), static_cast<std::size_t>(n)))
            return false;
        entry.size += static_cast<std::uint64_t>(n);
    }
    entry.crc = static_cast<std::uint32_t>(crc);
    return true;
}

bool ZipStream::writeDescriptor(const Entry& entry) {
    std::string d;
    put32(d, 0x08074b50);
    put32(d, entry.crc);
    if (entry.zip64) {
        // Compressed and uncompressed size are equal because the data is stored. The width must
        // match the choice announced in the local header, even if the file turned out shorter.
        put64(d, entry.size);
        put64(d, entry.size);
    } else {
        put32(d, entry.size);
        put32(d, entry.size);
    }
    return write(d);
}

bool ZipStream::addFile(const std::string& name, int fd, std::uint64_t size, std::time_t modified) {
    Entry entry;
    entry.name = name;
    // Taken before the header is written, since the directory must point at the header's first
    // byte.
    entry.offset = offset_;
    entry.zip64 = size >= zip64From;
    dosTimeOf(modified, entry.dosTime, entry.dosDate);
    if (!writeLocalHeader(entry) || !copyData(entry, fd, size) || !writeDescriptor(entry))
        return false;
    // Listed only after all three parts went out, so the central directory names no half-written
    // file.
    entries_.push_back(std::move(entry));
    return true;
}

bool ZipStream::addFolder(const std::string& name, std::time_t modified) {
    Entry entry;
    entry.name = name + "/";
    entry.offset = offset_;
    entry.folder = true;
    dosTimeOf(modified, entry.dosTime, entry.dosDate);
    // No descriptor follows: the folder flags leave bit 3 clear, and the zero sizes and CRC in the
    // header are final.
    if (!writeLocalHeader(entry))
        return false;
    entries_.push_back(std::move(entry));
    return true;
}

// One entry of the central directory; the fields too large for 32 bits go into its ZIP64
// extra field, in the format's order (size, compressed size, offset).
std::string ZipStream::centralHeader(const Entry& entry) const {
    // entry.zip64 was fixed from the expected size, so it still counts when the file shrank below
    // the limit.
    bool bigSize = entry.zip64 || entry.size >= zip64From;
    bool bigOffset = entry.offset >= zip64From;
    std::string extra;
    if (bigSize || bigOffset) {
        put16(extra, 0x0001);
        // The length covers only the values present: 16 for a large file near the start, 8 for a
        // small file past the limit, 24 for both.
        put16(extra, (bigSize ? 16 : 0) + (bigOffset ? 8 : 0));
        if (bigSize) {
            put64(extra, entry.size);
            put64(extra, entry.size);
        }
        if (bigOffset)
            put64(extra, entry.offset);
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, (3 << 8) | versionZip64); // made on Unix
    put16(h, extra.empty() ? versionPlain : versionZip64);
    put16(h, entry.folder ? flagsFolder : flagsFile);
    put16(h, 0);
    put16(h, entry.dosTime);
    put16(h, entry.dosDate);
    put32(h, entry.crc);
    put32(h, field32(entry.size, bigSize));
    put32(h, field32(entry.size, bigSize));
    put16(h, entry.name.size());
    put16(h, extra.size());
    put16(h, 0); // comment
    put16(h, 0); // disk
    put16(h, 0); // internal attributes
    // The upper 16 bits hold the Unix mode: a directory with 0755 or a regular file with 0644.
    put32(h, static_cast<std::uint64_t>(entry.folder ? 040755 : 0100644) << 16);
    put32(h, field32(entry.offset, bigOffset));
    return h + entry.name + extra;
}

bool ZipStream::writeEnd(std::uint64_t directoryOffset, std::uint64_t directorySize) {
    const std::uint64_t count = entries_.size();
    // A count of exactly 65,535 already needs ZIP64, as 0xffff is the mark in the 16-bit field.
    bool zip64 = count >= 0xffff || directoryOffset >= zip64From || directorySize >= zip64From;
    std::string end;
    if (zip64) {
        // Nothing of the end has been written yet, so offset_ is where the ZIP64 record will
        // start.
        std::uint64_t recordOffset = offset_;
        put32(end, 0x06064b50);
        // Bytes of the record after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44.
        put64(end, 44);
        put16(end, (3 << 8) | versionZip64);
        put16(end, versionZip64);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directorySize);
        put64(end, directoryOffset);
        put32(end, 0x07064b50); // the locator of the record above
        put32(end, 0);
        put64(end, recordOffset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // If one value is too large, all of these fields carry the mark and readers take every value
    // from the ZIP64 record.
    put16(end, zip64 ? 0xffff : count);
    put16(end, zip64 ? 0xffff : count);
    put32(end, field32(directorySize, zip64));
    put32(end, field32(directoryOffset, zip64));
    put16(end, 0);
    return write(end);
}

bool ZipStream::finish() {
    std::uint64_t directoryOffset = offset_;
    for (const auto& entry : entries_) {
        if (!write(centralHeader(entry)))
            return false;
    }
    // The directory's size is how far offset_ moved: starting at 1000, two entries with 5-byte
    // names and no extra field take 51 bytes each, so 1102 - 1000 = 102.
    return writeEnd(directoryOffset, offset_ - directoryOffset);
}

} // namespace kestrel
