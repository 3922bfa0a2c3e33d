/*
 * Checks JsonUserDefaults as a store that lives in one JSON file. Values set on an instance stay
 * in memory until synchronize writes them, and a second instance on the same path plays the part
 * of a restarted program. Around that path the tests try typed reads, a writer killed in mid-save,
 * a damaged file and strings that are not UTF-8. Each test works in a directory of its own, so
 * none sees another's file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;
using platform::JsonUserDefaults;

namespace {

// The process id keeps test programs running side by side apart. Whatever an earlier process with
// the same id left behind is removed first.
std::string freshDir(const std::string& name) {
    std::string dir = ::testing::TempDir() + "/defaults-" + name + "-" + std::to_string(::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty string, which the JSON parses below then report as
// discarded.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(UserDefaults, TypedValuesSurviveARestart) {
    // The Preferences folder does not exist yet, so the synchronize below also has to create it.
    std::string path = freshDir("restart") + "/Preferences/app.json";
    {
        JsonUserDefaults d(path);
        d.setString("url", "http://example.com/a b");
        d.setInteger("/Documents/movie.mkv", 754);
        d.setDouble("volume", 0.25);
        d.setBool("RUNNING", true);
        d.setDictionary("proxy", {{"host", "h"}, {"port", 8080}});
        d.setData("token", {0, 1, 2, 255});
        d.setString("unsynced", "x");
        ASSERT_TRUE(d.synchronize());
        // Set after the last synchronize: destroying the instance must not save it.
        d.setString("later", "never written");
    }
    JsonUserDefaults d(path);
    EXPECT_EQ(d.stringForKey("url"), "http://example.com/a b");
    EXPECT_EQ(d.integerForKey("/Documents/movie.mkv"), 754);
    EXPECT_DOUBLE_EQ(d.doubleForKey("volume"), 0.25);
    EXPECT_TRUE(d.boolForKey("RUNNING"));
    EXPECT_EQ((*d.dictionaryForKey("proxy"))["port"], 8080);
    EXPECT_EQ(d.dataForKey("token"), (platform::UserDefaults::Data{0, 1, 2, 255}));
    EXPECT_FALSE(d.hasKey("later"));
    // Types stay apart where the platform keeps them apart, and convert where it converts.
    EXPECT_FALSE(d.stringForKey("volume"));
    EXPECT_FALSE(d.dictionaryForKey("token")); // data is not a dictionary
    EXPECT_FALSE(d.dataForKey("proxy"));
    // An absent key also reads as 0, so callers that must tell the two apart need hasKey.
    EXPECT_EQ(d.integerForKey("volume"), 0);
    EXPECT_DOUBLE_EQ(d.doubleForKey("/Documents/movie.mkv"), 754.0);
    EXPECT_EQ(d.integerForKey("absent"), 0);
    EXPECT_FALSE(d.boolForKey("absent"));
    d.removeObjectForKey("RUNNING");
    // A removal shows at once in memory, with no synchronize in between.
    EXPECT_FALSE(d.hasKey("RUNNING"));
}

TEST(UserDefaults, AWriteKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    std::string dir = freshDir("killed");
    std::string path = dir + "/app.json";
    // A payload of 64 KiB makes each save long enough for a kill to have a chance of landing
    // inside it.
    std::string big(64 * 1024, 'v');
    {
        JsonUserDefaults d(path);
        // Leaves a complete file before the first child starts, so there is something to parse
        // even if a child dies before its first save.
        d.setString("generation", "0");
        ASSERT_TRUE(d.synchronize());
    }
    for (int round = 0; round < 25; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            JsonUserDefaults d(path);
            // The loop has no exit: the child ends only by SIGKILL and so never returns into the
            // test runner it was forked from.
            for (int i = 1;; ++i) {
                d.setString("generation", std::to_string(i));
                d.setString("payload", big + std::to_string(i));
                d.synchronize();
            }
        }
        // The delay grows from 1 ms in round 0 to 37 ms in round 24, so the kill lands at
        // different points of the child's work.
        usleep(static_cast<useconds_t>(1000 + round * 1500));
        kill(child, SIGKILL);
        // Waits until the child is really gone. Reading earlier could race with its last write,
        // and the child would stay behind as a zombie.
        waitpid(child, nullptr, 0);
        // The last argument turns exceptions off, so a torn file gives a discarded value for the
        // check below.
        auto parsed = nlohmann::json::parse(readFile(path), nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "torn file after round " << round;
        ASSERT_TRUE(parsed.contains("generation"));
        // The payload is missing until some child has finished a save. Once there, it must end in
        // the number of its own generation: "7" goes with the v's followed by "7". A mismatch
        // would mean a file mixed from two saves.
        if (parsed.contains("payload")) {
            EXPECT_EQ(parsed["payload"].get<std::string>(),
                      big + parsed["generation"].get<std::string>());
        }
    }
}

TEST(UserDefaults, ACorruptFileIsSetAsideWithALogLineAndTheStoreStartsEmpty) {
    std::string dir = freshDir("corrupt");
    std::string path = dir + "/app.json";
    // Three kinds of damage: JSON cut short, valid JSON whose top level is not an object, and
    // bytes that are no JSON.
    for (std::string bad :
         {std::string("{\"RUNNING\": tr"), std::string("[1,2]"), std::string("\x00\x01", 2)}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(path) << bad;
        // The capture must exist before the store, which reads the file and logs the damage while
        // it is constructed.
        platform::LogCapture log;
        JsonUserDefaults d(path);
        EXPECT_TRUE(d.keys().empty());
        EXPECT_TRUE(log.contains("is corrupt"));
        EXPECT_FALSE(fs::exists(path));
        int aside = 0;
        for (auto& e : fs::directory_iterator(dir)) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (e.path().filename().string().rfind("app.json.corrupt-", 0) == 0) {
                ++aside;
                EXPECT_EQ(readFile(e.path()), bad); // kept as it was, for whoever wants it
            }
        }
        EXPECT_EQ(aside, 1);
        d.setBool("RUNNING", true);
        EXPECT_TRUE(d.synchronize());
        EXPECT_TRUE(JsonUserDefaults(path).boolForKey("RUNNING"));
    }
}

// Keys and values are byte strings: a Latin-1 file name as a resume key, an address with a
// stray byte, a logo typed in another encoding. Each is written, survives a restart and
// reads back byte for byte; text that merely looks like the escaped form stays as it was.
TEST(UserDefaults, ByteStringsThatAreNotUtf8AreStoredAndReadBackUnchanged) {
    // The JSON library's dump throws by default on text that is not UTF-8, so such strings need
    // another form in the file. Strings with a NUL inside are given their length, or they would
    // end there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Documents/Caf\xe9.avi", "resume"},
        {"url", "http://x.example/\xff.mp4"},
        {"customLogo", "Gr\xfc\xdf Gott"},
        {"truncated", "ok \xe2\x82"},                // a sequence cut short
        {"overlong", "\xc0\xaf"},                    // an overlong slash
        {"surrogate", "\xed\xa0\x80"},               // UTF-16 half encoded as UTF-8
        {"$bytes:looks escaped", "$bytes:%E9 100%"}, // the escaped form, typed by hand
        {"caf\xc3\xa9 (UTF-8)", "na\xc3\xafve \xf0\x9f\x8e\xac"},
        {std::string("nul\0inside", 10), std::string("a\0b", 3)},
    };
    std::string path = freshDir("bytes") + "/app.json";
    {
        JsonUserDefaults d(path);
        for (const auto& [key, value] : cases)
            d.setString(key, value);
        d.setInteger("/Documents/Caf\xe9.avi", 42); // the resume position replaces the text
        // Stray bytes sit in a nested key, a nested value and an array element, so the conversion
        // has to reach every level. The inner list of two plain strings becomes an array, the
        // outer list of pairs an object.
        d.setDictionary("nested", {{"k\xe9y", "v\xe0lue"}, {"list", {"\xff", "plain"}}});
        ASSERT_TRUE(d.synchronize());
    }
    // The file is JSON any reader accepts, and the user's alone to read.
    auto parsed = nlohmann::json::parse(readFile(path), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << readFile(path);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    JsonUserDefaults d(path);
    for (const auto& [key, value] : cases) {
        if (key == "/Documents/Caf\xe9.avi")
            continue;
        ASSERT_TRUE(d.hasKey(key)) << key;
        EXPECT_EQ(d.stringForKey(key), value) << key;
    }
    EXPECT_EQ(d.integerForKey("/Documents/Caf\xe9.avi"), 42);
    auto nested = d.dictionaryForKey("nested");
    ASSERT_TRUE(nested);
    EXPECT_EQ((*nested)["k\xe9y"], "v\xe0lue");
    EXPECT_EQ((*nested)["list"][0], "\xff");
    // The extra one is "nested". Setting the resume key again as an integer replaced its entry and
    // added none.
    EXPECT_EQ(d.keys().size(), cases.size() + 1);
}
