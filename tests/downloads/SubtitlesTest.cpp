// The subtitle search against a subtitle-database stand-in: the languages it holds become
// buttons, the chosen one is stored beside the video, "Cancel" sends nothing, and an empty
// answer never replaces subtitles the video has.
#include "DownloadsTestSupport.h"
#include "core/Utilities.h"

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
        video = app->docs() + "/Movies/clip.mkv";
        writeFile(video, pattern(300000));
        hash = Utilities::getSubtitleHash(video);
        ASSERT_EQ(hash.size(), 32u);
        c().playback.vidUrl = video;
    }
    void TearDown() override {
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
    writeFile(app->docs() + "/Movies/clip.srt", "older subtitles");
    c().downloads.subSearchButton->tap();
    auto prompt = app->frontAlert();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->title(), "Select Language:");
    EXPECT_EQ(prompt->buttons(), (std::vector<std::string>{"EN", "PT", "Cancel"}));
    EXPECT_EQ(prompt->tag(), static_cast<int>(PromptTag::SelectLanguage));
    prompt->dismissWithButtonIndex(1);
    EXPECT_EQ(readFile(app->docs() + "/Movies/clip.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nOl\xC3\xA1\n");
    EXPECT_EQ(c().playback.subUrl, app->docs() + "/Movies/clip.srt");
    auto done = app->frontAlert();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->title(), "Subtitles Downloaded!");
    auto made = requests();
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
    platform::ui::Window::shared().removeAlert(failed.get());
    Config config = Config::shared();
    config.subtitleEndpoint = "http://127.0.0.1:1/subdb/";
    Config::setShared(config);
    prompt->dismissWithButtonIndex(1);
    EXPECT_EQ(readFile(app->docs() + "/Movies/clip.srt"), "older subtitles");
}

TEST(SubtitleAnswers, OnlyLanguageCodesBecomeButtons) {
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
