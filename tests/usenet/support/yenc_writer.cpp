/*
 * Builds the articles and .nzb documents that the tests feed to the engine. File bytes are cut
 * into parts, each part is encoded into header lines, data lines and a trailer, and the resulting
 * body is framed separately for the wire, so a test can alter the body in between. Checksums come
 * from zlib, not from the code under test. The functions share no state, and equal input gives
 * equal output.
 */
#include "yenc_writer.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <zlib.h>

namespace usenet_test {

uint32_t zlib_crc(const std::string& data) {
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// `data` holds this part's bytes only; `file_size` and `begin` must come from the caller for a
// part, while a single-part article takes its size from `data`.
std::string yenc_article(const std::string& data, const YencPart& p) {
    std::string out;
    char line[512];
    if (p.part > 0) {
        std::snprintf(line, sizeof line, "=ybegin part=%d total=%d line=%d size=%lld name=%s\r\n",
                      p.part, p.total, p.line_length, static_cast<long long>(p.file_size),
                      p.name.c_str());
        out += line;
        // Both offsets are 1-based and inclusive: 4000 bytes with begin 4001 give end 8000.
        std::snprintf(line, sizeof line, "=ypart begin=%lld end=%lld\r\n",
                      static_cast<long long>(p.begin),
                      static_cast<long long>(p.begin + static_cast<int64_t>(data.size()) - 1));
        out += line;
    } else {
        std::snprintf(line, sizeof line, "=ybegin line=%d size=%lld name=%s\r\n", p.line_length,
                      static_cast<long long>(data.size()), p.name.c_str());
        out += line;
    }
    int column = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        // The sum wraps at 256, so byte 214 becomes 0 and then needs an escape.
        unsigned char c = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) + 42);
        bool escape = c == 0 || c == '\n' || c == '\r' || c == '=' ||
                      ((c == '\t' || c == ' ') && (column == 0 || column == p.line_length - 1));
        // A '.' at the start of a line is left to NNTP dot-stuffing.
        if (escape) {
            out += '=';
            // NUL is written as "=@" (0 + 64) and '=' as "=}" (61 + 64).
            out += static_cast<char>(c + 64);
            column += 2;
        } else {
            out += static_cast<char>(c);
            column += 1;
        }
        // An escape takes two columns and is not split, so a line may run one over: at column 127
        // of 128 it ends at 129.
        if (column >= p.line_length) {
            out += "\r\n";
            column = 0;
        }
    }
    if (column > 0)
        out += "\r\n";
    // A numbered part gets its pcrc32 whatever `with_crc` says; the flag matters for single-part
    // articles only.
    if (p.part > 0) {
        std::snprintf(line, sizeof line, "=yend size=%zu part=%d pcrc32=%08x", data.size(), p.part,
                      zlib_crc(data));
        out += line;
        out += "\r\n";
    } else if (p.with_crc) {
        std::snprintf(line, sizeof line, "=yend size=%zu crc32=%08x\r\n", data.size(),
                      zlib_crc(data));
        out += line;
    } else {
        std::snprintf(line, sizeof line, "=yend size=%zu\r\n", data.size());
        out += line;
    }
    return out;
}

// The body must be empty or end in CRLF, or the final dot would join the last line. An empty body
// gives just the terminator.
std::string nntp_wire_body(const std::string& body) {
    std::string out;
    out.reserve(body.size() + body.size() / 64 + 8);
    size_t at = 0;
    while (at < body.size()) {
        size_t eol = body.find("\r\n", at);
        size_t end = eol == std::string::npos ? body.size() : eol + 2;
        if (body[at] == '.')
            out += '.';
        out.append(body, at, end - at);
        at = end;
    }
    out += ".\r\n";
    return out;
}

std::vector<std::string> yenc_split(const std::string& file, const std::string& name,
                                    size_t part_size, int line_length) {
    std::vector<std::string> parts;
    // Rounds up: 10000 bytes in parts of 4000 make 3 parts, starting at 1, 4001 and 8001, the last
    // holding 2000 bytes. An empty file makes none; `part_size` must not be zero.
    int total = static_cast<int>((file.size() + part_size - 1) / part_size);
    for (int i = 0; i < total; ++i) {
        YencPart p;
        p.name = name;
        p.part = i + 1;
        p.total = total;
        p.file_size = static_cast<int64_t>(file.size());
        p.begin = static_cast<int64_t>(i * part_size) + 1;
        p.line_length = line_length;
        parts.push_back(yenc_article(file.substr(i * part_size, part_size), p));
    }
    return parts;
}

// The standard fixes the sequence of mt19937, so a seed names the same bytes on every run.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

static std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string nzb_document(const std::vector<NzbFile>& files) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
        << "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    for (const auto& f : files) {
        out << " <file poster=\"tester@example.invalid\" date=\"1700000000\" subject=\""
            << xml_escape(f.subject) << "\">\n  <groups>\n";
        for (const auto& g : f.groups)
            out << "   <group>" << xml_escape(g) << "</group>\n";
        out << "  </groups>\n  <segments>\n";
        for (const auto& s : f.segments)
            out << "   <segment bytes=\"" << s.bytes << "\" number=\"" << s.number << "\">"
                << xml_escape(s.id) << "</segment>\n";
        out << "  </segments>\n </file>\n";
    }
    out << "</nzb>\n";
    return out.str();
}

// A file that cannot be opened reads as an empty string, so a caller that must tell absent from
// empty has to check existence itself.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

} // namespace usenet_test
