#include "usenet/yenc.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <zlib.h>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"

using platform::klog;

namespace {

std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

const std::array<uint32_t, 256> kCrcTable = make_crc_table();

bool starts_with(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

// Decodes one data line into out[at..cap). Plain runs are a straight subtraction that the
// compiler vectorises; escapes are found with memchr. Returns false when the line would
// decode past `cap`.
bool decode_line(const unsigned char* in, size_t n, unsigned char* out, size_t& at, size_t cap) {
    const unsigned char* end = in + n;
    while (in < end) {
        auto* eq = static_cast<const unsigned char*>(std::memchr(in, '=', end - in));
        size_t run = (eq ? eq : end) - in;
        if (run > cap - at)
            return false;
        unsigned char* dst = out + at;
        for (size_t i = 0; i < run; ++i)
            dst[i] = static_cast<unsigned char>(in[i] - 42);
        at += run;
        if (!eq)
            break;
        // An escape at the very end of a line has nothing to escape and is dropped.
        if (eq + 1 >= end)
            break;
        if (at >= cap)
            return false;
        out[at++] = static_cast<unsigned char>(eq[1] - 64 - 42);
        in = eq + 2;
    }
    return true;
}

} // namespace

uint32_t crc32_update(uint32_t crc, uint8_t byte) {
    return kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

int yenc_get_int(std::string_view key, std::string_view line, int64_t& value) {
    size_t at = line.find(key);
    if (at == std::string_view::npos)
        return -1;
    // Values saturate far above any real size, so sums and differences of them cannot overflow.
    constexpr int64_t kMaxValue = int64_t{1} << 53;
    int64_t v = 0;
    for (size_t i = at + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        v = v * 10 + (line[i] - '0');
        if (v > kMaxValue) {
            v = kMaxValue;
            break;
        }
    }
    value = v;
    return 0;
}

int yenc_get_name(std::string_view key, std::string_view line, std::string& value) {
    size_t at = line.find(key);
    if (at == std::string_view::npos)
        return -1;
    value.assign(line.substr(at + key.size()));
    return 0;
}

int yenc_parse_begin(std::string_view line, std::string& name, int64_t& size, int& part,
                     int64_t& line_length) {
    int64_t value = 0;
    if (yenc_get_int("part=", line, value) == 0)
        part = static_cast<int>(std::min<int64_t>(value, INT_MAX));
    yenc_get_int("line=", line, line_length);
    yenc_get_int("size=", line, size);
    std::string raw;
    if (yenc_get_name("name=", line, raw) == 0) {
        std::string safe = file_safe_name(raw);
        if (safe.empty()) {
            klog("Unusable file name in yEnc header: '%s'", raw);
            return -1;
        }
        name = std::move(safe);
    }
    return 0;
}

int64_t yenc_part_size(std::string_view line) {
    int64_t begin = 0, end = 0;
    yenc_get_int("begin=", line, begin);
    yenc_get_int("end=", line, end);
    return end - begin + 1;
}

uint32_t yenc_parse_crc(std::string_view line) {
    size_t at = line.find("crc32=");
    if (at == std::string_view::npos)
        return 0;
    uint32_t crc = 0;
    for (size_t i = at + 6; i < line.size(); ++i) {
        char c = line[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        crc = (crc << 4) | static_cast<uint32_t>(digit);
    }
    return crc;
}

int64_t yenc_decode(const char* data, size_t len, std::unique_ptr<char[]>& decoded,
                    std::string& filename, int64_t& size, int& number) {
    bool data_mode = false;
    bool overflow = false;
    int64_t line_length = -1;
    int64_t part_size = 0;
    uint32_t expected_crc = 0;
    std::unique_ptr<char[]> out;
    size_t cap = 0;
    size_t at = 0;

    const char* p = data;
    const char* end = data + len;
    while (p < end) {
        if (*p == '\r' || *p == '\n') {
            ++p;
            continue;
        }
        // A line ends at the first carriage return or line feed.
        auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* eol = lf ? lf : end;
        if (auto* cr = static_cast<const char*>(std::memchr(p, '\r', eol - p)))
            eol = cr;
        std::string_view line(p, eol - p);
        p = eol;

        if (starts_with(line, "=ybegin ")) {
            if (yenc_parse_begin(line, filename, size, number, line_length) != 0)
                return -1;
            data_mode = true;
        } else if (starts_with(line, "=ypar")) {
            part_size = yenc_part_size(line);
        } else if (starts_with(line, "=yend")) {
            expected_crc = yenc_parse_crc(line);
            data_mode = false;
            break;
        } else if (data_mode) {
            if (part_size == 0)
                part_size = size;
            if (!out) {
                if (part_size <= 0) {
                    klog("yEnc part size %lld is not usable", static_cast<long long>(part_size));
                    return -1;
                }
                // Never more than the article itself can decode to, whatever the header says.
                cap = static_cast<size_t>(std::min<int64_t>(part_size, len));
                out.reset(new char[cap + 1]);
            }
            if (line.size() >= 2 && line[0] == '.' && line[1] == '.')
                line.remove_prefix(1);
            if (line_length >= 0 && static_cast<int64_t>(line.size()) > line_length + 1)
                line = line.substr(0, static_cast<size_t>(line_length + 1));
            if (const void* nul = std::memchr(line.data(), '\0', line.size()))
                line = line.substr(0, static_cast<const char*>(nul) - line.data());
            if (!decode_line(reinterpret_cast<const unsigned char*>(line.data()), line.size(),
                             reinterpret_cast<unsigned char*>(out.get()), at, cap)) {
                overflow = true;
                break;
            }
        }
    }
    if (!out) {
        return -1;
    }
    out[at] = 0;
    if (overflow) {
        klog("yEnc part decodes to more than the %lld bytes its header announces",
             static_cast<long long>(part_size));
        return -1;
    }
    if (static_cast<int64_t>(at) != part_size) {
        klog("yEnc part decodes to %lld bytes, header announces %lld", static_cast<long long>(at),
             static_cast<long long>(part_size));
        return -1;
    }
    uint32_t crc = static_cast<uint32_t>(
        ::crc32_z(0L, reinterpret_cast<const Bytef*>(out.get()), at));
    if (expected_crc == 0 || expected_crc != crc)
        return -1;
    decoded = std::move(out);
    return part_size;
}
