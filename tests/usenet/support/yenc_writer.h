// Test-side yEnc encoder and NNTP framing, used to build articles for the engine to fetch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usenet_test {

struct YencPart {
    std::string name;
    int part = 0;          // 0: single-part article (no part= and no =ypart line)
    int total = 0;         // parts of the whole file
    int64_t file_size = 0; // size of the whole file
    int64_t begin = 1;     // 1-based offset of the part in the file
    int line_length = 128;
    bool with_crc = true;
};

// The article body (CRLF lines, not yet dot-stuffed) holding `data` as the given part.
std::string yenc_article(const std::string& data, const YencPart& part);
// Dot-stuffs a body and appends the terminating line.
std::string nntp_wire_body(const std::string& body);
// Splits a file into parts of `part_size` bytes and returns one article body per part.
std::vector<std::string> yenc_split(const std::string& file, const std::string& name,
                                    size_t part_size, int line_length = 128);
uint32_t zlib_crc(const std::string& data);
std::string random_bytes(size_t n, uint32_t seed);

struct NzbSegment {
    int number;
    int64_t bytes;
    std::string id;
};
struct NzbFile {
    std::string subject;
    std::vector<std::string> groups;
    std::vector<NzbSegment> segments;
};
std::string nzb_document(const std::vector<NzbFile>& files);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

} // namespace usenet_test
