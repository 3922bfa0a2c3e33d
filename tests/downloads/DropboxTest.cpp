// Dropbox against a loopback stand-in that speaks the HTTP API v2: signing in with PKCE
// through the open-URL entry point, folders of more than one page, back to the parent, a
// download with its progress title, an expired token renewed and a revoked one signed in
// again.
#include "downloads/Dropbox.h"
#include "DownloadsTestSupport.h"
#include "downloads/ZNDropboxDownloader.h"
#include "platform/Log.h"

namespace kestrel::test {
namespace {

constexpr const char* kAppKey = "d4k8s2m6q9w3e7r";

struct Dropbox : ::testing::Test {
    std::string dir = makeTempDir("dbserver");
    StandIn server{dir};
    std::unique_ptr<ControllerRun> app;
    std::vector<std::string> signIns;

    void SetUp() override {
        ASSERT_GT(server.port(), 0);
        Config config = testConfig();
        config.cloudStorageKeys["default"] = {kAppKey, "t1y5u9i3o7p2a6s"};
        config.cloudStorageKeys["mp3"] = {"k3m8q2x7v1p5r9t", "s4n6b8d2f7h1j3l"};
        config.dropboxApiAddress = server.url("/api/");
        config.dropboxContentAddress = server.url("/content/");
        config.dropboxAuthorizeAddress = server.url("/www/oauth2/authorize");
        app = std::make_unique<ControllerRun>("dropbox", "marlin", config);
        c().library.curDir = app->docs();
        // Sign-in pages open in a browser tab here.
        c().downloads.openInNewTab = [this](const std::string& a) { signIns.push_back(a); };
    }
    void TearDown() override {
        DropboxSession::setSharedSession(nullptr);
        app.reset();
        fs::remove_all(dir);
    }
    BrowseriPadViewController& c() { return *app->c; }
    ZNDropboxDownloader& panel() { return *c().downloads.dbd; }

    // The user approves the last sign-in page shown; its answer is handed to the
    // application as another application would hand it over.
    bool approveSignIn(bool deny = false) {
        if (signIns.empty())
            return false;
        HttpResult r = http(signIns.back() + (deny ? "&deny=1" : ""));
        EXPECT_EQ(r.status, 302) << r.body;
        EXPECT_TRUE(r.location.starts_with(std::string("db-") + kAppKey + "://2/token?"))
            << r.location;
        return app->run->app.openURL(r.location);
    }
    bool panelIdle() {
        return waitUntil([this] { return !panel().busy->isAnimating(); });
    }
    void choose(const std::string& row) {
        ASSERT_TRUE(panel().dbTable->selectRowWithText(row)) << row;
        ASSERT_TRUE(panelIdle());
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(http(server.url("/test/calls")).body);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    void signIn() {
        c().showDropboxMenu();
        ASSERT_EQ(signIns.size(), 1u);
        ASSERT_TRUE(approveSignIn());
        ASSERT_TRUE(panel().session->isLinked());
        c().showDropboxMenu();
        ASSERT_TRUE(panelIdle());
    }
};

TEST_F(Dropbox, WithoutAnAccountTheButtonStartsSigningInAndShowsNoPanel) {
    c().downloads.dropboxButton->setHidden(false);
    c().downloads.dropboxButton->tap();
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_TRUE(panel().view->hidden());
    // The sign-in page asks for a code with a PKCE challenge and comes back to our address.
    const std::string& page = signIns.front();
    EXPECT_TRUE(page.starts_with(server.url("/www/oauth2/authorize?"))) << page;
    for (auto part :
         {"client_id=d4k8s2m6q9w3e7r", "response_type=code", "code_challenge_method=S256",
          "token_access_type=offline", "redirect_uri=db-d4k8s2m6q9w3e7r%3A%2F%2F2%2Ftoken"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // Refused, or answered for another sign-in: handled, and still not linked.
    EXPECT_TRUE(approveSignIn(true));
    EXPECT_FALSE(panel().session->isLinked());
    EXPECT_TRUE(app->run->app.openURL(std::string("db-") + kAppKey +
                                      "://2/token?code=forged&state=forged"));
    EXPECT_FALSE(panel().session->isLinked());
    // Addresses that are not the sign-in answer go their usual way.
    EXPECT_FALSE(panel().session->handleOpenURL("http://example.org/video.mp4"));
}

TEST_F(Dropbox, SignedInThroughOpenTheRootIsListedAndLinkSurvivesARestart) {
    platform::LogCapture log;
    signIn();
    EXPECT_EQ(log.count("App linked successfully!"), 1u);
    EXPECT_FALSE(panel().view->hidden());
    EXPECT_EQ(panel().ls,
              (std::vector<std::string>{"Music", "Photos", "Videos", "Many", "readme.txt"}));
    EXPECT_EQ(panel().dbTitle->text(), "/");
    EXPECT_TRUE(panel().backButton->hidden());
    EXPECT_EQ(panel().dbTable->rows().size(), 5u);
    // Tokens are in the keychain, never in the settings file.
    EXPECT_EQ(readFile(app->home + "/Library/Preferences/prefs.json").find("sl."),
              std::string::npos);
    // A new panel (a new start) finds the account signed in.
    ZNDropboxDownloader again(kAppKey, "secret", dropboxAddresses(), app->docs());
    EXPECT_TRUE(again.session->isLinked());
}

TEST_F(Dropbox, AFolderOfManyPagesIsListedWhole) {
    signIn();
    choose("Many");
    ASSERT_EQ(panel().ls.size(), 25u);
    EXPECT_EQ(panel().ls.front(), "file01.txt");
    EXPECT_EQ(panel().ls.back(), "file25.txt");
    EXPECT_EQ(panel().dbTitle->text(), "/Many");
    auto made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "POST /api/2/files/list_folder/continue"), 2);
}

TEST_F(Dropbox, ABusyServiceIsAskedAgainAfterItsWaitAndPagesAlreadyListedAreKept) {
    signIn();
    // The second page is refused once, saying when to come back.
    http(server.url("/test/busy?path=/api/2/files/list_folder/continue&times=1&after=1"), "",
         true);
    ASSERT_TRUE(panel().dbTable->selectRowWithText("Many"));
    ASSERT_TRUE(waitUntil([this] {
        return !panel().hudLabel->hidden() &&
               panel().hudLabel->text() == "Dropbox is busy, retrying in 1 s";
    }));
    EXPECT_TRUE(panel().busy->isAnimating());
    ASSERT_TRUE(panelIdle());
    ASSERT_EQ(panel().ls.size(), 25u);
    EXPECT_EQ(panel().ls.front(), "file01.txt");
    EXPECT_EQ(panel().ls.back(), "file25.txt");
    auto made = calls();
    // The first page was not asked for again; the refused one was.
    EXPECT_EQ(std::count(made.begin(), made.end(), "POST /api/2/files/list_folder"), 2);
    EXPECT_EQ(std::count(made.begin(), made.end(), "POST /api/2/files/list_folder/continue"), 3);

    // A service that stays busy is given up on after a few tries; the panel keeps its folder.
    http(server.url("/test/busy?path=/api/2/files/list_folder&times=100&status=503&after=0"), "",
         true);
    panel().back();
    ASSERT_TRUE(panelIdle());
    EXPECT_EQ(panel().dbTitle->text(), "/Many");
    made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "POST /api/2/files/list_folder"), 2 + 5);
}

TEST(DropboxRetry, TheWaitIsWhatTheServiceSaysWithinAMinute) {
    struct Case {
        std::optional<std::string> header;
        double wait;
    } cases[] = {
        {"3", 3},
        {" 0 ", 0},
        {"999999999999", 60},
        {"99999999999999999999999", 2},
        {"-5", 2},
        {"1.5", 2},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 2},
        {"", 2},
        {std::nullopt, 2},
    };
    for (const auto& k : cases)
        EXPECT_EQ(dropboxRetryWait(k.header), k.wait) << k.header.value_or("(none)");
}

TEST_F(Dropbox, BackFromMusicMusicLoadsMusicAndFromMusicTheRoot) {
    signIn();
    choose("Music");
    EXPECT_EQ(panel().dbTitle->text(), "/Music");
    EXPECT_FALSE(panel().backButton->hidden());
    choose("Music");
    EXPECT_EQ(panel().dbTitle->text(), "/Music/Music");
    EXPECT_EQ(panel().ls, (std::vector<std::string>{"track.mp3"}));
    panel().backButton->tap();
    ASSERT_TRUE(panelIdle());
    EXPECT_EQ(panel().dbTitle->text(), "/Music");
    EXPECT_EQ(panel().ls, (std::vector<std::string>{"Music", "song.mp3"}));
    panel().back();
    ASSERT_TRUE(panelIdle());
    EXPECT_EQ(panel().dbTitle->text(), "/");
    EXPECT_TRUE(panel().backButton->hidden());
    // At the root, back does nothing.
    auto before = calls().size();
    panel().back();
    EXPECT_EQ(calls().size(), before);
}

TEST_F(Dropbox, AChosenFileIsDownloadedWithItsProgressTitleIntoTheLibrary) {
    EXPECT_EQ(ZNDropboxDownloader::progressTitle("/docs/clip.mp4", 0.5f), "clip.mp4 - 0.500000 %");
    signIn();
    choose("Videos");
    ASSERT_TRUE(panel().dbTable->selectRowWithText("clip.mp4"));
    const std::string dest = app->docs() + "/clip.mp4";
    ASSERT_TRUE(waitUntil([&] { return panel().view->hidden(); }));
    EXPECT_EQ(readFile(dest), pattern(256 * 2048));
    EXPECT_EQ(panel().dbTitle->text(), "clip.mp4 - 1.000000 %");
    EXPECT_EQ(panel().hudLabel->text(), "Downloaded clip.mp4");
    EXPECT_FALSE(fs::exists(dest + ".part"));
    auto& names = c().library.names;
    EXPECT_NE(std::find(names.begin(), names.end(), "clip.mp4"), names.end());
    EXPECT_EQ(c().library.videoGrid->alpha(), 1);
    EXPECT_FALSE(platform::Device::current().idleTimerDisabled());
}

TEST_F(Dropbox, AnExpiredTokenIsRenewedAndARevokedOneLeadsToANewSignIn) {
    signIn();
    http(server.url("/test/expire"), "", true);
    choose("Photos");
    EXPECT_EQ(panel().ls, (std::vector<std::string>{"Trips"}));
    auto made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "POST /api/oauth2/token"), 2);

    http(server.url("/test/revoke"), "", true);
    choose("Trips");
    EXPECT_FALSE(panel().session->isLinked());
    ASSERT_EQ(signIns.size(), 2u);
    // Signing in again brings the account back.
    ASSERT_TRUE(approveSignIn());
    EXPECT_TRUE(panel().session->isLinked());
    choose("Trips");
    EXPECT_EQ(panel().dbTitle->text(), "/Photos/Trips");
}

TEST_F(Dropbox, ResetSignsOutAndStartsANewSignIn) {
    signIn();
    c().resetDropBox();
    EXPECT_FALSE(panel().session->isLinked());
    EXPECT_EQ(signIns.size(), 2u);
    auto made = calls();
    EXPECT_NE(std::find(made.begin(), made.end(), "POST /api/2/auth/token/revoke"), made.end());
}

TEST_F(Dropbox, TheMusicEditionUsesItsOwnKeyPair) {
    app.reset();
    Config config = Config::shared();
    app = std::make_unique<ControllerRun>("dropbox-mp3", "mp3", config);
    app->c->downloads.openInNewTab = [this](const std::string& a) { signIns.push_back(a); };
    app->c->showDropboxMenu();
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_NE(signIns.front().find("client_id=k3m8q2x7v1p5r9t"), std::string::npos);
}

} // namespace
} // namespace kestrel::test
