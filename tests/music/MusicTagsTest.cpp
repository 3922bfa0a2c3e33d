// The tags the music table shows: the ID3v2 text-frame reader over hand-made tags, and a scan
// of files tagged by mutagen compared with what mutagen itself reads from them.
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "MusicSupport.h"
#include "library/MusicTags.h"
#include "platform/Text.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Writes v as four bytes, highest first. A syncsafe number carries 7 bits a byte with the top bit
// clear: 200 is 00 00 01 48 (1 × 128 + 72), and 00 00 00 C8 when plain.
std::string be32(uint32_t v, bool syncsafe) {
    std::string out(4, '\0');
    // The low bits come off v first, so the bytes are filled from the last to the first.
    for (int i = 3; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<char>(syncsafe ? v & 0x7f : v & 0xff);
        v >>= syncsafe ? 7 : 8;
    }
    return out;
}

// An ID3v2 tag of the given version and flags holding the given frames ({id, content}).
std::string tag(int major, char flags,
                const std::vector<std::pair<std::string, std::string>>& frames,
                char frameFormatFlags = 0) {
    // Each frame is its id, its size, two flag bytes and the content. The frame size is syncsafe
    // in v2.4 but plain in v2.3, hence the test on major; it counts the content with its encoding
    // byte, not the frame's own header.
    std::string body;
    for (const auto& [id, content] : frames)
        body += id + be32(static_cast<uint32_t>(content.size()), major == 4) + '\0' +
                frameFormatFlags + content;
    body += std::string(16, '\0'); // padding
    // The tag size is syncsafe in both versions and counts frames and padding, not the ten header
    // bytes before them. The s suffix makes "ID3" a std::string, so that + appends a character
    // instead of moving a pointer.
    return "ID3"s + static_cast<char>(major) + '\0' + flags +
           be32(static_cast<uint32_t>(body.size()), true) + body;
}

TEST(MusicTags, TextFramesGiveEveryValueInUtf8) {
    using Values = std::optional<std::vector<std::string>>;
    // The first content byte names the encoding: 0 Latin-1, 1 UTF-16 with a mark, 2 UTF-16BE, 3
    // UTF-8. Literals with a zero inside need the s suffix or they would end there, and some are
    // split because a hex escape would swallow a following letter such as A or B. A nullopt means
    // the reader gives no answer at all.
    struct Case {
        const char* name;
        std::string bytes;
        Values values;
    } cases[] = {
        {"v2.4 UTF-8, two artists", tag(4, 0, {{"TIT2", "\3Song"}, {"TPE1", "\3Alpha\0Beta"s}}),
         Values{{"Alpha", "Beta"}}},
        {"v2.4 UTF-8 ending in a terminator", tag(4, 0, {{"TPE1", "\3Alpha\0"s}}),
         Values{{"Alpha"}}},
        {"v2.3 UTF-16 with byte-order marks",
         tag(3, 0,
             {{"TPE1", "\1\xFF\xFE"
                       "A\0\xF1\0\0\0\xFF\xFE"
                       "B\0"s}}),
         Values{{"A\xC3\xB1", "B"}}},
        {"v2.4 UTF-16 whose second value has no mark",
         tag(4, 0, {{"TPE1", "\1\xFE\xFF\0A\0\0\0B"s}}), Values{{"A", "B"}}},
        {"v2.4 UTF-16BE", tag(4, 0, {{"TPE1", "\2\0\xD8\0B"s}}),
         Values{{"\xC3\x98"
                 "B"}}},
        {"v2.3 Latin-1", tag(3, 0, {{"TPE1", "\0M\xF6tley"s}}), Values{{"M\xC3\xB6tley"}}},
        {"v2.4 with a frame size past the tag",
         "ID3\4\0\0"s + be32(30, true) + "TPE1" + be32(200, true) + "\0\0\3Alpha"s +
             std::string(15, '\0'),
         std::nullopt},
        {"an unsynchronised tag", tag(4, '\x80', {{"TPE1", "\3Alpha"}}), std::nullopt},
        {"a compressed frame", tag(4, 0, {{"TPE1", "\3Alpha"}}, '\x08'), std::nullopt},
        {"no artist frame", tag(4, 0, {{"TIT2", "\3Song"}}), std::nullopt},
        {"no tag at all", "\xFF\xFB\x90\x00 mp3 frames"s, std::nullopt},
        {"ID3v2.2 (left to FFmpeg)", "ID3\2\0\0\0\0\0\0"s, std::nullopt},
        {"a cut header", "ID3\4"s, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(id3v2TextValues(c.bytes, "TPE1"), c.values) << c.name;
}

// What mutagen reads from each file, through the reference script.
nlohmann::json mutagenReading(const std::vector<std::string>& files) {
    // Takes the first Python that can import mutagen; exec replaces the shell, so the loop ends
    // there. With none, the shell exits with 3 and prints nothing.
    std::string command =
        "for py in python3 /usr/bin/python3; do if $py -c 'import mutagen' "
        "2>/dev/null; then exec $py '" KESTREL_SOURCE_DIR "/tests/fixtures/mutagen_tags.py'";
    for (const auto& f : files)
        command += " '" + f + "'";
    command += "; fi; done; exit 3";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    // Parsing without exceptions turns empty or broken output into a discarded value, which the
    // caller catches with is_object().
    return nlohmann::json::parse(out, nullptr, false);
}

TEST_F(MusicRun, ScannedTagsMatchWhatMutagenReads) {
    const fs::path dir = musicFixture("tags");
    if (!fs::exists(dir))
        GTEST_SKIP() << "no tag fixtures: mutagen (python3-mutagen) was missing at build time";
    // The scan and the search need only the delegate and its database, so no controller is made
    // and c stays null.
    start("mp3", false);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        fs::copy_file(e.path(), docs() + "/" + e.path().filename().string());
        // Mutagen reads the original while the scan reads the copy; the bare file name joins the
        // two results.
        files.push_back(e.path().string());
    }
    // Without a least number an empty folder would pass with nothing compared.
    ASSERT_GE(files.size(), 6u);
    const nlohmann::json reference = mutagenReading(files);
    ASSERT_TRUE(reference.is_object()) << "mutagen could not be asked";

    delegate().refreshMp3s();
    std::map<std::string, std::map<std::string, std::string>> scanned;
    // An entry is either plain text, such as a "Back" row, or a map of a track's columns; only the
    // maps are kept.
    for (const auto& entry : delegate().readMp3sForSearch("track", "%"))
        if (!std::holds_alternative<std::string>(entry)) {
            const auto& row = std::get<1>(entry);
            scanned[fs::path(row.at("filename")).filename().string()] = row;
        }
    for (const auto& [name, tags] : reference.items()) {
        SCOPED_TRACE(name);
        // Checked before the lookup, because operator[] would insert an empty row for a missing
        // name and at() would then throw.
        ASSERT_TRUE(scanned.count(name)) << "not in the table";
        const auto& row = scanned[name];
        for (const char* key : {"artist", "album", "title"}) {
            EXPECT_EQ(row.at(key), tags[key].get<std::string>()) << key;
            EXPECT_TRUE(platform::text::isValidUtf8(row.at(key))) << key;
        }
        // The table keeps the track as a number.
        EXPECT_EQ(std::stoi(row.at("track")), std::stoi(tags["track"].get<std::string>()));
    }
}

} // namespace
} // namespace kestrel::test
