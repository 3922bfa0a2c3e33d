/*
 * Checks the yEnc decoder and the code that assembles decoded parts into files. The decoder tests
 * encode known bytes, frame them as a server reply and compare what comes back, or alter the
 * encoded text first and expect a refusal. Others hold the faster decoders and CRC against the
 * plain loops, and the plain CRC against zlib. The file tests skip the decoder: they fill in part
 * descriptions by hand, write them into a temporary folder and then end the post. The choice of
 * decoder is state shared by the whole process, so the test that changes it sets it back.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <zlib.h>

#include "platform/Log.h"
#include "usenet/file.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"
#include "usenet/yenc.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

// `filename`, `size` and `number` go in as the values known before decoding and come out as the
// decoder left them, so a test can see which ones the header replaced. `bytes` stays empty unless
// `result` is positive.
struct Decoded {
    int64_t result;
    std::string bytes;
    std::string filename;
    int64_t size;
    int number;
};

// Decodes an article as it comes off the wire: status line, dot-stuffing and terminator.
Decoded decode_wire(const std::string& body, int number = 0, std::string filename = "subject.bin",
                    int64_t size = 0) {
    // The status line goes in front because the decoder is handed the whole reply and has to find
    // the header after it.
    std::string wire = "222 0 <id@x> body\r\n" + nntp_wire_body(body);
    std::unique_ptr<char[]> out;
    Decoded d{0, {}, std::move(filename), size, number};
    d.result = yenc_decode(wire.data(), wire.size(), out, d.filename, d.size, d.number);
    if (d.result > 0)
        d.bytes.assign(out.get(), static_cast<size_t>(d.result));
    return d;
}

// Each byte value once, so that every character that needs an escape turns up whatever the random
// data holds.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

} // namespace

TEST(Yenc, SinglePartArticleDecodesWithHeaderSizeAndCrc) {
    std::string data = all_bytes() + random_bytes(5000, 1) + all_bytes();
    YencPart p;
    p.name = "whole.bin";
    // The number 9 stands for the one from the .nzb; the single-part header has none to put in its
    // place.
    Decoded d = decode_wire(yenc_article(data, p), 9);
    ASSERT_EQ(d.result, static_cast<int64_t>(data.size()));
    EXPECT_EQ(d.bytes, data);
    EXPECT_EQ(d.filename, "whole.bin");
    EXPECT_EQ(d.size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(d.number, 9); // no part= keeps the number from the .nzb
}

TEST(Yenc, MultiPartArticleUsesPartSizeNumberAndPartCrc) {
    std::string file = random_bytes(10000, 2);
    auto parts = yenc_split(file, "multi.bin", 4000);
    ASSERT_EQ(parts.size(), 3u);
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        // Starts from number 0, so the 1, 2 and 3 seen afterwards can only come from the headers.
        // The size is that of the whole file, though the parts decode to 4000, 4000 and 2000
        // bytes.
        Decoded d = decode_wire(parts[i], 0);
        ASSERT_GT(d.result, 0) << i;
        EXPECT_EQ(d.number, i + 1);
        EXPECT_EQ(d.size, 10000);
        joined += d.bytes;
    }
    EXPECT_EQ(joined, file);
}

TEST(Yenc, LineEdgesEscapesAndDotStuffing) {
    // Bytes whose encodings are NUL, LF, CR, '=', TAB, space and '.', placed at the start and
    // end of lines (line length 8 puts several of them on the edges).
    std::string critical = {static_cast<char>(214), static_cast<char>(224), static_cast<char>(227),
                            static_cast<char>(19),  static_cast<char>(223), static_cast<char>(246),
                            static_cast<char>(4)};
    // Nine source bytes against eight columns make the pattern drift across the lines. The first
    // line is four escapes (NUL, LF, CR, '='); the second opens with an escaped TAB; the third
    // ends with a space at column 7, escaped there; so the fourth opens with '.', which the
    // framing must double.
    std::string data;
    for (int i = 0; i < 40; ++i)
        data += critical + "ab";
    YencPart p;
    p.name = "edges.bin";
    p.line_length = 8;
    std::string body = yenc_article(data, p);
    // Guards the fixture: if a change to the data or line length left no line starting with a dot,
    // the test would still pass without trying the unstuffing.
    ASSERT_NE(nntp_wire_body(body).find("\r\n.."), std::string::npos)
        << "fixture must contain a dot-stuffed line";
    Decoded d = decode_wire(body);
    ASSERT_EQ(d.result, static_cast<int64_t>(data.size()));
    EXPECT_EQ(d.bytes, data);
}

TEST(Yenc, SingleCharacterDecodings) {
    struct Case {
        std::string encoded;
        // Decoding takes 42 off, and 64 more after '=', modulo 256: '@' is 64, and 64 - 64 - 42
        // wraps to 214 (0xD6); ')' is 41 and wraps to 255.
        unsigned char byte;
    } cases[] = {{"=@", 0xD6}, {"=}", 0x13}, {"*", 0x00}, {"+", 0x01}, {")", 0xFF}};
    for (const auto& c : cases) {
        std::string expected(1, static_cast<char>(c.byte));
        char trailer[64];
        // The checksum is worked out from the expected byte, so a wrong decoding is refused as
        // well as unequal.
        std::snprintf(trailer, sizeof trailer, "=yend size=1 crc32=%08x\r\n", zlib_crc(expected));
        std::string body = "=ybegin line=128 size=1 name=c.bin\r\n" + c.encoded + "\r\n" + trailer;
        Decoded d = decode_wire(body);
        ASSERT_EQ(d.result, 1) << c.encoded;
        EXPECT_EQ(static_cast<unsigned char>(d.bytes[0]), c.byte) << c.encoded;
    }
}

TEST(Yenc, DataLineStartingWithTwoDotsYieldsOneDot) {
    // ".." on the wire is one '.' (46), which decodes to 4.
    std::string expected(1, '\x04');
    char trailer[64];
    std::snprintf(trailer, sizeof trailer, "=yend size=1 crc32=%08x\r\n", zlib_crc(expected));
    // Written out by hand instead of through nntp_wire_body, so that the two dots on the wire are
    // exactly what the decoder reads.
    std::string wire = "222 0 <a@b>\r\n=ybegin line=128 size=1 name=d.bin\r\n..\r\n" +
                       std::string(trailer) + ".\r\n";
    std::unique_ptr<char[]> out;
    std::string name;
    int64_t size = 0;
    int number = 0;
    ASSERT_EQ(yenc_decode(wire.data(), wire.size(), out, name, size, number), 1);
    EXPECT_EQ(out[0], '\x04');
}

TEST(Yenc, BrokenArticlesFail) {
    std::string data = random_bytes(3000, 3);
    YencPart good;
    good.name = "x.bin";
    std::string body = yenc_article(data, good);
    YencPart nocrc = good;
    nocrc.with_crc = false;

    std::string flipped = body;
    // The first newline ends the header, so this is the tenth character of the first data line;
    // the trailer keeps the CRC of the unchanged data.
    flipped[body.find('\n') + 10] ^= 0x01; // one data character changed

    std::string bad_crc = body;
    bad_crc.replace(bad_crc.find("crc32=") + 6, 8, "00000001");

    std::string longer = body;
    // find() stops at the first match, which is in the =ybegin line. The trailer still says 3000
    // and the CRC still fits, so the header's size is what disagrees with the data.
    longer.replace(longer.find("size=3000"), 9, "size=2999");

    std::string shorter = body;
    shorter.replace(shorter.find("size=3000"), 9, "size=3001");

    // Each article has to fail with -1. The one without any size carries the right CRC for its
    // single byte, the same pair that decodes further down once sizes are given, so a good
    // checksum does not make up for a missing size. The huge numbers do not fit in 64 bits and
    // must not wrap into something plausible.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"data changed", flipped},
        {"crc mismatch", bad_crc},
        {"no crc", yenc_article(data, nocrc)},
        {"no header", body.substr(body.find('\n') + 1)},
        {"longer than announced", longer},
        {"shorter than announced", shorter},
        {"part outside the file",
         "=ybegin part=2 line=128 size=10 name=a.bin\r\n=ypart begin=10 end=11\r\n++\r\n"
         "=yend pcrc32=2fc51328\r\n"},
        {"no size at all", "=ybegin line=128 name=a.bin\r\n+\r\n=yend crc32=a505df1b\r\n"},
        {"empty", ""},
        {"huge header numbers",
         "=ybegin part=1 line=99999999999999999999999 size=99999999999999999999 name=a.bin\r\n"
         "=ypart begin=0 end=99999999999999999999999\r\n+\r\n=yend pcrc32=a505df1b\r\n"},
    };
    for (const auto& c : cases) {
        Decoded d = decode_wire(c.body);
        EXPECT_EQ(d.result, -1) << c.name;
    }
}

TEST(Yenc, PartPlaceFileCrcLongLinesAndUnusableNames) {
    std::string file = random_bytes(10000, 5);
    auto parts = yenc_split(file, "multi.bin", 4000);
    // A trailer that carries the whole file's CRC beside the part's.
    char crc[32];
    std::snprintf(crc, sizeof crc, " crc32=%08x", zlib_crc(file));
    std::string last = parts[2];
    // The last CRLF of the body ends the =yend line, so the extra field lands at the end of the
    // trailer.
    last.insert(last.rfind("\r\n"), crc);
    std::vector<char> out;
    yenc_part_s part;
    std::string wire = "222 0 <x@y> body\r\n" + nntp_wire_body(last);
    // The last of three parts holds what is left: 10000 - 2 * 4000 = 2000 bytes.
    ASSERT_EQ(yenc_decode_part(wire.data(), wire.size(), out, part), 2000);
    // The header counts from 1 and the decoded offset from 0: begin=8001 becomes 8000.
    EXPECT_EQ(part.offset, 8000);
    EXPECT_EQ(part.size, 10000);
    EXPECT_EQ(part.number, 3);
    EXPECT_EQ(std::string(out.data(), 2000), file.substr(8000));
    EXPECT_TRUE(part.has_file_crc);
    EXPECT_EQ(part.file_crc, zlib_crc(file));
    // `out` and `part` are reused on purpose: the file CRC flag set by the previous article must
    // be cleared when this one has none.
    wire = "222 0 <x@y> body\r\n" + nntp_wire_body(parts[0]);
    ASSERT_EQ(yenc_decode_part(wire.data(), wire.size(), out, part), 4000);
    EXPECT_FALSE(part.has_file_crc); // only pcrc32= there
    EXPECT_EQ(part.offset, 0);

    // Lines longer than the header's line= are decoded whole: the value is only a hint.
    YencPart p;
    p.name = "long.bin";
    p.line_length = 200;
    std::string data = random_bytes(3000, 6);
    std::string body = yenc_article(data, p);
    // The data lines stay about 200 characters long while the header now claims 64, so a decoder
    // that trusted line= for its buffers or line ends would lose bytes.
    body.replace(body.find("line=200"), 8, "line=64");
    Decoded d = decode_wire(body);
    ASSERT_EQ(d.result, 3000);
    EXPECT_EQ(d.bytes, data);

    // A header name that cannot name a file leaves the name from the subject.
    d = decode_wire("=ybegin line=128 size=1 name=..\r\n+\r\n=yend size=1 crc32=a505df1b\r\n");
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.filename, "subject.bin");
}

TEST(Yenc, HeaderFields) {
    std::string name;
    int64_t size = 0, line = -1;
    int part = 0;
    ASSERT_EQ(yenc_parse_begin("=ybegin part=3 total=9 line=128 size=123456 name=a b/c d.bin", name,
                               size, part, line),
              0);
    EXPECT_EQ(part, 3);
    EXPECT_EQ(line, 128);
    EXPECT_EQ(size, 123456);
    EXPECT_EQ(name, "c d.bin"); // the rest of the line, after its last slash

    int64_t v = 77;
    // A missing key returns -1 and leaves the output alone, which lets a caller keep the value it
    // had before.
    EXPECT_EQ(yenc_get_int("size=", "=ybegin line=1", v), -1);
    EXPECT_EQ(v, 77);
    // Both ends count: 768000 - 384001 + 1 = 384000.
    EXPECT_EQ(yenc_part_size("=ypart begin=384001 end=768000"), 384000);
    // With both fields present the part's CRC wins, since it is the one that covers this article's
    // bytes. Hex digits are accepted in either case.
    EXPECT_EQ(yenc_parse_crc("=yend size=10 part=1 pcrc32=0A0b0C0d crc32=ffffffff"), 0x0A0B0C0Du);
    EXPECT_EQ(yenc_parse_crc("=yend size=10 crc32=deadBEEF"), 0xDEADBEEFu);
    EXPECT_EQ(yenc_parse_crc("=yend size=10"), 0u);
    uint32_t whole = 0;
    // "crc32=" is also the tail of "pcrc32=", so the search has to tell the two apart; the second
    // call, with pcrc32 alone, must find nothing.
    EXPECT_EQ(yenc_parse_file_crc("=yend size=10 part=1 pcrc32=0A0b0C0d crc32=ffffffff", whole), 0);
    EXPECT_EQ(whole, 0xFFFFFFFFu);
    EXPECT_EQ(yenc_parse_file_crc("=yend size=10 part=1 pcrc32=0A0b0C0d", whole), -1);
}

// Names are stored as valid UTF-8: a name that is UTF-8 stays as it is, any other is read as
// Latin-1, byte by byte, so that no byte is lost and none makes an invalid file name.
TEST(Yenc, HeaderNamesBecomeValidUtf8) {
    // Latin-1 E9 is code point U+00E9 and is stored as C3 A9. The overlong slash and the surrogate
    // have the shape of UTF-8 but are not valid, so they too are converted byte by byte; C0 AF
    // must not turn into a '/'.
    struct Case {
        const char* name;
        std::string header;
        std::string stored;
    } cases[] = {
        {"ASCII", "plain.bin", "plain.bin"},
        {"UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC.bin", "caf\xC3\xA9 \xE2\x82\xAC.bin"},
        {"four-byte UTF-8 kept", "\xF0\x9F\x8E\xAC.mkv", "\xF0\x9F\x8E\xAC.mkv"},
        {"Latin-1", "caf\xE9.bin", "caf\xC3\xA9.bin"},
        {"CP1252 quote bytes", "\x93x\x94.bin", "\xC2\x93x\xC2\x94.bin"},
        {"overlong slash", "a\xC0\xAF.bin", "a\xC3\x80\xC2\xAF.bin"},
        {"surrogate", "\xED\xA0\x80.bin", "\xC3\xAD\xC2\xA0\xC2\x80.bin"},
        {"cut short at the end", "x.bin\xC3", "x.bin\xC3\x83"},
    };
    for (const auto& c : cases) {
        // Starts with another name, so a parser that left the output untouched would be caught.
        std::string name = "before";
        int64_t size = 0, line = 0;
        int part = 0;
        ASSERT_EQ(
            yenc_parse_begin("=ybegin line=128 size=5 name=" + c.header, name, size, part, line), 0)
            << c.name;
        EXPECT_EQ(name, c.stored) << c.name;
        EXPECT_TRUE(yenc_is_utf8(name)) << c.name;
    }
}

// The block-wise decoders give what the plain loop gives, byte for byte and verdict for
// verdict: on articles dense with escapes (so that escapes fall at every place of a block, and
// on block edges), with short and long lines, and on damaged ones (escapes before line ends,
// doubled escapes, zero bytes, a line cut short).
TEST(Yenc, BlockDecodersMatchThePlainLoop) {
    struct Article {
        std::string name;
        std::string wire;
    };
    std::vector<Article> articles;
    uint32_t seed = 7;
    auto next = [&] {
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped. The fixed seed keeps the articles the same on every run.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Bytes that encode to the critical characters, mixed with ordinary ones.
    const unsigned char critical[] = {214, 224, 227, 19, 4, 246};
    for (int line : {16, 31, 64, 128, 997}) {
        for (int density : {0, 10, 50, 90}) {
            std::string data(3000 + next() % 2000, '\0');
            // `density` is the percentage of bytes drawn from the critical list. At 0 critical
            // values still turn up by chance among the random ones.
            for (auto& b : data)
                b = static_cast<char>(static_cast<int>(next() % 100) < density
                                          ? critical[next() % sizeof critical]
                                          : next() & 0xFF);
            YencPart part;
            part.name = "d.bin";
            part.line_length = line;
            articles.push_back(
                {"line " + std::to_string(line) + " density " + std::to_string(density),
                 "222 0 <id@x> body\r\n" + nntp_wire_body(yenc_article(data, part))});
        }
    }
    const size_t base = articles.size();
    // `base` is taken before the loop because damaged copies are appended to the same vector. Of
    // the 20 sound articles every third is used, seven in all, and five kinds of damage give 35
    // more.
    for (size_t i = 0; i < base; i += 3) {
        for (const char* damage : {"=\r\n", "==", std::string("\0", 1).c_str(), "=", "\r\n"}) {
            Article a = articles[i];
            // Looks for the header first, because the status line ends in CRLF too. The position
            // is within 500 bytes after the header line, which is inside the data, as each article
            // encodes at least 3000 bytes.
            size_t at = a.wire.find("\r\n", a.wire.find("=ybegin")) + 2 + next() % 500;
            a.wire.insert(at, damage[0] ? damage : std::string("\0", 1));
            a.name += std::string(" damaged with ") + (damage[0] ? damage : "NUL");
            articles.push_back(a);
        }
    }
    // Returns the verdict, the bytes, the error and the CRC together, so that one comparison
    // covers damaged articles too, where the decoders must agree on how they fail.
    auto decode = [](const std::string& wire, int which) {
        yenc_set_decoder(which);
        std::vector<char> out;
        yenc_part_s part;
        int64_t n = yenc_decode_part(wire.data(), wire.size(), out, part);
        return std::make_tuple(n, n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : "",
                               part.error, part.crc);
    };
    // The returned number is the upper bound of the loop below. Where it is lower than the SSE2
    // decoder, the loop body does not run and only the plain decoder is exercised.
    const int fastest = yenc_set_decoder(-1);
    int decoded = 0;
    for (const auto& a : articles) {
        auto reference = decode(a.wire, YENC_DECODER_PLAIN);
        decoded += std::get<0>(reference) > 0;
        for (int which = YENC_DECODER_SSE2; which <= fastest; ++which)
            EXPECT_TRUE(decode(a.wire, which) == reference) << a.name << " decoder " << which;
    }
    // Puts the automatic choice back, as the setting outlives this test.
    yenc_set_decoder(-1);
    // Without this the test would pass even if every article were refused, since equal failures
    // compare equal.
    EXPECT_GE(decoded, 20) << "most articles decode";
}

// The fast CRC (carry-less multiplication where the processor has it) gives what the byte-wise
// table loop gives, for every length around its block sizes, at every alignment, from any
// running value.
TEST(Yenc, FastCrcMatchesThePlainLoop) {
    // Long enough for the largest case: offset 15 plus length 69000 ends at 69015.
    const std::string data = random_bytes(70000, 21);
    const size_t lengths[] = {0,   1,   15,  16,  17,  63,  64,   65,   79,    80,   127,
                              128, 129, 191, 192, 255, 256, 1000, 4096, 65537, 69000};
    // Zero is a fresh start; the other two stand for a checksum continued from earlier data.
    const uint32_t starts[] = {0u, 0xFFFFFFFFu, 0x12345678u};
    for (size_t offset = 0; offset < 16; offset += 5)
        for (size_t length : lengths)
            for (uint32_t start : starts) {
                const char* p = data.data() + offset;
                EXPECT_EQ(yenc_crc32(start, p, length), yenc_crc32_plain(start, p, length))
                    << "length " << length << " offset " << offset << " from " << start;
            }
    // All zeros and all ones: patterns where a wrong fold constant still leaves the bits alone.
    for (char fill : {'\0', '\xff'}) {
        std::string same(4096 + 48, fill);
        EXPECT_EQ(yenc_crc32(0, same.data(), same.size()),
                  yenc_crc32_plain(0, same.data(), same.size()));
    }
    // The checks above only show that the two versions agree; this one ties the plain loop to
    // zlib, and through it the fast one.
    EXPECT_EQ(yenc_crc32_plain(0, data.data(), data.size()), zlib_crc(data));
}

TEST(Yenc, Crc32UpdateMatchesZlib) {
    std::string data = random_bytes(4096, 4);
    // crc32_update works on the raw register, so the caller starts it at all ones and inverts it
    // at the end, steps that zlib's function does by itself.
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data)
        crc = crc32_update(crc, c);
    EXPECT_EQ(~crc, zlib_crc(data));
}

// Parts written into their post's file at their offsets, and the checks that end a post.
class FileAssembly : public ::testing::Test {
public:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders. What an earlier run left is removed first, so that existence checks
        // start from nothing.
        dir = fs::temp_directory_path() /
              ("kestrel-file-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "complete");
        file.complete_dir = (dir / "complete").string();
        post = add_post("movie.mkv", 3);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Builds a post with all its segments pending and links it both ways with its entry and the
    // shared file. The fixture owns posts and entries through unique_ptr, so the raw pointers
    // handed out stay valid when the vectors grow.
    post_s* add_post(const std::string& subject_name, int segments) {
        auto p = std::make_unique<post_s>();
        p->filename = subject_name;
        for (int n = 0; n < segments; ++n) {
            auto s = std::make_unique<segment_s>();
            s->index = n;
            s->post = p.get();
            p->segments.push_back(std::move(s));
            p->status.emplace_back(SEGMENT_PENDING);
            p->segment_count++;
        }
        auto e = std::make_unique<nzb_file_entry_s>();
        e->file = &file;
        e->post = p.get();
        p->entry = e.get();
        entries.push_back(std::move(e));
        posts.push_back(std::move(p));
        return posts.back().get();
    }
    // Writes bytes [offset, offset + size) of `whole` as part `index` of the post.
    int put(post_s* p, int index, const std::string& whole, size_t offset, size_t size,
            const std::string& name = "movie.mkv", bool with_file_crc = true) {
        // Fills in what the decoder would have reported for this part. Both CRCs are computed from
        // `whole`, so the part is sound unless the test gives a place or name that conflicts with
        // another.
        yenc_part_s part;
        part.name = name;
        part.size = static_cast<int64_t>(whole.size());
        part.offset = static_cast<int64_t>(offset);
        part.length = static_cast<int64_t>(size);
        part.crc = zlib_crc(whole.substr(offset, size));
        part.has_file_crc = with_file_crc;
        part.file_crc = zlib_crc(whole);
        std::string reason;
        int rc = file_write_part(p, part, whole.data() + offset, reason);
        // The status is set here, after the write, because file_finish judges the post by it.
        // `index` only picks the status slot; where the bytes land depends on `offset` alone.
        p->status[index] = rc == 0 ? SEGMENT_DONE : SEGMENT_ERROR;
        last_reason = reason;
        return rc;
    }
    std::string complete(const std::string& name) {
        return read_file((dir / "complete" / name).string());
    }
    fs::path dir;
    nzb_file_s file;
    std::vector<std::unique_ptr<post_s>> posts;
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    post_s* post = nullptr;
    // Overwritten by every put(), and empty when the write gave no reason; a test that needs an
    // earlier one must copy it.
    std::string last_reason;
};

TEST_F(FileAssembly, PartsLandAtTheirOffsetsInAnyOrderAndTheFileIsRenamedWhenVerified) {
    std::string whole = random_bytes(30000, 11);
    // The last part goes first, so the file has to be written at 20000 before anything lies in
    // front of it.
    ASSERT_EQ(put(post, 2, whole, 20000, 10000), 0);
    // Until complete the file sits under a temporary name only.
    EXPECT_FALSE(fs::exists(dir / "complete" / "movie.mkv"));
    EXPECT_TRUE(fs::exists(dir / "complete" / "movie.mkv.partial"));
    ASSERT_EQ(put(post, 0, whole, 0, 10000), 0);
    ASSERT_EQ(put(post, 1, whole, 10000, 10000), 0);
    EXPECT_EQ(file_finish(post), 0);
    EXPECT_EQ(file_finish(post), 1); // a second ending does nothing
    EXPECT_EQ(complete("movie.mkv"), whole);
    EXPECT_FALSE(fs::exists(dir / "complete" / "movie.mkv.partial"));
    // The expected path is made canonical because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(file_get_complete_filename(post, &file),
              fs::canonical(dir / "complete").string() + "/movie.mkv");
}

TEST_F(FileAssembly, FailedPostsKeepTheirTemporaryNameAndNeverReplaceAGoodFile) {
    std::string whole = random_bytes(30000, 12);
    std::string other = random_bytes(30000, 13);
    struct Case {
        const char* name;
        std::function<void(FileAssembly&, post_s*)> run;
        std::string partial; // expected content of the kept file
        const char* reason;
    } cases[] = {
        {"missing middle part",
         [&](FileAssembly& f, post_s* p) {
             f.put(p, 0, whole, 0, 10000);
             // Marked as failed without writing, which leaves bytes 10000 to 19999 as a hole that
             // reads as zeros in the kept file.
             p->status[1] = SEGMENT_ERROR;
             f.put(p, 2, whole, 20000, 10000);
         },
         whole.substr(0, 10000) + std::string(10000, '\0') + whole.substr(20000),
         "1 of 3 segments missing"},
        {"whole-file CRC differs",
         [&](FileAssembly& f, post_s* p) {
             f.put(p, 0, whole, 0, 10000);
             f.put(p, 1, whole, 10000, 10000);
             // Intact on its own (its part CRC matches) but from another file.
             yenc_part_s part;
             part.name = "movie.mkv";
             part.size = 30000;
             part.offset = 20000;
             part.length = 10000;
             part.crc = zlib_crc(other.substr(20000));
             std::string reason;
             // Has to succeed: a single part cannot show that it belongs to another file, so the
             // mismatch comes to light only when the post is finished.
             ASSERT_EQ(file_write_part(p, part, other.data() + 20000, reason), 0);
             p->status[2] = SEGMENT_DONE;
         },
         whole.substr(0, 20000) + other.substr(20000), "whole-file CRC mismatch"},
        {"two parts claim the same place",
         [&](FileAssembly& f, post_s* p) {
             f.put(p, 0, whole, 0, 10000);
             // The second part claims bytes 0 to 14999, over the first one's 0 to 9999. The bytes
             // agree, so only the places conflict; nobody writes 15000 to 19999, and these stay
             // zero.
             f.put(p, 1, whole, 0, 15000);
             f.put(p, 2, whole, 20000, 10000);
         },
         whole.substr(0, 15000) + std::string(5000, '\0') + whole.substr(20000), "overlap"},
    };
    for (const auto& c : cases) {
        // Every case starts with an empty folder, the good copy in place and no claimed names, so
        // that it works on movie.mkv itself and is not affected by the case before.
        fs::remove_all(dir / "complete");
        fs::create_directories(dir / "complete");
        write_file((dir / "complete" / "movie.mkv").string(), "the good copy");
        file.claimed_names.clear();
        post_s* p = add_post("movie.mkv", 3);
        platform::LogCapture log;
        c.run(*this, p);
        EXPECT_EQ(file_finish(p), -1) << c.name;
        EXPECT_NE(p->output.failure.find(c.reason), std::string::npos)
            << c.name << ": " << p->output.failure;
        EXPECT_EQ(complete("movie.mkv"), "the good copy") << c.name;
        // Compared inside EXPECT_TRUE so that a failure does not print 30000 bytes of binary data
        // twice.
        EXPECT_TRUE(complete("movie.mkv.partial") == c.partial) << c.name;
    }
}

TEST_F(FileAssembly, SameNameInTwoPostsKeepsBothAndUnusableHeaderNamesFallBack) {
    std::string a = random_bytes(5000, 14), b = random_bytes(6000, 15);
    post_s* second = add_post("subject.bin", 1);
    post_s* third = add_post("from-subject.bin", 1);
    // SetUp made this post with three segments; it is cut to one so that a single part completes
    // it.
    posts[0]->status.resize(1);
    posts[0]->segment_count = 1;
    ASSERT_EQ(put(posts[0].get(), 0, a, 0, a.size(), "same.bin"), 0);
    ASSERT_EQ(put(second, 0, b, 0, b.size(), "same.bin"), 0);
    // No usable name in the header (the decoder leaves it empty): the subject's name is used.
    ASSERT_EQ(put(third, 0, b, 0, b.size(), ""), 0);
    for (post_s* p : {posts[0].get(), second, third})
        EXPECT_EQ(file_finish(p), 0);
    EXPECT_EQ(complete("same.bin"), a);
    EXPECT_EQ(complete("same.duplicate1.bin"), b);
    // The post takes over the name it was really stored under, so later steps look for the right
    // file.
    EXPECT_EQ(second->filename, "same.duplicate1.bin");
    EXPECT_EQ(complete("from-subject.bin"), b);
    // The mark goes before the last extension only, or at the end of a name without a dot.
    EXPECT_EQ(file_duplicate_name("README", 2), "README.duplicate2");
    EXPECT_EQ(file_duplicate_name("a.tar.gz", 1), "a.tar.duplicate1.gz");
}

TEST_F(FileAssembly, UnusableFolderFailsThePart) {
    // This folder is never created, so resolving its real path fails before anything can be
    // written.
    file.complete_dir = (dir / "absent").string();
    platform::LogCapture log;
    std::string whole = random_bytes(100, 16);
    EXPECT_EQ(put(post, 0, whole, 0, 100), -1);
    EXPECT_NE(last_reason.find("cannot be resolved"), std::string::npos) << last_reason;
    EXPECT_TRUE(log.contains("Unable to get realpath '" + file.complete_dir + "'"));
}

TEST_F(FileAssembly, FullDiskKeepsWhatWasWrittenAndSaysSo) {
    // A file size limit fails writes past it as a full disk does.
    std::string whole = random_bytes(30000, 17);
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ ends the process; with the signal ignored, the write past the limit
    // returns an error that the code can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Part one ends at 10000 and fits, part two crosses 15000, and part three starts beyond it.
    // Only the soft limit is lowered, so the old value can be set again without privileges.
    small.rlim_cur = 15000;
    setrlimit(RLIMIT_FSIZE, &small);
    platform::LogCapture log;
    int first = put(post, 0, whole, 0, 10000);
    int second = put(post, 1, whole, 10000, 10000);
    // Copied now because the third put() overwrites last_reason.
    std::string reason = last_reason;
    int third = put(post, 2, whole, 20000, 10000);
    // Limit and signal handling are restored before the first check, so that file_finish and the
    // test's own output do not run under them.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(third, -1);
    EXPECT_NE(reason.find("cannot write"), std::string::npos) << reason;
    EXPECT_EQ(file_finish(post), -1);
    EXPECT_NE(post->output.failure.find("writing failed"), std::string::npos)
        << post->output.failure;
    EXPECT_FALSE(fs::exists(dir / "complete" / "movie.mkv"));
    // Only the first part is compared, because the failed second write may have left some of its
    // bytes before the limit.
    EXPECT_EQ(complete("movie.mkv.partial").substr(0, 10000), whole.substr(0, 10000));
}
