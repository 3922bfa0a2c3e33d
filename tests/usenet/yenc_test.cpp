#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <zlib.h>

#include "platform/Log.h"
#include "usenet/file.h"
#include "usenet/parse_nzb.h"
#include "usenet/yenc.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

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
    std::string wire = "222 0 <id@x> body\r\n" + nntp_wire_body(body);
    std::unique_ptr<char[]> out;
    Decoded d{0, {}, std::move(filename), size, number};
    d.result = yenc_decode(wire.data(), wire.size(), out, d.filename, d.size, d.number);
    if (d.result > 0)
        d.bytes.assign(out.get(), static_cast<size_t>(d.result));
    return d;
}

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
    std::string data;
    for (int i = 0; i < 40; ++i)
        data += critical + "ab";
    YencPart p;
    p.name = "edges.bin";
    p.line_length = 8;
    std::string body = yenc_article(data, p);
    ASSERT_NE(nntp_wire_body(body).find("\r\n.."), std::string::npos)
        << "fixture must contain a dot-stuffed line";
    Decoded d = decode_wire(body);
    ASSERT_EQ(d.result, static_cast<int64_t>(data.size()));
    EXPECT_EQ(d.bytes, data);
}

TEST(Yenc, SingleCharacterDecodings) {
    struct Case {
        std::string encoded;
        unsigned char byte;
    } cases[] = {{"=@", 0xD6}, {"=}", 0x13}, {"*", 0x00}, {"+", 0x01}, {")", 0xFF}};
    for (const auto& c : cases) {
        std::string expected(1, static_cast<char>(c.byte));
        char trailer[64];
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
    flipped[body.find('\n') + 10] ^= 0x01; // one data character changed

    std::string bad_crc = body;
    bad_crc.replace(bad_crc.find("crc32=") + 6, 8, "00000001");

    std::string longer = body;
    longer.replace(longer.find("size=3000"), 9, "size=2999");

    std::string shorter = body;
    shorter.replace(shorter.find("size=3000"), 9, "size=3001");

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
        {"dot-dot name", "=ybegin line=128 size=1 name=..\r\n+\r\n=yend size=1 crc32=a505df1b\r\n"},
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
    EXPECT_EQ(yenc_get_int("size=", "=ybegin line=1", v), -1);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(yenc_part_size("=ypart begin=384001 end=768000"), 384000);
    EXPECT_EQ(yenc_parse_crc("=yend size=10 part=1 pcrc32=0A0b0C0d crc32=ffffffff"), 0x0A0B0C0Du);
    EXPECT_EQ(yenc_parse_crc("=yend size=10 crc32=deadBEEF"), 0xDEADBEEFu);
    EXPECT_EQ(yenc_parse_crc("=yend size=10"), 0u);
}

TEST(Yenc, Crc32UpdateMatchesZlib) {
    std::string data = random_bytes(4096, 4);
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data)
        crc = crc32_update(crc, c);
    EXPECT_EQ(~crc, zlib_crc(data));
}

class FileAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kestrel-file-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "chunks");
        fs::create_directories(dir / "complete");
        file.chunk_dir = (dir / "chunks").string();
        file.complete_dir = (dir / "complete").string();
        file.posts = std::make_unique<post_s>();
        post = file.posts.get();
        post->filename = "movie.mkv";
        for (int n : {1, 2, 3}) {
            auto s = std::make_unique<segment_s>();
            s->number = n;
            s->index = n - 1;
            s->post = post;
            post->segments.push_back(std::move(s));
            post->status.emplace_back(SEGMENT_PENDING);
        }
    }
    void TearDown() override { fs::remove_all(dir); }
    void store(segment_s* s, const std::string& bytes) {
        s->decoded.reset(new char[bytes.size() + 1]);
        std::memcpy(s->decoded.get(), bytes.data(), bytes.size());
        s->decoded_len = bytes.size();
        ASSERT_EQ(file_save_chunk(s, &file), 0);
        post->status[s->index] = SEGMENT_DONE;
    }
    fs::path dir;
    nzb_file_s file;
    post_s* post = nullptr;
};

TEST_F(FileAssembly, ChunkNamesHaveAtLeastThreeDigits) {
    segment_s* s = post->segments[0].get();
    for (auto [number, suffix] : {std::pair{7, "007"}, {1234, "1234"}, {0, "000"}}) {
        s->number = number;
        EXPECT_EQ(file_get_chunk_filename(s, &file),
                  file.chunk_dir + "/movie.mkv.segment." + suffix);
    }
    EXPECT_EQ(file_get_complete_filename(post, &file),
              fs::canonical(dir / "complete").string() + "/movie.mkv");
}

TEST_F(FileAssembly, MissingPartIsLeftOut) {
    store(post->segments[0].get(), "first-");
    post->status[1] = SEGMENT_ERROR;
    store(post->segments[2].get(), "third");
    platform::LogCapture log;
    ASSERT_EQ(file_combine(post, &file), 0);
    EXPECT_EQ(read_file((dir / "complete" / "movie.mkv").string()), "first-third");
    EXPECT_EQ(log.count("Segment status = ERROR skipping"), 1u);
    EXPECT_TRUE(fs::exists(dir / "chunks" / "movie.mkv.segment.001")); // chunks stay
}

TEST_F(FileAssembly, AbsentChunkStopsAssemblyAfterTheChunksCopied) {
    store(post->segments[0].get(), "first-");
    post->status[1] = SEGMENT_DONE; // marked done, but its chunk was never written
    store(post->segments[2].get(), "third");
    platform::LogCapture log;
    EXPECT_EQ(file_combine(post, &file), -1);
    EXPECT_EQ(read_file((dir / "complete" / "movie.mkv").string()), "first-");
    EXPECT_TRUE(
        log.contains("::: " + fs::canonical(dir / "chunks").string() + "/movie.mkv.segment.002"));
    EXPECT_TRUE(log.contains("Unable to open chunk"));
}

TEST_F(FileAssembly, UnusableFoldersAndNamesFail) {
    segment_s* s = post->segments[0].get();
    s->decoded.reset(new char[1]{'x'});
    s->decoded_len = 1;
    {
        platform::LogCapture log;
        file.chunk_dir = (dir / "absent").string();
        EXPECT_EQ(file_save_chunk(s, &file), -1);
        EXPECT_TRUE(log.contains("Error while saving file"));
        EXPECT_TRUE(log.contains("To " + file.chunk_dir + "/movie.mkv.segment.001"));
    }
    {
        platform::LogCapture log;
        file.complete_dir = (dir / "absent").string();
        EXPECT_EQ(file_combine(post, &file), -1);
        EXPECT_TRUE(log.contains("Unable to get realpath '" + file.complete_dir + "'"));
    }
    post->filename = "..";
    file.chunk_dir = (dir / "chunks").string();
    EXPECT_EQ(file_get_chunk_filename(s, &file), "");
    EXPECT_EQ(file_save_chunk(s, &file), -1);
    EXPECT_TRUE(fs::is_empty(dir / "chunks"));
}
