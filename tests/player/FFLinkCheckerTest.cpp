/*
 * Probes small media files with FFLinkChecker and compares its answers with a table. The probe
 * fixture installs an application whose identifier ends in an edition name; gate() then derives
 * the audio rules from the current edition, so the same file can get different answers after as()
 * is called. Other tests check the tags, the log lines that show which steps ran, and probing from
 * several threads at once. The shared application is global, so it is set before each test and
 * cleared after it.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Editions.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "player/FFLinkChecker.h"

using kestrel::FFLinkChecker;

namespace {

std::string fixture(const std::string& name) {
    return std::string(KESTREL_BINARY_DIR) + "/fixtures/probe/" + name;
}

// The audio gate of the edition the test runs as.
FFLinkChecker::AudioGate gate() {
    // Worked out anew at each call, so it follows a change of edition in the middle of a test.
    return FFLinkChecker::audioGate(kestrel::Edition::current());
}

// Runs the probe as the given edition.
class Probe : public ::testing::Test {
protected:
    // Replaces the whole application, so a test may call it again to switch edition. The
    // identifier is the prefix from the config plus the name, such as net.kestrelapp.marlin.
    void as(const std::string& edition) {
        kestrel::Config c;
        c.identifierPrefix = "net.kestrelapp";
        kestrel::Config::setShared(c);
        app = std::make_unique<platform::HostApplication>("net.kestrelapp." + edition,
                                                          "/nonexistent", "/tmp");
        platform::Application::setShared(app.get());
    }
    void SetUp() override { as("marlin"); }
    // Only a plain pointer is shared, so it is cleared while app still owns the object.
    void TearDown() override { platform::Application::setShared(nullptr); }
    std::unique_ptr<platform::HostApplication> app;
};

// Expected answers for one file. The two audio answers are separate: canPlayCodec turns down AC-3,
// E-AC-3 and TrueHD, while canPlayCodecDTS turns down DTS.
struct Expect {
    std::string file;
    bool check, canIosPlay, canPlayCodec, canPlayCodecDTS, isFlv;
};

// Answers for the marlin edition. One refused audio track is enough, as aac_and_ac3.mkv shows, and
// one H.264 track is enough for canIosPlay, even after an MPEG-4 one. Files that cannot be opened
// fail check and canIosPlay, yet both audio answers stay true, because no refused codec was found.
// flv_named.mp4 shows that the container is judged by its content, not its extension.
const Expect kFiles[] = {
    {"h264_ac3.mkv", true, true, false, true, false},
    {"h264_dts.mkv", true, true, true, false, false},
    {"h264_eac3.mkv", true, true, false, true, false},
    {"h264_truehd.mkv", true, true, false, true, false},
    {"aac_and_ac3.mkv", true, true, false, true, false},
    {"h264_aac.mp4", true, true, true, true, false},
    {"mpeg4_then_h264.mkv", true, true, true, true, false},
    {"mpeg4_only.avi", true, false, true, true, false},
    {"audio_only.m4a", true, false, true, true, false},
    {"flv_named.mp4", true, false, true, true, true},
    {"not_media.mp4", false, false, true, true, false},
    {"missing.mkv", false, false, true, true, false},
};

} // namespace

TEST_F(Probe, AnswersForEveryFixture) {
    for (const auto& e : kFiles) {
        SCOPED_TRACE(e.file);
        std::string path = fixture(e.file);
        EXPECT_EQ(FFLinkChecker::check(path), e.check);
        EXPECT_EQ(FFLinkChecker::canIosPlay(path), e.canIosPlay);
        EXPECT_EQ(FFLinkChecker::canPlayCodec(path, gate()), e.canPlayCodec);
        EXPECT_EQ(FFLinkChecker::canPlayCodecDTS(path, gate()), e.canPlayCodecDTS);
        EXPECT_EQ(FFLinkChecker::isFlv(path), e.isFlv);
        // Tags come back, even if empty, for just those files that check accepts.
        EXPECT_EQ(FFLinkChecker::getid3(path).has_value(), e.check);
    }
}

TEST_F(Probe, TagsAreTheContainersOwn) {
    auto tags = FFLinkChecker::getid3(fixture("tagged.mp3"));
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->at("title"), "It's a Test");
    EXPECT_EQ(tags->at("artist"), "The Probes");
    EXPECT_EQ(tags->at("album"), "Fixtures");
    EXPECT_EQ(tags->at("track"), "3/12");
    // A readable file without tags gives an empty map; no value at all would mean that the file
    // could not be read.
    auto none = FFLinkChecker::getid3(fixture("untagged.mp3"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Probe, LogLinesTellWhatWasFound) {
    platform::LogCapture log;
    FFLinkChecker::canIosPlay(fixture("mpeg4_then_h264.mkv"));
    // The search goes through both video tracks: the MPEG-4 one is logged before H.264 is found.
    EXPECT_EQ(log.count("Found video"), 2u);
    EXPECT_TRUE(log.contains("Found h264"));
    // Cleared between calls, so each check sees only the lines of the call just before it.
    log.clear();
    FFLinkChecker::canPlayCodec(fixture("h264_ac3.mkv"), gate());
    EXPECT_TRUE(log.contains("checking audio codecs"));
    EXPECT_TRUE(log.contains("CODEC::: h264"));
    EXPECT_TRUE(log.contains("Found ac3"));
    log.clear();
    FFLinkChecker::isFlv(fixture("flv_named.mp4"));
    EXPECT_TRUE(log.contains("FORMAT: flv"));
    log.clear();
    FFLinkChecker::canIosPlay(fixture("missing.mkv"));
    EXPECT_TRUE(log.contains("FAILED FILE " + fixture("missing.mkv")));
}

TEST_F(Probe, ZnplayAcceptsEveryAudioCodecWithoutOpening) {
    // Takes over from the marlin edition that SetUp installed.
    as("znplay");
    platform::LogCapture log;
    // Under marlin each of these files is refused by one of the two audio checks; here both accept
    // all three.
    for (const char* f : {"h264_ac3.mkv", "h264_dts.mkv", "h264_truehd.mkv"}) {
        EXPECT_TRUE(FFLinkChecker::canPlayCodec(fixture(f), gate())) << f;
        EXPECT_TRUE(FFLinkChecker::canPlayCodecDTS(fixture(f), gate())) << f;
    }
    // Neither line is logged, which shows that the answer came from the gate alone, before any
    // file was opened.
    EXPECT_FALSE(log.contains("checking audio codecs"));
    EXPECT_FALSE(log.contains("OPENED FILE!"));
    // The HD player (not ZNPLAY) still refuses.
    as("vexmoor");
    // The gate is built again after the switch, so the AC-3 refusal is back.
    EXPECT_FALSE(FFLinkChecker::canPlayCodec(fixture("h264_ac3.mkv"), gate()));
}

TEST_F(Probe, ProbesRunSafelyAtTheSameTime) {
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 8; ++t)
        results.push_back(std::async(std::launch::async, [t] {
            bool ok = true;
            for (int i = 0; i < 5; ++i) {
                // Each thread starts one file further on, so neighbouring threads overlap on the
                // same files. Thread 0 takes entries 0 to 4 and thread 7 takes 7 to 11, which
                // covers all twelve.
                const auto& e = kFiles[(t + i) % std::size(kFiles)];
                std::string path = fixture(e.file);
                // Results are gathered with &=, so a wrong answer does not cut short the remaining
                // probes of that thread.
                ok &= FFLinkChecker::canIosPlay(path) == e.canIosPlay;
                ok &= FFLinkChecker::canPlayCodec(path, gate()) == e.canPlayCodec;
                ok &= FFLinkChecker::getid3(path).has_value() == e.check;
            }
            return ok;
        }));
    // get() waits for its thread, so every probe has ended before TearDown clears the shared
    // application.
    for (auto& r : results)
        EXPECT_TRUE(r.get());
}
