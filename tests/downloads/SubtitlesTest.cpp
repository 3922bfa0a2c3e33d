// The subtitle search against a subtitle-database stand-in: the languages it holds become
// buttons, the chosen one is stored beside the video, "Cancel" sends nothing, and an empty
// answer never replaces subtitles the video has.
#include "DownloadsTestSupport.h"
#include "core/Utilities.h"
#include "player/SubtitleText.h"

namespace kestrel::test {
namespace {

struct Subtitles : ::testing::Test {
    std::string dir = makeTempDir("subserver");
    StandIn server{dir};
    std::unique_ptr<ControllerRun> app;
    std::string video, hash;

    void SetUp() override {
        ASSERT_GT(server.port(), 0);
        Config config = testConfig();
        config.subtitleEndpoint = server.url("/subdb/");
        config.subtitleClient = "Kestrel/0.1; https://kestrel.example/";
        app = std::make_unique<ControllerRun>("subtitles", "marlin", config);
        // The hash is taken from the file at this path, so the video has to be written before it
        // is computed. The length check stops a test early when no hash came back, since hold()
        // and the expected requests are both built on it.
        video = app->docs() + "/Movies/clip.mkv";
        writeFile(video, pattern(300000));
        hash = Utilities::getSubtitleHash(video);
        ASSERT_EQ(hash.size(), 32u);
        // No video is played: the path is put straight into the playback state, and the searches
        // below are about this file.
        c().playback.vidUrl = video;
    }
    void TearDown() override {
        // Alerts sit in the shared window and not in this fixture, so one left open could be taken
        // for the next test's prompt. Each removal brings the next alert to the front until none
        // is left.
        while (auto alert = app->frontAlert())
            platform::ui::Window::shared().removeAlert(alert.get());
        app.reset();
        fs::remove_all(dir);
    }
    BrowseriPadViewController& c() { return *app->c; }
    void hold(const std::string& lang, const std::string& text) {
        http(server.url("/test/subdb?hash=" + hash + "&lang=" + lang), text, true);
    }
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        std::istringstream in(http(server.url("/test/subdb-log")).body);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

TEST_F(Subtitles, TheLanguagesHeldBecomeButtonsAndTheChosenOneIsStoredBesideTheVideo) {
    hold("en", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    hold("pt", "1\n00:00:01,000 --> 00:00:02,000\nOl\xC3\xA1\n");
    // Subtitles are already there, so the test also shows that a good download replaces them.
    writeFile(app->docs() + "/Movies/clip.srt", "older subtitles");
    c().downloads.subSearchButton->tap();
    auto prompt = app->frontAlert();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->title(), "Select Language:");
    EXPECT_EQ(prompt->buttons(), (std::vector<std::string>{"EN", "PT", "Cancel"}));
    EXPECT_EQ(prompt->tag(), static_cast<int>(PromptTag::SelectLanguage));
    // Buttons follow the order of the languages with "Cancel" last, so index 1 is PT. The file is
    // read on the very next line, so the test relies on the download being finished when this call
    // returns.
    prompt->dismissWithButtonIndex(1);
    EXPECT_EQ(readFile(app->docs() + "/Movies/clip.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nOl\xC3\xA1\n");
    EXPECT_EQ(c().playback.subUrl, app->docs() + "/Movies/clip.srt");
    auto done = app->frontAlert();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->title(), "Subtitles Downloaded!");
    auto made = requests();
    // One search and one download. The search carries language=en although PT is chosen later,
    // because it is sent before there is any choice; only the download names the chosen language.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], "SubDB/1.0 (Kestrel/0.1; https://kestrel.example/) action=search&hash=" +
                           hash + "&language=en");
    EXPECT_EQ(made[1], "SubDB/1.0 (Kestrel/0.1; https://kestrel.example/) action=download&hash=" +
                           hash + "&language=pt");
}

TEST_F(Subtitles, CancelSendsNothing) {
    hold("en", "x");
    hold("pt", "y");
    c().subsearch();
    auto prompt = app->frontAlert();
    ASSERT_TRUE(prompt);
    // With two languages held, index 2 is "Cancel". The single request counted next is the search
    // that filled the prompt.
    prompt->dismissWithButtonIndex(2);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(fs::exists(app->docs() + "/Movies/clip.srt"));
    EXPECT_FALSE(app->frontAlert());
}

TEST_F(Subtitles, NoneHeldSaysSo) {
    c().subsearch();
    auto alert = app->frontAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), "No subtitles available");
    EXPECT_EQ(alert->buttons(), (std::vector<std::string>{"Close"}));
}

TEST_F(Subtitles, AnEmptyOrFailedAnswerLeavesTheSubtitlesThere) {
    // The empty text makes EN a button whose download succeeds but brings nothing, which is a
    // different case from a connection that fails.
    hold("en", "");
    hold("pt", "text");
    writeFile(app->docs() + "/Movies/clip.srt", "older subtitles");
    c().subsearch();
    auto prompt = app->frontAlert();
    ASSERT_TRUE(prompt);
    ASSERT_EQ(prompt->buttons(), (std::vector<std::string>{"EN", "PT", "Cancel"}));
    // An empty subtitle, then the database gone.
    prompt->dismissWithButtonIndex(0);
    EXPECT_EQ(readFile(app->docs() + "/Movies/clip.srt"), "older subtitles");
    auto failed = app->frontAlert();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->title(), "Subtitles Downloaded!");
    // Only the failure alert is removed. The test still owns the language prompt through its
    // shared pointer and dismisses it a second time below, now for PT.
    platform::ui::Window::shared().removeAlert(failed.get());
    Config config = Config::shared();
    config.subtitleEndpoint = "http://127.0.0.1:1/subdb/";
    Config::setShared(config);
    prompt->dismissWithButtonIndex(1);
    EXPECT_EQ(readFile(app->docs() + "/Movies/clip.srt"), "older subtitles");
}

TEST(SubtitleAnswers, OnlyLanguageCodesBecomeButtons) {
    // The answer is split at commas, blanks and line ends around a piece are trimmed, and pieces
    // that don't look like a code are dropped one by one. So "en,,es,../x,fr&a=b" keeps en and es,
    // while an error page leaves nothing. The codes end up in the download's query, where "fr&a=b"
    // would add a parameter of its own.
    struct Case {
        std::string answer;
        std::vector<std::string> codes;
    } cases[] = {
        {"en,pt", {"en", "pt"}},           {"en,pt\n", {"en", "pt"}},
        {" en , pt-br ", {"en", "pt-br"}}, {"", {}},
        {"<html>error</html>", {}},        {"en,,es,../x,fr&a=b", {"en", "es"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowseriPadViewController::subtitleLanguages(c.answer), c.codes) << c.answer;
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

// Files as older tools wrote them, made with Python's codecs from the UTF-8 texts below.
TEST(SubtitleEncodings, TextThatIsNotUtf8IsReadInTheEncodingItWasWrittenIn) {
    const std::string russian = "Привет! Это проверка субтитров: сегодня хорошая погода, и мы "
                                "идём гулять в парк.";
    // The dash, the euro sign and the curly apostrophe have codes in Windows-1252 but are not
    // characters of ISO-8859-1, so reading the bytes as plain Latin-1 would not give this text.
    const std::string french = "Café crème über alles – « voilà » 5 € pour le thé, s’il vous "
                               "plaît.";
    // The encoding name only labels a failure; the conversion sees nothing but the bytes and has
    // to work out the encoding itself. Both Russian cases expect the same text from different
    // bytes, and the UTF-8 case must come back unchanged.
    struct Case {
        const char* encoding;
        std::string bytes, text;
    } cases[] = {
        {"Windows-1251",
         "\xCF\xF0\xE8\xE2\xE5\xF2\x21\x20\xDD\xF2\xEE\x20\xEF\xF0\xEE\xE2\xE5\xF0\xEA\xE0\x20"
         "\xF1\xF3\xE1\xF2\xE8\xF2\xF0\xEE\xE2\x3A\x20\xF1\xE5\xE3\xEE\xE4\xED\xFF\x20\xF5\xEE"
         "\xF0\xEE\xF8\xE0\xFF\x20\xEF\xEE\xE3\xEE\xE4\xE0\x2C\x20\xE8\x20\xEC\xFB\x20\xE8\xE4"
         "\xB8\xEC\x20\xE3\xF3\xEB\xFF\xF2\xFC\x20\xE2\x20\xEF\xE0\xF0\xEA\x2E",
         russian},
        {"KOI8-R",
         "\xF0\xD2\xC9\xD7\xC5\xD4\x21\x20\xFC\xD4\xCF\x20\xD0\xD2\xCF\xD7\xC5\xD2\xCB\xC1\x20"
         "\xD3\xD5\xC2\xD4\xC9\xD4\xD2\xCF\xD7\x3A\x20\xD3\xC5\xC7\xCF\xC4\xCE\xD1\x20\xC8\xCF"
         "\xD2\xCF\xDB\xC1\xD1\x20\xD0\xCF\xC7\xCF\xC4\xC1\x2C\x20\xC9\x20\xCD\xD9\x20\xC9\xC4"
         "\xA3\xCD\x20\xC7\xD5\xCC\xD1\xD4\xD8\x20\xD7\x20\xD0\xC1\xD2\xCB\x2E",
         russian},
        {"Windows-1252",
         "\x43\x61\x66\xE9\x20\x63\x72\xE8\x6D\x65\x20\xFC\x62\x65\x72\x20\x61\x6C\x6C\x65\x73"
         "\x20\x96\x20\xAB\x20\x76\x6F\x69\x6C\xE0\x20\xBB\x20\x35\x20\x80\x20\x70\x6F\x75\x72"
         "\x20\x6C\x65\x20\x74\x68\xE9\x2C\x20\x73\x92\x69\x6C\x20\x76\x6F\x75\x73\x20\x70\x6C"
         "\x61\xEE\x74\x2E",
         french},
        {"UTF-8", russian, russian},
    };
    for (const auto& k : cases) {
        // The number and time lines are ASCII, which is the same in all four encodings, and their
        // CRLF line ends must survive the conversion.
        const std::string cue = "1\r\n00:00:01,000 --> 00:00:04,000\r\n";
        EXPECT_EQ(subtitles::toUtf8(cue + k.bytes + "\r\n"), cue + k.text + "\r\n") << k.encoding;
    }
}

} // namespace
} // namespace kestrel::test
