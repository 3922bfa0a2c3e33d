// yEnc decoding of one fetched article, checked against the CRC-32 of its trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Decodes the raw article `data` (status line, dot-stuffed lines and terminating line
// included). On success `decoded` holds the part's bytes followed by a zero byte and the part
// size is returned; `filename`, `size` and `number` take the header's "name=", "size=" and
// "part=" values. Returns -1 when there is no header, the CRC is missing or does not match, the
// decoded length differs from the announced part size, or the header's name is not usable.
int64_t yenc_decode(const char* data, size_t len, std::unique_ptr<char[]>& decoded,
                    std::string& filename, int64_t& size, int& number);

// Reads "part=", "line=", "size=" and "name=" of an "=ybegin" line; absent keys leave their
// value as it was. Returns -1 when the line carries a name that cannot be used as a file name.
int yenc_parse_begin(std::string_view line, std::string& name, int64_t& size, int& part,
                     int64_t& line_length);
int64_t yenc_part_size(std::string_view line);
uint32_t yenc_parse_crc(std::string_view line);
int yenc_get_int(std::string_view key, std::string_view line, int64_t& value);
int yenc_get_name(std::string_view key, std::string_view line, std::string& value);

uint32_t crc32_update(uint32_t crc, uint8_t byte);
