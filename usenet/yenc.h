// yEnc decoding of one fetched article, checked against the CRC-32 of its trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What one decoded article says about itself and the file it belongs to.
struct yenc_part_s {
    std::string name;      // the header's "name=", empty when absent or not a usable name
    int64_t size = 0;      // the whole file's size ("size=" of the header)
    int number = 0;        // "part=", 0 when absent
    int64_t offset = 0;    // 0-based place of the part in the file ("begin=" - 1)
    int64_t length = 0;    // decoded bytes
    uint32_t crc = 0;      // CRC-32 of the decoded bytes
    uint32_t file_crc = 0; // the whole file's CRC-32, when the trailer carries it
    bool has_file_crc = false;
    std::string error; // why the article was refused
};

// Decodes the raw article `data` into `out` (grown as needed and reused across calls; the part
// starts at out[0]). Returns the part's length, or -1 with `part.error` set when there is no
// header, the part CRC is missing or does not match, the decoded length differs from the
// announced one, or the part does not lie inside the announced file. Lines longer than the
// header's "line=" are decoded whole: that value is a hint.
int64_t yenc_decode_part(const char* data, size_t len, std::vector<char>& out, yenc_part_s& part);

// Decodes the raw article `data` (status line, dot-stuffed lines and terminating line
// included). On success `decoded` holds the part's bytes followed by a zero byte and the part
// size is returned; `filename`, `size` and `number` take the header's "name=", "size=" and
// "part=" values (a header name that cannot name a file leaves `filename` as it was). Returns -1
// as yenc_decode_part does.
int64_t yenc_decode(const char* data, size_t len, std::unique_ptr<char[]>& decoded,
                    std::string& filename, int64_t& size, int& number);

// Reads "part=", "line=", "size=" and "name=" of an "=ybegin" line; absent keys leave their
// value as it was. Returns -1 when the line carries a name that cannot be used as a file name
// (`name` is then left as it was).
int yenc_parse_begin(std::string_view line, std::string& name, int64_t& size, int& part,
                     int64_t& line_length);
int64_t yenc_part_size(std::string_view line);
// The part's CRC of a trailer: "pcrc32=" when present, else "crc32="; 0 when absent.
uint32_t yenc_parse_crc(std::string_view line);
// The whole file's "crc32=" of a trailer (not the one inside "pcrc32="). Returns -1 when absent.
int yenc_parse_file_crc(std::string_view line, uint32_t& crc);
int yenc_get_int(std::string_view key, std::string_view line, int64_t& value);
int yenc_get_name(std::string_view key, std::string_view line, std::string& value);

uint32_t crc32_update(uint32_t crc, uint8_t byte);
// CRC-32 of `len` bytes continuing `crc` (0 to start), as zlib's crc32(): by carry-less
// multiplication where the processor has it (chosen at run time), else by table.
uint32_t yenc_crc32(uint32_t crc, const void* data, size_t len);
// The same by the byte-wise table loop alone: the reference the fast form is held to.
uint32_t yenc_crc32_plain(uint32_t crc, const void* data, size_t len);

// The decoder's inner loop: one character at a time, 16 at a time between special characters
// (SSE2), and with blocks that hold one escape decoded whole too (SSSE3). The fastest the
// processor has is chosen at the first decode.
enum yenc_decoder_e { YENC_DECODER_PLAIN = 0, YENC_DECODER_SSE2 = 1, YENC_DECODER_SSSE3 = 2 };
// Chooses the loop (a negative value or one the processor lacks: the fastest it has). Returns
// the one in use. For tests and benchmarks; the choice holds for the whole process.
int yenc_set_decoder(int decoder);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or bytes past U+10FFFF).
bool yenc_is_utf8(std::string_view text);
// A header name as UTF-8: unchanged when it is UTF-8 already, else read byte by byte as Latin-1.
std::string yenc_name_to_utf8(std::string_view name);
