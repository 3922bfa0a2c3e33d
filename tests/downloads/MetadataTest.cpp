// The metadata lookup against our companion service: a new file is asked about once, its
// answer waits as a pending sidecar until confirmed, and the confirmed one describes the
// file in the grid; "setmeta" answers replace a sidecar without asking.
#include <nlohmann/json.hpp>

#include "DownloadsTestSupport.h"
#include "core/Companion.h"
#include "platform/net/ImageCache.h"

namespace kestrel::test {
namespace {

struct Metadata : ::testing::Test {
    std::string dir = makeTempDir("metadata");
    std::string portFile = dir + "/companion-port";
    Child companion{{KESTREL_COMPANION_BINARY, "--port", "0", "--port-file", portFile, "--data",
                     dir + "/data", "--stop-with-parent"}};
    int port = waitForPort(portFile);
    std::unique_ptr<ControllerRun> app;

    void SetUp() override {
        ASSERT_GT(port, 0) << "the companion service did not start";
        Config config = testConfig();
        config.companionBaseAddress = "http://127.0.0.1:" + std::to_string(port) + "/";
        app = std::make_unique<ControllerRun>("metadata", "marlin", config);
        c().library.curDir = app->docs();
    }
    void TearDown() override {
        while (auto alert = app->frontAlert())
            platform::ui::Window::shared().removeAlert(alert.get());
        app.reset();
        fs::remove_all(dir);
    }
    BrowseriPadViewController& c() { return *app->c; }
    std::shared_ptr<platform::ui::AlertView> waitForPrompt() {
        std::shared_ptr<platform::ui::AlertView> alert;
        waitUntil([&] {
            alert = app->frontAlert();
            return alert && alert->tag() == static_cast<int>(PromptTag::NewVideoInfo);
        });
        return alert;
    }
    bool requestsSettled() {
        return waitUntil([this] { return c().downloads.metaRequests.empty(); });
    }
};

TEST_F(Metadata, ANewFileIsConfirmedAndThenDescribedInTheGrid) {
    writeFile(app->docs() + "/The.Matrix.1999.mkv", std::string(200000, 'x'));
    c().updateGrid();
    auto prompt = waitForPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->title(), "New video info found!");
    EXPECT_EQ(prompt->message(), "Is The.Matrix.1999.mkv The Matrix?");
    EXPECT_EQ(prompt->buttons(), (std::vector<std::string>{"No", "Yes", "Search for Artwork"}));
    EXPECT_EQ(prompt->text(), "The.Matrix.1999.mkv");
    const std::string pending = app->privateDocs() + "/The.Matrix.1999.mkv.temp.json";
    EXPECT_TRUE(fs::exists(pending));

    prompt->dismissWithButtonIndex(1);
    const std::string sidecar = app->privateDocs() + "/The.Matrix.1999.mkv.json";
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(nlohmann::json::parse(readFile(sidecar))["title"], "The Matrix");

    // Listed again: nothing more is asked, and the info panel shows the title.
    c().updateGrid();
    EXPECT_TRUE(c().downloads.metaRequests.empty());
    ASSERT_TRUE(c().library.videoGrid->selectItemWithTitle("The.Matrix.1999.mkv"));
    EXPECT_EQ(c().library.vidInfoHeader->text(), "The Matrix");
}

TEST_F(Metadata, NoLeavesItPendingAndItIsNotAskedAgain) {
    writeFile(app->docs() + "/Some.Show.S02E05.mkv", std::string(200000, 'x'));
    c().updateGrid();
    auto prompt = waitForPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->message(), "Is Some.Show.S02E05.mkv Some Show S2 E5?");
    prompt->dismissWithButtonIndex(0);
    EXPECT_TRUE(fs::exists(app->privateDocs() + "/Some.Show.S02E05.mkv.temp.json"));
    c().updateGrid();
    EXPECT_TRUE(c().downloads.metaRequests.empty());
    EXPECT_FALSE(app->frontAlert());
}

TEST_F(Metadata, NamesWithPlusAmpersandAndBlanksAreAskedEscapedAndFoundAgain) {
    writeFile(app->docs() + "/Tom+Jerry & Co.mkv", std::string(200000, 'x'));
    c().updateGrid();
    ASSERT_EQ(c().downloads.metaRequests.size(), 1u);
    // The blank of the escaped name travels escaped once more.
    EXPECT_NE(c().downloads.metaRequests.front()->url.find("f=TomJerry%2520%2520Co.mkv&t=movie"),
              std::string::npos)
        << c().downloads.metaRequests.front()->url;
    auto prompt = waitForPrompt();
    ASSERT_TRUE(prompt);
    prompt->dismissWithButtonIndex(1);
    EXPECT_TRUE(fs::exists(app->privateDocs() + "/TomJerry  Co.mkv.json"));
    c().updateGrid();
    EXPECT_TRUE(c().downloads.metaRequests.empty());
}

TEST_F(Metadata, SubtitlesThemesAndTheToolsTileAreNeverLookedUp) {
    for (auto name : {"clip.srt", "Ocean_theme.mp4", "zzz+", "Movie.SRT"})
        writeFile(app->docs() + "/" + name, std::string(200000, 'x'));
    c().updateGrid();
    EXPECT_TRUE(c().downloads.metaRequests.empty());
}

TEST_F(Metadata, ASetmetaAnswerReplacesAConfirmedSidecarWithoutAsking) {
    writeFile(app->docs() + "/clip.mkv", std::string(200000, 'x'));
    writeFile(app->privateDocs() + "/clip.mkv.json", R"({"title":"Old"})");
    c().updateGrid();
    EXPECT_TRUE(c().downloads.metaRequests.empty());
    c().requestMetadata(companion::baseURL("videos/metadata.php?f=clip.mkv&t=movie&q=Heat&y=1995"),
                        "vidmetasearch");
    ASSERT_TRUE(requestsSettled());
    EXPECT_EQ(nlohmann::json::parse(readFile(app->privateDocs() + "/clip.mkv.json"))["title"],
              "Heat");
    EXPECT_FALSE(fs::exists(app->privateDocs() + "/clip.mkv.temp.json"));
    EXPECT_FALSE(app->frontAlert());
}

TEST_F(Metadata, HostileAnswersStayInsideThePrivateFolder) {
    // An answer is whatever the service says: a "request" naming a path is only a name.
    c().metadataAnswered("vidmetasearch",
                         R"({"request":"..%2F..%2FDocuments%2Fevil.mkv","title":"x"})");
    EXPECT_TRUE(fs::exists(app->privateDocs() + "/....Documentsevil.mkv.json"));
    EXPECT_FALSE(fs::exists(app->docs() + "/evil.mkv.json"));
    // Not JSON: written under the empty name, the prompt names nothing.
    c().metadataAnswered("vidmeta", "<html>oops</html>");
    EXPECT_TRUE(fs::exists(app->privateDocs() + "/.temp.json"));
    auto prompt = app->frontAlert();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->message(), "Is  ?");
    // A name typed into the prompt is a sidecar name, not a path.
    prompt->setText("../../x");
    prompt->dismissWithButtonIndex(1);
    EXPECT_FALSE(fs::exists(app->home + "/Library/x.json"));
    // Nested without end, or text fields that are not text: no video's sidecar is touched,
    // and the prompt shows only what is text.
    writeFile(app->privateDocs() + "/deep.mkv.json", R"({"title":"kept"})");
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    c().metadataAnswered("vidmetasearch", R"({"request":"deep.mkv","title":)" + deep + "}");
    EXPECT_EQ(readFile(app->privateDocs() + "/deep.mkv.json"), R"({"title":"kept"})");
    while (auto alert = app->frontAlert())
        platform::ui::Window::shared().removeAlert(alert.get());
    c().metadataAnswered("vidmeta", R"({"request":"typed.mkv","title":{"a":[1]},"season":[2]})");
    auto typed = app->frontAlert();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->message(), "Is typed.mkv ?");
}

TEST_F(Metadata, SidecarPicturesComeThroughTheImageCacheAndStayCached) {
    // The companion's default theme image stands in for a picture on the web.
    const std::string image = companion::baseURL(companion::kDefaultTheme);
    writeFile(app->docs() + "/clip.mkv", std::string(200000, 'x'));
    writeFile(app->privateDocs() + "/clip.mkv.json",
              nlohmann::json{{"title", "Clip"}, {"image", image}}.dump());
    platform::net::ImageCache cache(app->home + "/Library/Caches/images");
    platform::net::ImageCache::setShared(&cache);
    c().updateGrid();
    auto cells = c().library.videoGrid->cells();
    ASSERT_EQ(cells.size(), 1u);
    const std::string cached = cache.pathFor(image);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(cached); }));
    EXPECT_GT(fs::file_size(cached), 0u);
    // A second start finds it without asking the service.
    platform::net::ImageCache again(app->home + "/Library/Caches/images");
    std::string found;
    again.load(image, [&](const std::string& path) { found = path; });
    EXPECT_EQ(found, cached);
    std::string none = "unset";
    again.load(companion::baseURL("no-such-image.png"),
               [&](const std::string& path) { none = path; });
    ASSERT_TRUE(waitUntil([&] { return none != "unset"; }));
    EXPECT_EQ(none, "");
    platform::net::ImageCache::setShared(nullptr);
}

} // namespace
} // namespace kestrel::test
