/*
 * Reads the text values of one ID3v2 frame straight from a file's bytes. readId3v2Tag loads the
 * tag, id3v2TextValues walks its frames to the one asked for, splits and decodes its strings, and
 * joinTagValues makes one text of them. Both readers check the header through tagBodySize, so they
 * accept the same tags. Whatever can't be read gives an empty result instead of a partial one.
 */
#include "library/MusicTags.h"

#include <cstdint>
#include <fstream>

#include "platform/Text.h"

namespace kestrel {

namespace {

// The tag's header and each frame's header are both ten bytes long, so this serves for both.
constexpr size_t kHeader = 10;
// A tag larger than this is not read whole: FFmpeg's reading stands then.
constexpr uint32_t kMaxTag = 16u << 20;

// A syncsafe number carries 7 bits a byte: 00 00 02 01 reads as 257 that way and as 513 otherwise.
uint32_t bigEndian(std::string_view b, bool syncsafe) {
    uint32_t v = 0;
    for (char c : b.substr(0, 4))
        v = syncsafe ? (v << 7) | (static_cast<uint8_t>(c) & 0x7f)
                     : (v << 8) | static_cast<uint8_t>(c);
    return v;
}

// The tag's size after its header; nullopt when `bytes` does not start with an ID3v2.3 or
// v2.4 header this reader takes.
std::optional<uint32_t> tagBodySize(std::string_view bytes) {
    // The length test comes first because the code below reads bytes 3 to 9 directly.
    if (bytes.size() < kHeader || bytes.substr(0, 3) != "ID3")
        return std::nullopt;
    const auto major = static_cast<uint8_t>(bytes[3]);
    const auto flags = static_cast<uint8_t>(bytes[5]);
    // Unsynchronisation and an extended header are left to FFmpeg.
    if (major < 3 || major > 4 || (flags & 0xC0))
        return std::nullopt;
    // A syncsafe byte never has its top bit set; a size that breaks this is refused.
    for (size_t i = 6; i < 10; ++i)
        if (static_cast<uint8_t>(bytes[i]) & 0x80)
            return std::nullopt;
    return bigEndian(bytes.substr(6, 4), true);
}

// Splits a text frame's strings at their terminators (one NUL byte, or two for UTF-16).
std::vector<std::string_view> split(std::string_view text, bool wide) {
    // The parts are views into `text`, so its bytes must outlive them.
    std::vector<std::string_view> parts;
    size_t start = 0;
    const size_t step = wide ? 2 : 1;
    size_t i = 0;
    // Wide text moves by whole two-byte units, so in 41 00 00 42 the two middle zeros, halves of
    // different characters, don't count as a terminator.
    for (; i + step <= text.size(); i += step) {
        if (text[i] == '\0' && (!wide || text[i + 1] == '\0')) {
            parts.push_back(text.substr(start, i - start));
            start = i + step;
        }
    }
    // The last string may lack a terminator: "A\0B" gives two parts, "A\0" just one.
    if (start < text.size())
        parts.push_back(text.substr(start));
    return parts;
}

std::optional<std::string> decode(uint8_t encoding, std::string_view raw,
                                  std::string_view firstBom) {
    switch (encoding) {
    case 0:
        return platform::text::convertToUtf8(raw, "ISO-8859-1");
    case 1: {
        // Each string carries its byte-order mark; one without it follows the first's.
        const bool marked =
            raw.size() >= 2 && (raw.substr(0, 2) == "\xFF\xFE" || raw.substr(0, 2) == "\xFE\xFF");
        std::string_view bom = marked ? raw.substr(0, 2) : firstBom;
        // Little-endian is also the fallback when neither this string nor the first has a mark.
        const char* charset = bom == "\xFE\xFF" ? "UTF-16BE" : "UTF-16LE";
        return platform::text::convertToUtf8(marked ? raw.substr(2) : raw, charset);
    }
    case 2:
        return platform::text::convertToUtf8(raw, "UTF-16BE");
    case 3:
        return platform::text::validUtf8(raw);
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<std::vector<std::string>> id3v2TextValues(std::string_view bytes,
                                                        std::string_view frameId) {
    auto body = tagBodySize(bytes);
    if (!body)
        return std::nullopt;
    const bool v24 = static_cast<uint8_t>(bytes[3]) == 4;
    // substr stops at the end of `bytes`, so a tag cut short is walked as far as it goes.
    std::string_view tag = bytes.substr(kHeader, *body);
    for (size_t at = 0; at + kHeader <= tag.size();) {
        std::string_view id = tag.substr(at, 4);
        if (id[0] == '\0')
            break; // padding
        // Frame sizes are syncsafe in v2.4 only: 00 00 01 00 means 128 there and 256 in v2.3.
        const uint32_t size = bigEndian(tag.substr(at + 4, 4), v24);
        const auto formatFlags = static_cast<uint8_t>(tag[at + 9]);
        // The loop condition keeps this subtraction from going below zero.
        if (size > tag.size() - at - kHeader)
            return std::nullopt;
        std::string_view content = tag.substr(at + kHeader, size);
        // Moves on before the name test, so that `continue` lands on the next frame.
        at += kHeader + size;
        // The first frame of this name settles the result; later ones are not looked at.
        if (id != frameId)
            continue;
        // Compressed, encrypted or unsynchronised frames (v2.4 0x0E, v2.3 0xC0).
        if (formatFlags & (v24 ? 0x0E : 0xC0))
            return std::nullopt;
        if (content.empty())
            return std::nullopt;
        const auto encoding = static_cast<uint8_t>(content[0]);
        std::string_view text = content.substr(1);
        const bool wide = encoding == 1 || encoding == 2;
        std::string_view firstBom = text.size() >= 2 ? text.substr(0, 2) : std::string_view();
        std::vector<std::string> values;
        for (std::string_view part : split(text, wide)) {
            auto value = decode(encoding, part, firstBom);
            // One string that can't be decoded drops the whole frame, not just that value.
            if (!value)
                return std::nullopt;
            if (!value->empty())
                values.push_back(std::move(*value));
        }
        if (values.empty())
            return std::nullopt;
        return values;
    }
    return std::nullopt;
}

std::string readId3v2Tag(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string header(kHeader, '\0');
    if (!in.read(header.data(), kHeader))
        return {};
    auto body = tagBodySize(header);
    // The limit is checked before the resize, so a false size in the header can't claim a huge
    // buffer.
    if (!body || *body > kMaxTag)
        return {};
    std::string tag = header;
    tag.resize(kHeader + *body);
    in.read(tag.data() + kHeader, *body);
    // A file shorter than its header says leaves fewer bytes; cutting to the count read keeps
    // filler zeros out of the tag.
    tag.resize(kHeader + static_cast<size_t>(in.gcount()));
    return tag;
}

std::string joinTagValues(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty())
            out += " / ";
        out += v;
    }
    return out;
}

} // namespace kestrel
