#include "usenet/yenc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Room after the part size in the output buffer, so that 16-byte stores near the end stay inside.
constexpr size_t kOutputPad = 32;

bool is_line_break(unsigned char c) {
    return c == '\r' || c == '\n';
}

// The first carriage return or line feed at or after `from`, or `end`.
const char* find_line_end(const char* from, const char* end) {
    auto* lf = static_cast<const char*>(std::memchr(from, '\n', end - from));
    const char* stop = lf ? lf : end;
    auto* cr = static_cast<const char*>(std::memchr(from, '\r', stop - from));
    return cr ? cr : stop;
}

// One data character (or escape pair) at `in`: 1 when a byte was produced into `c` and `in`
// moved past it, 0 when the run ends at `in` (a line break, a zero byte, the end), -1 when an
// escape ends the line (`in` is left after the equals sign).
inline int decode_step(const char*& in, const char* limit, unsigned char& c) {
    c = static_cast<unsigned char>(*in);
    if (is_line_break(c) || c == 0)
        return 0;
    if (c == '=') {
        // An escape with nothing after it on the line is dropped.
        if (in + 1 >= limit) {
            in = limit;
            return 0;
        }
        unsigned char e = static_cast<unsigned char>(in[1]);
        if (is_line_break(e) || e == 0) {
            in += 1;
            return 0;
        }
        c = static_cast<unsigned char>(e - 64 - 42);
        in += 2;
        return 1;
    }
    c = static_cast<unsigned char>(c - 42);
    in += 1;
    return 1;
}

// Decodes data characters from `in` up to `limit` into out[at..]. Stops at a line break or a
// zero byte (returning where it stopped) or at `limit`. Sets `overflow` once more than `cap`
// bytes would be produced. The plain loop: one character at a time, the reference of the
// block-wise forms below.
const char* decode_run_plain(const char* in, const char* limit, unsigned char* out, size_t& at,
                             size_t cap, bool& overflow) {
    unsigned char c;
    while (in < limit && decode_step(in, limit, c) == 1) {
        if (at >= cap) {
            overflow = true;
            return in;
        }
        out[at++] = c;
    }
    return in;
}

#if defined(__SSE2__)
// A line end followed by an ordinary data line (not a control line, no dot-stuffing, no empty
// line) is passed over within the run: what the caller would do with it comes to the same.
inline bool skip_line_end(const char*& in, const char* limit) {
    if (limit - in < 3 || in[0] != '\r' || in[1] != '\n')
        return false;
    char next = in[2];
    if (next == '=' || next == '.' || next == '\r' || next == '\n' || next == 0)
        return false;
    in += 2;
    return true;
}

// What follows a block that held a special character: a line end passed over, or one
// character by the plain step. False when the run ends here (the input's end, a control line,
// a full output).
inline bool step_after_block(const char*& in, const char* limit, unsigned char* out, size_t& at,
                             size_t cap, bool& overflow) {
    if (in >= limit)
        return false;
    if (skip_line_end(in, limit))
        return true;
    unsigned char c;
    if (decode_step(in, limit, c) != 1)
        return false;
    if (at >= cap) {
        overflow = true;
        return false;
    }
    out[at++] = c;
    return true;
}

// The same, 16 characters at a time while none of them is special (an equals sign, a line
// break, a zero byte); a special one is taken by the plain step. The output buffer holds
// kOutputPad bytes beyond `cap`, so whole blocks may be stored while at <= cap.
const char* decode_run_sse2(const char* in, const char* limit, unsigned char* out, size_t& at,
                            size_t cap, bool& overflow) {
    const __m128i eq = _mm_set1_epi8('=');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi8(42);
    while (in < limit) {
        while (limit - in >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, eq), _mm_cmpeq_epi8(v, cr)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, zero)));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_sub_epi8(v, bias));
            size_t plain = mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
            at += plain;
            in += plain;
            if (at > cap) {
                overflow = true;
                return in;
            }
            if (mask)
                break;
        }
        if (!step_after_block(in, limit, out, at, cap, overflow))
            break;
    }
    return in;
}

// Shuffles that pack the bytes of an 8-byte half whose bit in the mask is clear (the equals
// signs' bits are set), for the low half (indices 0-7) and the high half (8-15).
struct PackTable {
    alignas(16) unsigned char low[256][16];
    alignas(16) unsigned char high[256][16];
    unsigned char kept[256];
    constexpr PackTable() : low(), high(), kept() {
        for (int m = 0; m < 256; ++m) {
            int n = 0;
            for (int i = 0; i < 8; ++i)
                if (!(m & (1 << i))) {
                    low[m][n] = static_cast<unsigned char>(i);
                    high[m][n] = static_cast<unsigned char>(i + 8);
                    ++n;
                }
            kept[m] = static_cast<unsigned char>(n);
            for (int k = n; k < 16; ++k)
                low[m][k] = high[m][k] = 0x80;
        }
    }
};
constexpr PackTable kPack;

// With SSSE3 a block holding escapes (and no line break or zero byte) is decoded whole as
// well: each escaped character loses 64 more, and the equals signs are shuffled out, one 8-byte
// half at a time. Two equals signs side by side (an escaped equals sign) and one at the block's
// end go to the plain step.
__attribute__((target("ssse3"))) const char* decode_run_ssse3(const char* in, const char* limit,
                                                              unsigned char* out, size_t& at,
                                                              size_t cap, bool& overflow) {
    const __m128i eq = _mm_set1_epi8('=');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi8(42);
    const __m128i sixty_four = _mm_set1_epi8(64);
    while (in < limit) {
        while (limit - in >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            __m128i is_eq = _mm_cmpeq_epi8(v, eq);
            __m128i breaks =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                             _mm_cmpeq_epi8(v, zero));
            unsigned eq_mask = static_cast<unsigned>(_mm_movemask_epi8(is_eq));
            unsigned break_mask = static_cast<unsigned>(_mm_movemask_epi8(breaks));
            __m128i decoded = _mm_sub_epi8(v, bias);
            if (break_mask == 0 && eq_mask != 0 && (eq_mask & (eq_mask << 1)) == 0 &&
                !(eq_mask & 0x8000u)) {
                decoded =
                    _mm_sub_epi8(decoded, _mm_and_si128(_mm_slli_si128(is_eq, 1), sixty_four));
                unsigned lo = eq_mask & 0xFF, hi = eq_mask >> 8;
                // at <= cap here; the second store starts at most 8 bytes further, inside the
                // buffer's room beyond cap.
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(out + at),
                    _mm_shuffle_epi8(
                        decoded, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.low[lo]))));
                at += kPack.kept[lo];
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(out + at),
                    _mm_shuffle_epi8(
                        decoded, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.high[hi]))));
                at += kPack.kept[hi];
                in += 16;
                if (at > cap) {
                    overflow = true;
                    return in;
                }
                continue;
            }
            unsigned mask = eq_mask | break_mask;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), decoded);
            size_t plain = mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
            at += plain;
            in += plain;
            if (at > cap) {
                overflow = true;
                return in;
            }
            if (mask)
                break;
        }
        if (!step_after_block(in, limit, out, at, cap, overflow))
            break;
    }
    return in;
}
#endif

using DecodeRun = const char* (*)(const char*, const char*, unsigned char*, size_t&, size_t, bool&);

std::atomic<int> g_decoder{-1}; // yenc_decoder_e, -1: not chosen yet

DecodeRun decoder() {
    int chosen = g_decoder.load(std::memory_order_relaxed);
    if (chosen < 0) {
        chosen = YENC_DECODER_PLAIN;
#if defined(__SSE2__)
        chosen = __builtin_cpu_supports("ssse3") ? YENC_DECODER_SSSE3 : YENC_DECODER_SSE2;
#endif
        g_decoder.store(chosen, std::memory_order_relaxed);
    }
    switch (chosen) {
#if defined(__SSE2__)
    case YENC_DECODER_SSE2:
        return decode_run_sse2;
    case YENC_DECODER_SSSE3:
        return decode_run_ssse3;
#endif
    default:
        return decode_run_plain;
    }
}

} // namespace

namespace {

#if defined(__x86_64__)
// CRC-32 by carry-less multiplication: the data are folded 64 bytes at a time into four 128-bit
// accumulators, those into one, and that is reduced to 32 bits (Barrett). The constants are
// powers of x modulo the reflected polynomial 0xEDB88320: x^(4*128+32) and x^(4*128-32) for
// the four-way fold, x^(128+32) and x^(128-32) for the one-way fold, x^64 for the step from 64
// to 32 bits, and the polynomial with its Barrett quotient.
__m128i load16(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a times k, folded forward and added to the next block b.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i a, __m128i k, __m128i b) {
    __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), b);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t state, const uint8_t* p,
                                                             size_t len) {
    // `state` is the CRC register as the table loop keeps it (not complemented); len >= 64 and
    // a multiple of 16.
    const __m128i fold4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i fold1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i fold64 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i a0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i a1 = load16(p + 16), a2 = load16(p + 32), a3 = load16(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        a0 = fold(a0, fold4, load16(p));
        a1 = fold(a1, fold4, load16(p + 16));
        a2 = fold(a2, fold4, load16(p + 32));
        a3 = fold(a3, fold4, load16(p + 48));
    }
    __m128i acc = fold(a0, fold1, a1);
    acc = fold(acc, fold1, a2);
    acc = fold(acc, fold1, a3);
    for (; len >= 16; p += 16, len -= 16)
        acc = fold(acc, fold1, load16(p));
    // 128 bits to 64: the low half times x^(128-32)... folded onto the high half.
    __m128i t = _mm_clmulepi64_si128(acc, fold1, 0x10);
    acc = _mm_xor_si128(_mm_srli_si128(acc, 8), t);
    // 96 bits to 64.
    t = _mm_srli_si128(acc, 4);
    acc = _mm_clmulepi64_si128(_mm_and_si128(acc, low32), fold64, 0x00);
    acc = _mm_xor_si128(acc, t);
    // Barrett reduction to 32 bits.
    t = _mm_clmulepi64_si128(_mm_and_si128(acc, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    acc = _mm_xor_si128(acc, t);
    return static_cast<uint32_t>(_mm_extract_epi32(acc, 1));
}

bool has_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

} // namespace

int yenc_set_decoder(int decoder) {
    int supported = YENC_DECODER_PLAIN;
#if defined(__SSE2__)
    supported = __builtin_cpu_supports("ssse3") ? YENC_DECODER_SSSE3 : YENC_DECODER_SSE2;
#endif
    if (decoder < 0 || decoder > supported)
        decoder = supported;
    g_decoder = decoder;
    return decoder;
}

uint32_t yenc_crc32_plain(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t state = ~crc;
    for (size_t i = 0; i < len; ++i)
        state = kCrcTable[(state ^ p[i]) & 0xFF] ^ (state >> 8);
    return ~state;
}

uint32_t yenc_crc32(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (len >= 64 && has_clmul()) {
        size_t whole = len & ~static_cast<size_t>(15);
        uint32_t state = crc32_fold(~crc, p, whole);
        crc = ~state;
        p += whole;
        len -= whole;
    }
#endif
    return static_cast<uint32_t>(::crc32_z(crc, p, len));
}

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

bool yenc_is_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values beyond Unicode are not UTF-8.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string yenc_name_to_utf8(std::string_view name) {
    if (yenc_is_utf8(name))
        return std::string(name);
    // Posters' names that are not UTF-8 are nearly always in a Western single-byte code page:
    // each byte is read as Latin-1, which gives every byte a character and loses none.
    std::string out;
    out.reserve(name.size() * 2);
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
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
        std::string safe = file_safe_name(yenc_name_to_utf8(raw));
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

namespace {

uint32_t parse_hex(std::string_view line, size_t at) {
    uint32_t crc = 0;
    for (size_t i = at; i < line.size() && i < at + 8; ++i) {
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

// "crc32=" standing as a key of its own: at the line start or after a space.
size_t find_file_crc_key(std::string_view line) {
    for (size_t at = line.find("crc32="); at != std::string_view::npos;
         at = line.find("crc32=", at + 1)) {
        if (at == 0 || line[at - 1] == ' ')
            return at;
    }
    return std::string_view::npos;
}

} // namespace

uint32_t yenc_parse_crc(std::string_view line) {
    size_t at = line.find("pcrc32=");
    if (at != std::string_view::npos)
        return parse_hex(line, at + 7);
    at = line.find("crc32=");
    return at == std::string_view::npos ? 0 : parse_hex(line, at + 6);
}

int yenc_parse_file_crc(std::string_view line, uint32_t& crc) {
    size_t at = find_file_crc_key(line);
    if (at == std::string_view::npos)
        return -1;
    crc = parse_hex(line, at + 6);
    return 0;
}

int64_t yenc_decode_part(const char* data, size_t len, std::vector<char>& out, yenc_part_s& part) {
    bool data_mode = false;
    bool overflow = false;
    bool started = false;
    bool multi = false;
    int64_t line_length = -1;
    int64_t part_size = 0;
    int64_t begin = 1;
    uint32_t expected_crc = 0;
    std::string trailer;
    size_t cap = 0;
    size_t at = 0;
    part = yenc_part_s{};

    const char* p = data;
    const char* end = data + len;
    const DecodeRun run = decoder();
    while (p < end) {
        if (is_line_break(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        // Control lines all begin with "=y"; anything else is data (or, before the header,
        // the status line).
        if (p[0] == '=' && end - p >= 2 && p[1] == 'y') {
            const char* eol = find_line_end(p, end);
            std::string_view line(p, eol - p);
            if (starts_with(line, "=ybegin ")) {
                if (yenc_parse_begin(line, part.name, part.size, part.number, line_length) != 0)
                    part.name.clear(); // the caller names the file another way
                data_mode = true;
                p = eol;
                continue;
            }
            if (starts_with(line, "=ypar")) {
                multi = true;
                part_size = yenc_part_size(line);
                yenc_get_int("begin=", line, begin);
                p = eol;
                continue;
            }
            if (starts_with(line, "=yend")) {
                expected_crc = yenc_parse_crc(line);
                trailer.assign(line);
                data_mode = false;
                break;
            }
        }
        if (!data_mode) {
            p = find_line_end(p, end);
            continue;
        }
        if (!started) {
            if (part_size == 0)
                part_size = part.size;
            if (part_size <= 0) {
                part.error = "yEnc part size " + std::to_string(part_size) + " is not usable";
                return -1;
            }
            // Never more than the article itself can decode to, whatever the header says.
            cap = static_cast<size_t>(std::min<int64_t>(part_size, static_cast<int64_t>(len)));
            if (out.size() < cap + kOutputPad)
                out.resize(cap + kOutputPad);
            started = true;
        }
        if (end - p >= 2 && p[0] == '.' && p[1] == '.')
            ++p;
        p = run(p, end, reinterpret_cast<unsigned char*>(out.data()), at, cap, overflow);
        if (overflow)
            break;
        // A zero byte ends the line early: the rest of it is ignored.
        if (p < end && !is_line_break(static_cast<unsigned char>(*p)))
            p = find_line_end(p, end);
    }
    (void)line_length;
    if (!started) {
        part.error = "no yEnc data";
        return -1;
    }
    out[at] = 0;
    if (overflow) {
        part.error = "yEnc part decodes to more than the " + std::to_string(part_size) +
                     " bytes its header announces";
        return -1;
    }
    if (static_cast<int64_t>(at) != part_size) {
        part.error = "yEnc part decodes to " + std::to_string(at) + " bytes, header announces " +
                     std::to_string(part_size);
        return -1;
    }
    part.offset = begin > 0 ? begin - 1 : 0;
    if (part.size > 0 && part.offset + part_size > part.size) {
        part.error = "yEnc part lies outside the file (bytes " + std::to_string(part.offset + 1) +
                     "-" + std::to_string(part.offset + part_size) + " of " +
                     std::to_string(part.size) + ")";
        return -1;
    }
    uint32_t crc = yenc_crc32(0, out.data(), at);
    if (expected_crc == 0) {
        part.error = "yEnc trailer carries no CRC";
        return -1;
    }
    if (expected_crc != crc) {
        char text[96];
        std::snprintf(text, sizeof text, "yEnc CRC mismatch (trailer %08x, data %08x)",
                      expected_crc, crc);
        part.error = text;
        return -1;
    }
    // A trailer names the whole file's CRC beside the part's, or a single part is the file.
    if (!multi || trailer.find("pcrc32=") != std::string::npos)
        part.has_file_crc = yenc_parse_file_crc(trailer, part.file_crc) == 0;
    part.length = part_size;
    part.crc = crc;
    return part_size;
}

int64_t yenc_decode(const char* data, size_t len, std::unique_ptr<char[]>& decoded,
                    std::string& filename, int64_t& size, int& number) {
    std::vector<char> out;
    yenc_part_s part;
    part.number = number;
    int64_t n = yenc_decode_part(data, len, out, part);
    if (n < 0) {
        klog("%s", part.error);
        return -1;
    }
    if (!part.name.empty())
        filename = part.name;
    if (part.size > 0)
        size = part.size;
    if (part.number > 0)
        number = part.number;
    decoded.reset(new char[static_cast<size_t>(n) + 1]);
    std::memcpy(decoded.get(), out.data(), static_cast<size_t>(n));
    decoded[n] = 0;
    return n;
}
