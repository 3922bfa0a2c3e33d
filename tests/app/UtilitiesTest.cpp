/*
 * Google Test cases for the application's helpers: digests, file name cleaning, colour parsing,
 * folder sizes, companion addresses and answers, configuration, screenshots, storage folders and
 * the web root archive. Tests that write files share the UtilitiesFiles fixture, which makes a
 * temporary directory before the test and deletes it afterwards, so real files pass through the
 * helpers and the results are read back. Expected subtitle hashes are rebuilt from the same bytes
 * with md5Of. Where a log line is checked, a LogCapture is created before the call that should
 * write it. Tests that need a running application build an AppRun on the fixture's directory and
 * name its edition.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "AppTestSupport.h"
#include "core/Companion.h"
#include "core/Config.h"
#include "core/Screenshot.h"
#include "core/Utilities.h"
#include "core/WebRoot.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/Png.h"
#include "platform/ui/Controls.h"

#include <minizip/zip.h>
#include <sys/stat.h>

using kestrel::Utilities;
namespace fs = std::filesystem;
namespace ui = platform::ui;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on. An existing file is truncated, and binary mode keeps line ends and zero bytes as
// given. The parent directory must already exist, since a stream creates files but not
// directories.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Makes n repeatable bytes: byte 0 is 7, byte 1 is 38, byte 2 is 69. As 31 is odd, the sequence
// runs through 256 different values before it repeats, so two long slices are equal only when
// their offsets differ by a multiple of 256. The hash test relies on this to tell a head block
// from a tail block.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

// Passes the length along with the pointer, so zero bytes inside the string are hashed too.
std::string md5Of(const std::string& bytes) {
    return Utilities::md5data({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

} // namespace

TEST(Utilities, Md5MatchesKnownDigests) {
    EXPECT_EQ(Utilities::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Utilities::md5("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
    // The text digest stops at the first zero byte; the data digest does not.
    using namespace std::string_literals;
    // The s suffix builds a seven-character string with the zero inside. A plain literal converted
    // to std::string would end after "abc", and neither check would then test anything.
    EXPECT_EQ(Utilities::md5("abc\0def"s), Utilities::md5("abc"));
    EXPECT_NE(md5Of("abc\0def"s), Utilities::md5("abc"));
}

TEST(Utilities, SanitizeRemovesExactlyTheElevenCharacters) {
    EXPECT_EQ(Utilities::_sanitizeFileNameString("a&+/"), "a");
    // The input holds the eleven characters once each, so an empty result shows that none is
    // missing from the set.
    EXPECT_EQ(Utilities::_sanitizeFileNameString("/\\?%*|\"<>+&"), "");
    EXPECT_EQ(Utilities::_sanitizeFileNameString("My Movie (2010).v2:x'y#.mkv"),
              "My Movie (2010).v2:x'y#.mkv");
    // Characters are dropped, not replaced: losing "&" leaves its two neighbouring spaces side by
    // side.
    EXPECT_EQ(Utilities::_sanitizeFileNameString("Tom & Jerry: 50% <best>?.avi"),
              "Tom  Jerry: 50 best.avi");
}

// Surrounding white space and a 0x or 0X prefix are removed first, and exactly six hex digits must
// then remain. Four digits, seven digits, a leading "#" and empty text fail that test and give mid
// grey instead of an error.
TEST(Utilities, ColorFromHexText) {
    struct Case {
        const char* text;
        bool grey;
    } cases[] = {
        {"7CC110", false}, {"7cc110", false}, {"0x7cc110", false}, {"  0X7CC110\n", false},
        {"7CC1", true},    {"#7CC110", true}, {"7CC1100", true},   {"", true},
    };
    for (const auto& c : cases) {
        auto color = Utilities::colorWithHexString(c.text);
        if (c.grey) {
            EXPECT_EQ(color, ui::Color::rgb(0.5f, 0.5f, 0.5f)) << c.text;
        } else {
            // 0x7C is 124, 0xC1 is 193 and 0x10 is 16, each divided by 255. The text has no alpha
            // part, so the colour is opaque.
            EXPECT_FLOAT_EQ(color.red, 124 / 255.0f) << c.text;
            EXPECT_FLOAT_EQ(color.green, 193 / 255.0f) << c.text;
            EXPECT_FLOAT_EQ(color.blue, 16 / 255.0f) << c.text;
            EXPECT_FLOAT_EQ(color.alpha, 1.0f) << c.text;
        }
    }
}

class UtilitiesFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = kestrel::test::makeTempDir("util"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

// The hash is the MD5 of the first 65536 bytes followed by the last 65536 bytes. For the big file
// of 196731 bytes the tail starts at offset 131195, which is not a multiple of 256, so patterned()
// gives it other bytes than the head and a wrong offset shows up.
TEST_F(UtilitiesFiles, SubtitleHashReadsHeadAndTailBlocks) {
    const size_t block = 65536;
    // At least two blocks: the head and the tail, not the middle.
    std::string big = patterned(3 * block + 123);
    writeFile(dir + "/big", big);
    EXPECT_EQ(Utilities::getSubtitleHash(dir + "/big"),
              md5Of(big.substr(0, block) + big.substr(big.size() - block)));

    // Exactly one block: the content twice.
    std::string one = patterned(block);
    writeFile(dir + "/one", one);
    EXPECT_EQ(Utilities::getSubtitleHash(dir + "/one"), md5Of(one + one));

    // Between one and two blocks: the blocks overlap and are both hashed in full.
    std::string mid = patterned(block + 1000);
    writeFile(dir + "/mid", mid);
    // The file has 66536 bytes, so the tail starts at 1000 and the 64536 bytes from there to the
    // end of the head are hashed twice.
    EXPECT_EQ(Utilities::getSubtitleHash(dir + "/mid"),
              md5Of(mid.substr(0, block) + mid.substr(1000, block)));

    // Shorter than a block: zero-filled, deterministic.
    std::string small = "tiny subtitle source";
    writeFile(dir + "/small", small);
    // The source text is 20 bytes long, so 65516 zeros fill the block. Leftover bytes in the
    // reading buffer would change the digest from run to run.
    std::string padded = small + std::string(block - small.size(), '\0');
    EXPECT_EQ(Utilities::getSubtitleHash(dir + "/small"), md5Of(padded + padded));

    // A file that cannot be read gives an empty string, which no real digest can be.
    EXPECT_EQ(Utilities::getSubtitleHash(dir + "/missing"), "");
}

TEST_F(UtilitiesFiles, FolderSizeCountsEveryItemBelow) {
    fs::create_directories(dir + "/a/b");
    writeFile(dir + "/one", std::string(1000, 'x'));
    writeFile(dir + "/a/b/two", std::string(2345, 'y'));
    // Subdirectories count with their own size, which depends on the file system, so it is
    // measured here instead of written as a number. The starting folder's own size is not part of
    // the sum.
    struct stat a {
    }, b{};
    ::lstat((dir + "/a").c_str(), &a);
    ::lstat((dir + "/a/b").c_str(), &b);
    platform::LogCapture log;
    EXPECT_EQ(Utilities::folderSize(dir), 1000u + 2345u + a.st_size + b.st_size);
    EXPECT_TRUE(log.contains("filesize=="));
    EXPECT_EQ(Utilities::folderSize(dir + "/missing"), 0u);
}

TEST(Utilities, CountCoresIsPositive) {
    EXPECT_GE(Utilities::countCores(), 1);
}

TEST(Companion, OwnAddressInBothHostForms) {
    // isOwnAddress takes nothing but the address, so the host it compares with must be in the
    // shared Config before the first call.
    kestrel::Config::setShared(kestrel::test::testConfig());
    using kestrel::companion::isOwnAddress;
    EXPECT_TRUE(isOwnAddress("http://kestrel.example/history"));
    EXPECT_TRUE(isOwnAddress("http://www.kestrel.example/Kestrel2"));
    // The scheme has to match as well, and in the next check the own address inside another site's
    // query does not count.
    EXPECT_FALSE(isOwnAddress("https://kestrel.example/history"));
    EXPECT_FALSE(isOwnAddress("http://example.com/?u=http://kestrel.example/"));
    // fill puts the values in by position and leaves the space as it is; escaping is a separate
    // step. percentEscape works on UTF-8 bytes, which is why one "ü" becomes %C3%BC.
    EXPECT_EQ(kestrel::companion::fill(kestrel::companion::kMetadata, {"a b.mkv", "movie"}),
              "videos/metadata.php?f=a b.mkv&t=movie");
    EXPECT_EQ(kestrel::companion::percentEscape("it's 50%/ü"), "it%27s%2050%25%2F%C3%BC");
}

// The address is taken from the third line, with or without its label and with either kind of line
// end. An empty string means the service answered and found nothing, while nullopt means the
// answer was too short to tell, so callers must keep the two apart.
TEST(Companion, AnswersAreReadAsTheServiceWritesThem) {
    using kestrel::companion::mediaAddressInCheckAnswer;
    struct Case {
        std::string answer;
        std::optional<std::string> media;
    } cases[] = {
        {"Status: found\nPage: p\nContent-Location: http://m/a.mp4\nFound-In: video\n",
         "http://m/a.mp4"},
        {"Status: none\nPage: p\nContent-Location: \nFound-In: \n", ""},
        {"a\r\nb\r\nContent-Location: http://m/b.mp4\r\nc\r\n", "http://m/b.mp4"},
        {"a\nb\nhttp://m/unlabelled.mp4\nc", "http://m/unlabelled.mp4"},
        {"a\nb\nContent-Location: http://m/c.mp4", std::nullopt}, // three lines say nothing
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mediaAddressInCheckAnswer(c.answer), c.media) << c.answer;
    EXPECT_TRUE(kestrel::companion::kindleAnswerFailed("ERROR: could not fetch the page"));
    EXPECT_FALSE(kestrel::companion::kindleAnswerFailed("OK sent"));
    // The word has to stand at the very start; one leading space is enough for the answer not to
    // count as a failure.
    EXPECT_FALSE(kestrel::companion::kindleAnswerFailed(" ERROR"));
}

TEST(Config, MissingOrMistypedValuesAreRefused) {
    platform::LogCapture log;
    EXPECT_FALSE(kestrel::Config::parse("not json", "t"));
    EXPECT_FALSE(kestrel::Config::parse(R"({"identifierPrefix": 5})", "t"));
    EXPECT_TRUE(log.contains("\"identifierPrefix\" must be a string"));
    auto c = kestrel::Config::load(std::string(KESTREL_SOURCE_DIR) + "/resources/config.json");
    // The checks below dereference c, so a failed load has to end the test here.
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->identifierPrefix.empty());
    for (const auto& [edition, key] : c->cloudStorageKeys) {
        EXPECT_EQ(key.key.size(), 15u) << edition;
        EXPECT_EQ(key.secret.size(), 15u) << edition;
    }
}

TEST(Config, BundleCarriesTheDigestOfThePageScript) {
    // What the companion serves from the checkout is what the built application accepts.
    auto bundled =
        kestrel::Config::load(std::string(KESTREL_BINARY_DIR) + "/resources/config.json");
    ASSERT_TRUE(bundled);
    std::string script = std::string(KESTREL_SOURCE_DIR) + "/resources/scripts/javascript2.txt";
    // The single quotes keep a checkout path with spaces together as one shell argument.
    FILE* p = popen(("sha256sum '" + script + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // sha256sum prints 64 hex digits, then spaces and the file name, so only the first 64
    // characters are compared. Editing the script without renewing the built configuration makes
    // this fail.
    EXPECT_EQ(bundled->pageScriptDigest, std::string(line).substr(0, 64));
    // The setting is optional; when present it must be text.
    EXPECT_TRUE(kestrel::Config::parse(R"({"identifierPrefix":"a","companionBaseAddress":"b",)"
                                       R"("companionStreamingAddress":"c",)"
                                       R"("companionSecureHost":"d"})",
                                       "t"));
    EXPECT_FALSE(kestrel::Config::parse(R"({"identifierPrefix":"a","companionBaseAddress":"b",)"
                                        R"("companionStreamingAddress":"c",)"
                                        R"("companionSecureHost":"d","pageScriptDigest":1})",
                                        "t"));
}

// A name has seven characters: a digit at index 5 and letters elsewhere. The counter replaces a
// random source and runs on across the 500 names, so the outcome is the same in each run.
TEST(Screenshot, NamesUseOnlyTheirAlphabets) {
    unsigned counter = 0;
    std::set<char> letters, digits;
    for (int i = 0; i < 500; ++i) {
        std::string name = kestrel::screenshotName([&] { return counter++ * 7919u; });
        ASSERT_EQ(name.size(), 7u);
        for (int k = 0; k < 7; ++k)
            (k == 5 ? digits : letters).insert(name[k]);
    }
    // The set is sorted, so its ends are the smallest and largest characters seen. "A" to "Y"
    // spans exactly 25 codes, so a size of 25 leaves no gap and no stray character; "0" to "8"
    // with size 9 works the same way. "Z" and "9" do not occur.
    EXPECT_EQ(*letters.begin(), 'A');
    EXPECT_EQ(*letters.rbegin(), 'Y');
    EXPECT_EQ(letters.size(), 25u);
    EXPECT_EQ(*digits.begin(), '0');
    EXPECT_EQ(*digits.rbegin(), '8');
    EXPECT_EQ(digits.size(), 9u);
}

TEST_F(UtilitiesFiles, ScreenshotIsAHalfSizePngOfTheViewsColours) {
    kestrel::test::AppRun run(dir, "kestrel");
    ui::View page(ui::Rect(0, 0, 200, 100));
    page.setBackgroundColor(ui::Color::rgb(1, 0, 0));
    auto band = std::make_shared<ui::View>(ui::Rect(100, 0, 100, 100));
    band->setBackgroundColor(ui::Color::rgb(0, 0, 1));
    page.addSubview(band);
    // This band lies over the red area where the test later reads a pixel, so drawing it by
    // mistake would turn that pixel green.
    auto hiddenBand = std::make_shared<ui::View>(ui::Rect(0, 0, 50, 100));
    hiddenBand->setBackgroundColor(ui::Color::rgb(0, 1, 0));
    hiddenBand->setHidden(true);
    page.addSubview(hiddenBand);

    platform::LogCapture log;
    std::string path = run.delegate.screenshot(page);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(run.privateDocs()));
    EXPECT_EQ(fs::path(path).extension(), ".png");
    EXPECT_TRUE(log.contains("Rand: " + fs::path(path).stem().string()));

    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto img = platform::png::decode(bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 100);
    EXPECT_EQ(img->height, 50);
    // Pixels are stored row by row with four bytes each, red first: (10, 10) in the 100 wide image
    // starts at byte 4040. At half size, x = 10 stands for 20 in the view and x = 90 for 180,
    // inside the blue band that starts at 100.
    auto px = [&](int x, int y) { return &img->rgba[(y * img->width + x) * 4]; };
    EXPECT_EQ(px(10, 10)[0], 255); // red half, the hidden green band not drawn
    EXPECT_EQ(px(10, 10)[1], 0);
    EXPECT_EQ(px(90, 10)[2], 255); // blue half
    EXPECT_EQ(px(90, 10)[0], 0);
}

TEST_F(UtilitiesFiles, PrivateDocumentsDirectoryIsCreatedOrRefused) {
    kestrel::test::AppRun run(dir, "marlin");
    // The directory is removed first so that the call has to create it again.
    fs::remove_all(run.privateDocs());
    auto made = run.delegate.applicationHiddenDocumentsDirectory();
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(*made));

    fs::remove_all(*made);
    // A plain file now occupies the directory's path; the call must report this through the error
    // object and return nothing.
    writeFile(*made, "in the way");
    kestrel::StorageError error;
    EXPECT_FALSE(run.delegate.applicationHiddenDocumentsDirectory(&error));
    EXPECT_EQ(error.name, ".data exists, and is a file");
    EXPECT_EQ(error.reason, "Path: " + *made);
}

TEST_F(UtilitiesFiles, BackupExclusionNeedsAUsablePath) {
    kestrel::test::AppRun run(dir, "marlin");
    std::string file = dir + "/with space.mp4";
    writeFile(file, "x");
    EXPECT_TRUE(
        run.delegate.addSkipBackupAttributeToItemAtURL("file://" + dir + "/with%20space.mp4"));
    EXPECT_TRUE(platform::isExcludedFromBackup(file));
    EXPECT_FALSE(run.delegate.addSkipBackupAttributeToItemAtURL("http://example.com/x"));
    EXPECT_FALSE(run.delegate.addSkipBackupAttributeToItemAtURL(""));
    EXPECT_FALSE(run.delegate.addSkipBackupAttributeToItemAtURL(dir + "/missing"));
}

TEST_F(UtilitiesFiles, WebRootArchiveRoundTripsAndStaysInsideTheRoot) {
    fs::create_directories(dir + "/src/js");
    writeFile(dir + "/src/index.html", "<html>");
    writeFile(dir + "/src/js/app.js", "var a;");
    // The file is dated two days back so that extraction can be seen to restore the archived time;
    // a file stamped on extraction would have an age near zero. Checking for more than 47 hours
    // leaves an hour of slack.
    fs::last_write_time(dir + "/src/index.html",
                        fs::last_write_time(dir + "/src/index.html") - std::chrono::hours(48));
    ASSERT_TRUE(kestrel::zipFolder(dir + "/src", dir + "/pages.zip"));
    fs::create_directories(dir + "/root");
    // The old content is longer than "<html>", so overwriting without truncating would leave its
    // tail behind.
    writeFile(dir + "/root/index.html", "old content that is longer");
    // The result counts files, not the js directory; -1 is kept for an archive that cannot be
    // opened.
    EXPECT_EQ(kestrel::extractWebRoot(dir + "/pages.zip", dir + "/root"), 2);
    std::ifstream in(dir + "/root/index.html");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "<html>");
    EXPECT_TRUE(fs::exists(dir + "/root/js/app.js"));
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(dir + "/root/index.html");
    EXPECT_GT(age, std::chrono::hours(47));

    EXPECT_EQ(kestrel::extractWebRoot(dir + "/missing.zip", dir + "/root"), -1);
}

TEST_F(UtilitiesFiles, WebRootSkipsEntriesThatLeaveTheRootAndMendsBackslashes) {
    std::string archive = dir + "/hostile.zip";
    zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    // The entries are written by hand because zipFolder would not produce such names.
    // "ok/../../up.txt" steps into ok, back to the root and then out of it, so looking at the
    // start of a name is not enough. Only the css entry stays inside, once its backslash is read
    // as a separator.
    for (const char* name : {"../escape.txt", "/abs.txt", "css\\site.css", "ok/../../up.txt"}) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        zipWriteInFileInZip(zip, "x", 1);
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    fs::create_directories(dir + "/root");
    platform::LogCapture log;
    EXPECT_EQ(kestrel::extractWebRoot(archive, dir + "/root"), 1);
    EXPECT_TRUE(fs::exists(dir + "/root/css/site.css"));
    EXPECT_FALSE(fs::exists(dir + "/escape.txt"));
    EXPECT_FALSE(fs::exists(dir + "/up.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    // Each of the three refused entries logs one line, and extraction goes on past them to the
    // entry that is kept.
    EXPECT_EQ(log.count("would land outside the web root"), 3u);
}
