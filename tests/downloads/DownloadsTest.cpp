// The download manager: the names downloads are filed under, the download bar against a
// loopback file server (lengths, ranges, cut transfers, error pages, several at once), the
// description of a download from a page, theme videos and the browser editions' tab.
#include <nlohmann/json.hpp>

#include "DownloadsTestSupport.h"
#include "core/Companion.h"
#include "downloads/DownloadBar.h"
#include "downloads/Filing.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace kestrel::test {
namespace {

// ---- Names -----------------------------------------------------------------------------

TEST(Filing, SavedNamesArePlainFileNames) {
    // An empty `saved` means no usable part is left and a made-up name is expected. A query is cut
    // off even when its question mark is escaped, so "%3Fonly-a-query" leaves nothing. A NUL drops
    // all that stands before it, as a slash does, so "evil%00.mp4" becomes ".mp4". A name that
    // ends in a slash has an empty last part.
    struct Case {
        std::string suggested, saved;
    } cases[] = {
        {"clip%20one.mp4?token=a%2Fb", "clip one.mp4"},
        {"movie.mkv", "movie.mkv"},
        {"Ocean_theme.mp4", "Ocean_theme.mp4"},
        {"caf%C3%A9.mp4", "caf\xC3\xA9.mp4"},
        // Escapes that spell a path leave only its last part.
        {"..%2F..%2F.bashrc", ".bashrc"},
        {"%2Fetc%2Fpasswd", "passwd"},
        {"a%5Cb%5Cc.avi", "c.avi"},
        {"evil%00.mp4", ".mp4"},
        {"a%2Fb%2F", ""},
        {"..", ""},
        {"%2E%2E", ""},
        {".", ""},
        {"", ""},
        {"%3Fonly-a-query", ""},
    };
    for (const auto& c : cases) {
        std::string saved = filing::savedFileName(c.suggested);
        if (c.saved.empty()) {
            // Nothing usable: a made-up name, still a plain one.
            EXPECT_TRUE(saved.starts_with("Download ")) << c.suggested << " → " << saved;
        } else {
            EXPECT_EQ(saved, c.saved) << c.suggested;
        }
        // These checks run for made-up names too, so neither branch above can let a path through.
        // The search for NUL works because std::string carries its length and does not end at the
        // first zero byte.
        EXPECT_EQ(saved.find('/'), std::string::npos) << c.suggested;
        EXPECT_EQ(saved.find('\\'), std::string::npos) << c.suggested;
        EXPECT_EQ(saved.find('\0'), std::string::npos) << c.suggested;
        EXPECT_NE(saved, ".");
        EXPECT_NE(saved, "..");
    }
    // A name longer than a file system takes keeps its extension and whole characters.
    std::string longName;
    // Each escape pair decodes to one character of two bytes, so the name comes to 300 bytes and
    // 304 with its extension, well over the limit of 240.
    for (int i = 0; i < 150; ++i)
        longName += "%C3%A9";
    std::string saved = filing::savedFileName(longName + ".mp4");
    // With four bytes kept for ".mp4", 236 remain, which is room for 118 whole characters. A cut
    // by bytes alone could lose the extension or split the last character, and the next check
    // would then fail.
    EXPECT_LE(saved.size(), 240u);
    EXPECT_TRUE(saved.ends_with("\xC3\xA9.mp4")) << saved;
}

TEST(Filing, SuggestedNameIsTheLastComponentWithItsQuery) {
    // The suggested name is still escaped and still has its query, since cleaning it is the job of
    // savedFileName. A slash inside the query does not count as a separator, a fragment is
    // dropped, and a bare host is not taken for a name.
    struct Case {
        std::string url, name;
    } cases[] = {
        {"http://h/a/b/clip%20one.mp4?x=1/2", "clip%20one.mp4?x=1/2"},
        {"http://h/a/clip.mp4#t=10", "clip.mp4"},
        {"http://h/dir/", ""},
        {"http://h", ""},
        {"https://h:8080/v.flv?a=b?c", "v.flv?a=b?c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DownloadBar::suggestedNameOf(c.url), c.name) << c.url;
}

TEST(Filing, ExpectedLengthFromContentRangeElseContentLength) {
    // A length of -1 means unknown. The total after the slash in Content-Range wins, because
    // Content-Length counts only the part being sent: "bytes 0-99/1000" gives 1000, not 100. A
    // total of "*" says nothing, so the 100 of Content-Length is used. Negative numbers and
    // numbers with trailing letters count as unknown.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        long long length;
    } cases[] = {
        {{{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}}, 1000},
        {{{"Content-Range", "bytes 0-99/*"}, {"Content-Length", "100"}}, 100},
        {{{"Content-Length", "500"}}, 500},
        {{{"Content-Length", "-5"}}, -1},
        {{{"Content-Length", "12abc"}}, -1},
        {{}, -1},
        // The lengths of an encoded body count bytes the file never holds.
        {{{"Content-Encoding", "gzip"}, {"Content-Length", "500"}}, -1},
        {{{"Content-Encoding", "identity"}, {"Content-Length", "500"}}, 500},
    };
    for (const auto& c : cases) {
        platform::net::URLResponse r;
        r.headers = c.headers;
        EXPECT_EQ(DownloadBar::expectedLengthOf(r), c.length);
    }
}

TEST(Filing, WebPagesAreToldFromFilesByTheirFirstBytesAndType) {
    // A doctype or html tag marks a page whatever the type says, in any case and after a byte
    // order mark or white space. A head tag alone is weaker evidence and counts only together with
    // text/html. The binary heads need an explicit length of 12, because a string built from the
    // bare literal would end at its first zero byte.
    struct Case {
        std::string mime, head;
        bool page;
    } cases[] = {
        {"text/html", "<!DOCTYPE html><html>", true},
        {"video/mp4", "\xEF\xBB\xBF  \n<!doctype HTML>", true},
        {"application/octet-stream", "<html lang=en>", true},
        {"text/html", "<head><title>404</title>", true},
        {"text/html", std::string("\0\0\0 ftypisom", 12), false},
        {"video/mp4", "<head>not a page by its type or its start", false},
        {"video/mp4", std::string("\0\0\0 ftypisom", 12), false},
        {"text/html", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DownloadBar::looksLikePage(c.mime, c.head), c.page) << c.mime << " " << c.head;
}

TEST(Filing, ATakenNameGetsANumberAndTheOldFileStays) {
    std::string dir = makeTempDir("filing");
    writeFile(dir + "/clip.mp4", "old");
    writeFile(dir + "/README", "old readme");
    // The order of the rows matters: the second "clip.mp4" can get number 3 only because the first
    // has just taken number 2. The number goes before the extension, or at the end when there is
    // none.
    for (auto [name, expected] : {std::pair{"clip.mp4", "clip (2).mp4"},
                                  {"clip.mp4", "clip (3).mp4"},
                                  {"README", "README (2)"},
                                  {"new.mkv", "new.mkv"}}) {
        // The call below moves this file away, so each round has to write it anew. Its content is
        // the name asked for, which lets the check after it tell the new file from the old one.
        writeFile(dir + "/tempFileX", name);
        EXPECT_EQ(filing::fileUnderFreeName(dir + "/tempFileX", dir, name), expected);
        EXPECT_EQ(readFile(dir + "/" + expected), name);
    }
    EXPECT_EQ(readFile(dir + "/clip.mp4"), "old");
    EXPECT_EQ(readFile(dir + "/README"), "old readme");
    EXPECT_FALSE(fs::exists(dir + "/tempFileX"));
    fs::remove_all(dir);
}

TEST(Filing, PageDescriptionIsJsonInItsKeyOrderWhateverTheTitleHolds) {
    // The title holds what breaks JSON put together by hand: quotes, a backslash, a line break, a
    // control character and a byte that is not valid UTF-8. That last byte has to come back as the
    // replacement character U+FFFD, while the others come back unchanged.
    std::string text = filing::mediaSidecarJson("He said \"hi\" \\ back\n\x01 \xff",
                                                "http://h/v.mp4", "/shots/1.png");
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them, and
    // the check of their order would then prove nothing.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "runtime", "text", "detail", "date", "image",
                                              "link", "request"}));
    EXPECT_EQ(doc["title"], "He said \"hi\" \\ back\n\x01 \xEF\xBF\xBD");
    EXPECT_EQ(doc["runtime"], 0);
    EXPECT_EQ(doc["detail"], "http://h/v.mp4");
    EXPECT_EQ(doc["image"], "/shots/1.png");
}

// ---- The download bar in the controller ---------------------------------------------------

Config downloadsConfig() {
    Config c = testConfig();
    return c;
}

// Members are built in the order they are declared, so `dir` has to come before `server`, which is
// given its path. `app` stays empty until a test calls start(), because the edition differs
// between tests.
struct Downloads : ::testing::Test {
    std::string dir = makeTempDir("dlserver");
    StandIn server{dir};
    std::unique_ptr<ControllerRun> app;
    std::vector<std::string> tabs;

    void start(const std::string& edition = "marlin") {
        ASSERT_GT(server.port(), 0) << "the stand-in server did not start";
        app = std::make_unique<ControllerRun>("downloads", edition, downloadsConfig());
        // New tabs are recorded instead of opened, so a test can check both how many were asked
        // for and their addresses.
        app->c->downloads.openInNewTab = [this](const std::string& a) { tabs.push_back(a); };
    }
    BrowseriPadViewController& c() { return *app->c; }
    // Waits until no download is under way.
    bool settle() {
        // The wait runs the main loop, which the downloads need to finish, and gives up after 30
        // seconds with false. A failed bar may stay in `active`, but it is no longer Loading and
        // so does not hold up the wait. Callers still have to check the bar's state to learn how
        // the download ended.
        return waitUntil([this] {
            for (auto& d : c().downloads.active)
                if (d.bar->state() == DownloadBar::State::Loading)
                    return false;
            return true;
        });
    }
    // The records of downloads that can be resumed carry the same prefix, so an empty result means
    // that neither bodies nor records are left.
    std::vector<std::string> tempFiles() { return namesStartingWith(app->docs(), "tempFile"); }
    void TearDown() override {
        // The controller goes first: its teardown runs the main loop once more and removes its own
        // home. Only then does the folder the server reads from go.
        app.reset();
        fs::remove_all(dir);
    }
};

TEST_F(Downloads, AFinishedDownloadIsFiledUnescapedWithoutItsQueryAndListed) {
    start();
    auto bar = c().downloadVideo(server.url("/files/My%20Clip.mp4?size=300000&token=abc"));
    ASSERT_TRUE(bar);
    EXPECT_FALSE(c().downloads.uiDownloadView->hidden());
    EXPECT_TRUE(bar->isDescendantOf(c().downloads.uiDownloadView.get()));
    ASSERT_TRUE(settle());
    EXPECT_EQ(readFile(app->docs() + "/My Clip.mp4"), pattern(300000));
    EXPECT_TRUE(tempFiles().empty());
    // A download that went well takes its bar off the panel, and the panel hides once nothing is
    // left to show. Failures and changed names keep their bar, as later tests check.
    EXPECT_EQ(bar->superview(), nullptr);
    EXPECT_TRUE(c().downloads.uiDownloadView->hidden());
    auto& names = c().library.names;
    EXPECT_NE(std::find(names.begin(), names.end(), "My Clip.mp4"), names.end());
    // A player edition opens no tab.
    EXPECT_TRUE(tabs.empty());
}

TEST_F(Downloads, ABrowserEditionOpensOneTabOnTheDownloadedVideosPage) {
    start("kestrel");
    c().downloadVideo(server.url("/files/a.mp4?size=1000"));
    ASSERT_TRUE(settle());
    // The whole list is compared, so a second tab for the same download would fail here as well.
    EXPECT_EQ(tabs, (std::vector<std::string>{companion::baseURL(companion::kDownloadsPage)}));
    EXPECT_EQ(readFile(app->docs() + "/a.mp4"), pattern(1000));
}

TEST_F(Downloads, ProgressFollowsTheLengthAndWithoutOneShowsTheBytes) {
    start();
    // `expected` is the length the bar should know during the transfer, with -1 for none. Each row
    // asks for a slow transfer so that the bar can be looked at before it is done.
    struct Case {
        std::string query;
        long long expected;
    } cases[] = {
        {"size=400000&slow=0.02", 400000},
        {"size=400000&slow=0.02&range=1", 400000},
        {"size=400000&slow=0.02&nolength=1", -1},
    };
    for (const auto& k : cases) {
        auto bar = c().downloadVideo(server.url("/files/p.bin?" + k.query));
        ASSERT_TRUE(bar);
        // Past 100000 of 400000 bytes the progress is at least a quarter, so the lower bound of
        // 0.2 below holds however late the loop looks.
        ASSERT_TRUE(waitUntil([&] { return bar->receivedBytes() > 100000; })) << k.query;
        EXPECT_EQ(bar->expectedBytes(), k.expected) << k.query;
        if (k.expected > 0) {
            EXPECT_GT(bar->progress(), 0.2f) << k.query;
            EXPECT_LT(bar->progress(), 1.0f) << k.query;
            EXPECT_TRUE(bar->describe().ends_with("%")) << bar->describe();
        } else {
            EXPECT_EQ(bar->progress(), 0.0f) << k.query;
            EXPECT_TRUE(bar->describe().ends_with("KB") || bar->describe().ends_with("MB"))
                << bar->describe();
        }
        ASSERT_TRUE(settle());
        EXPECT_EQ(bar->state(), DownloadBar::State::Finished) << k.query;
    }
    // The three rows ask for the same file name, so the second and third results are filed with
    // numbers. Comparing all three shows that a missing length or a range answer does not change
    // what is stored.
    EXPECT_EQ(readFile(app->docs() + "/p.bin"), pattern(400000));
    EXPECT_EQ(readFile(app->docs() + "/p (2).bin"), pattern(400000));
    EXPECT_EQ(readFile(app->docs() + "/p (3).bin"), pattern(400000));
}

TEST_F(Downloads, ABrokenOrRefusedTransferIsReportedAndLeavesNoFile) {
    start();
    // `says` is a part of the text the bar must show. A refusal names its HTTP status, while a
    // transfer cut off after 100000 of 300000 bytes only says that it failed.
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {"/files/cut.mp4?size=300000&cut=100000", "failed"},
        {"/files/missing.mp4?status=404", "HTTP 404"},
        {"/files/gone.mp4?status=500", "HTTP 500"},
    };
    for (const auto& k : cases) {
        auto bar = c().downloadVideo(server.url(k.path));
        ASSERT_TRUE(bar);
        ASSERT_TRUE(settle()) << k.path;
        EXPECT_EQ(bar->state(), DownloadBar::State::Failed) << k.path;
        EXPECT_NE(bar->describe().find(k.says), std::string::npos) << bar->describe();
        // The bar stays on the shown panel to say so; nothing was filed.
        EXPECT_TRUE(bar->isVisible()) << k.path;
        EXPECT_TRUE(tempFiles().empty()) << k.path;
    }
    // No connection at all.
    auto bar = c().downloadVideo("http://127.0.0.1:1/files/none.mp4");
    ASSERT_TRUE(bar);
    ASSERT_TRUE(settle());
    EXPECT_EQ(bar->state(), DownloadBar::State::Failed);
    for (auto name : {"cut.mp4", "missing.mp4", "gone.mp4", "none.mp4"})
        EXPECT_FALSE(fs::exists(app->docs() + "/" + name)) << name;
    EXPECT_TRUE(tempFiles().empty());
    // Hiding the panel clears what the failures said.
    c().hideDownloads();
    // Failed downloads stay in `active` so that their bars can be read. Hiding the panel is what
    // drops them.
    EXPECT_TRUE(c().downloads.active.empty());
    EXPECT_TRUE(c().downloads.uiDownloadView->hidden());
}

TEST_F(Downloads, EncodedBodiesAreFiledDecodedAndWebPagesAreRefused) {
    start();
    // Bytes that do not compress: their encoded length is larger than the file.
    std::string noise(3000000, '\0');
    // A generator with a fixed start gives the same noise on every run, so a failure can be
    // repeated. The start must not be zero, since shifts and exclusive ors would then give zeros
    // for ever and the data would compress.
    std::uint64_t x = 88172645463325252ull;
    for (auto& ch : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
    }
    // The file goes into the server's folder, where the /static/ address below finds it.
    writeFile(dir + "/noise.mkv", noise);
    // The two packed rows err in opposite directions. The repeating pattern shrinks, so more bytes
    // are written than the header announces, while the noise grows, so fewer are. A bar that
    // compared the file with the announced length would refuse both.
    struct Case {
        std::string path, file;
        bool filed;
        std::string content;
    } cases[] = {
        // Compressed although we asked for the bytes as they are: the length counts the
        // encoded bytes, the file holds the decoded ones.
        {"/files/packed.mp4?size=5000000&gzip=1", "packed.mp4", true, pattern(5000000)},
        {"/static/noise.mkv?gzip=1", "noise.mkv", true, noise},
        // An error page with a success status, called HTML or not, is not a video.
        {"/files/page.mp4?page=1&ctype=text/html", "page.mp4", false, ""},
        {"/files/hidden.mp4?page=1", "hidden.mp4", false, ""},
        // A video some server calls HTML is still a video.
        {"/files/mislabelled.mp4?size=4000&ctype=text/html", "mislabelled.mp4", true,
         pattern(4000)},
        // A page asked for by name is what was asked for.
        {"/files/saved.html?page=1&ctype=text/html", "saved.html", true,
         "<!DOCTYPE html>\n<html><head><title>Not here</title></head></html>\n"},
    };
    for (const auto& k : cases) {
        auto bar = c().downloadVideo(server.url(k.path));
        ASSERT_TRUE(bar);
        ASSERT_TRUE(settle()) << k.path;
        EXPECT_EQ(bar->state(), k.filed ? DownloadBar::State::Finished : DownloadBar::State::Failed)
            << k.path << ": " << bar->describe();
        EXPECT_EQ(fs::exists(app->docs() + "/" + k.file), k.filed) << k.path;
        if (k.filed)
            EXPECT_EQ(readFile(app->docs() + "/" + k.file), k.content) << k.path;
        else
            EXPECT_NE(bar->describe().find("web page"), std::string::npos) << bar->describe();
        EXPECT_TRUE(tempFiles().empty()) << k.path;
    }
}

TEST_F(Downloads, TheBodyReachesTheFileWhileTheMainThreadIsBusy) {
    start();
    // 32 MiB, or 33554432 bytes.
    const size_t size = 32u << 20;
    auto bar = c().downloadVideo(server.url("/files/big.mp4?size=" + std::to_string(size)));
    ASSERT_TRUE(bar);
    // The main loop runs nothing meanwhile: the network thread writes the file itself and
    // tells the main thread only of its progress.
    bool written = false;
    // The loop sleeps instead of calling waitUntil, which would run the main loop and spoil the
    // test. 1200 rounds of 50 milliseconds bound the wait at about a minute.
    for (int i = 0; i < 1200 && !written; ++i) {
        std::error_code ec;
        // With an error code the call does not throw when the file is not there yet. It returns
        // the largest possible value, which never equals `size`, so the loop simply tries again.
        written = fs::file_size(bar->tempPath(), ec) == size;
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(written) << "the body waited for the main thread";
    // A notice queued for every piece of the body would pile up here while the loop stands still.
    // The low bound demands that progress reports are merged or held back.
    EXPECT_LT(platform::RunLoop::main().pendingCount(), 16u);
    // Only now does the main loop run, so that the download can be finished and filed under its
    // real name.
    ASSERT_TRUE(settle());
    EXPECT_EQ(bar->state(), DownloadBar::State::Finished);
    EXPECT_EQ(readFile(app->docs() + "/big.mp4"), pattern(size));
}

TEST_F(Downloads, TwoDownloadsAtOnceEachHaveTheirOwnFile) {
    start();
    auto a = c().downloadVideo(server.url("/files/first.mp4?size=200000&slow=0.01"));
    auto b = c().downloadVideo(server.url("/files/second.mp4?size=150000&slow=0.01"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->tempPath(), b->tempPath());
    EXPECT_EQ(tempFiles().size(), 2u);
    // Stacked in the panel, one above the other.
    EXPECT_NE(a->frame().y(), b->frame().y());
    ASSERT_TRUE(settle());
    EXPECT_EQ(readFile(app->docs() + "/first.mp4"), pattern(200000));
    EXPECT_EQ(readFile(app->docs() + "/second.mp4"), pattern(150000));
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(Downloads, ANameClashKeepsTheOldFileAndFilesTheNewOneBesideIt) {
    start();
    // The old file has to be there before the download is filed, or there would be no clash to
    // settle.
    writeFile(app->docs() + "/clip.mp4", "the old clip");
    c().downloadVideo(server.url("/files/clip.mp4?size=5000"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(readFile(app->docs() + "/clip.mp4"), "the old clip");
    EXPECT_EQ(readFile(app->docs() + "/clip (2).mp4"), pattern(5000));
}

TEST_F(Downloads, HostileNamesStayInTheLibrary) {
    start();
    // The first name decodes to "../../escaped.mp4" and keeps only its last part. The second
    // decodes to "..", which leaves nothing, so it gets a made-up name. That is why exactly one
    // file beginning with "Download " is expected below.
    for (auto path : {"/files/..%2F..%2Fescaped.mp4?size=100", "/files/%2E%2E?size=100"}) {
        c().downloadVideo(server.url(path));
        ASSERT_TRUE(settle());
    }
    EXPECT_FALSE(fs::exists(fs::path(app->home) / "escaped.mp4"));
    EXPECT_EQ(readFile(app->docs() + "/escaped.mp4"), pattern(100));
    EXPECT_EQ(namesStartingWith(app->docs(), "Download ").size(), 1u);
}

TEST_F(Downloads, NamesTheLibraryWouldHideAreFiledUnderOnesItShowsAndTheBarSaysSo) {
    start();
    // An empty `filed` stands for a made-up name, which is read from the bar instead. "cut%00.mkv"
    // first loses all up to the NUL and then its leading dot, leaving "mkv". Bytes that are not
    // valid UTF-8 each become U+FFFD. This includes %C0%AF, an overlong spelling of a slash, which
    // must not turn into a separator.
    struct Case {
        std::string path, filed;
    } cases[] = {
        {"/files/.hidden.mp4?size=100", "hidden.mp4"},
        {"/files/...?size=100", ""},
        {"/files/tempFile-x.mp4?size=100", "Download tempFile-x.mp4"},
        {"/files/blank%20take.mp4?size=100", "Download blank take.mp4"},
        {"/files/cut%00.mkv?size=100", "mkv"},
        {"/files/notes.db-wal?size=100", "notes.db-wal.download"},
        {"/files/caf%E9%FF.mp4?size=100", "caf\xEF\xBF\xBD\xEF\xBF\xBD.mp4"},
        {"/files/%C0%AFover.mp4?size=100", "\xEF\xBF\xBD\xEF\xBF\xBDover.mp4"},
    };
    for (const auto& k : cases) {
        auto bar = c().downloadVideo(server.url(k.path));
        ASSERT_TRUE(bar);
        ASSERT_TRUE(settle()) << k.path;
        ASSERT_EQ(bar->state(), DownloadBar::State::Finished) << k.path;
        // The 9 is the length of "filed as ", so what remains is the name alone. The search runs
        // from the end, in case the download's own name holds the same words.
        const std::string filed =
            k.filed.empty() ? bar->describe().substr(bar->describe().rfind("filed as ") + 9)
                            : k.filed;
        EXPECT_EQ(readFile(app->docs() + "/" + filed), pattern(100)) << k.path;
        auto& names = c().library.names;
        EXPECT_NE(std::find(names.begin(), names.end(), filed), names.end()) << k.path;
        // The bar stays on the shown panel to say where the file went.
        EXPECT_TRUE(bar->isVisible()) << k.path;
        EXPECT_TRUE(bar->describe().ends_with(" done, filed as " + filed)) << bar->describe();
    }
    // A name the library shows needs no word.
    auto bar = c().downloadVideo(server.url("/files/plain.mp4?size=100"));
    // This is the counterpart to the rows above: with nothing to tell, the text ends at "done" and
    // the bar leaves the panel.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(bar->describe().ends_with(" done")) << bar->describe();
    EXPECT_EQ(bar->superview(), nullptr);
}

TEST_F(Downloads, ADownloadBrokenOffAtExitIsOfferedAgainAndContinuesWhereItStopped) {
    start();
    auto bar = c().downloadVideo(server.url("/files/long.mp4?size=2000000&slow=0.01"));
    // `noetag` makes the server leave out the tag that identifies this version of the file.
    // Without it nobody could tell later whether the rest still belongs to the same file, so this
    // download cannot be resumed.
    auto plain = c().downloadVideo(server.url("/files/plain.mp4?size=2000000&slow=0.01&noetag=1"));
    ASSERT_TRUE(bar && plain);
    // Both need some bytes on disk before they are broken off. At 200000 of 2000000, sent slowly,
    // neither is near its end.
    ASSERT_TRUE(waitUntil(
        [&] { return bar->receivedBytes() > 200000 && plain->receivedBytes() > 200000; }));
    // The application ends: what can be resumed stays with its record, the rest goes.
    const std::string kept = bar->tempPath(), gone = plain->tempPath();
    // Every bar is suspended before the list is cleared, since suspending is the step that decides
    // what stays on disk. `bar` and `plain` still hold their objects, and the paths were copied
    // beforehand.
    for (auto& d : c().downloads.active)
        d.bar->suspend();
    c().downloads.active.clear();
    ASSERT_TRUE(fs::exists(kept) && fs::exists(kept + ".json"));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(gone + ".json"));
    const auto keptSize = fs::file_size(kept);

    // Left by earlier runs: one whose file has changed on the server since, one older than a
    // week, and one without its record.
    const std::string docs = app->docs();
    // The content is all "x", unlike anything the server sends. Had the download wrongly continued
    // from these 1000 bytes, the comparison with the pattern at the end would fail.
    writeFile(docs + "/tempFileChanged", std::string(1000, 'x'));
    writeFile(docs + "/tempFileChanged.json",
              nlohmann::json{{"url", server.url("/files/changed.mp4?size=300000")},
                             {"etag", "\"an older version\""}}
                  .dump());
    writeFile(docs + "/tempFileOld", "old");
    writeFile(
        docs + "/tempFileOld.json",
        nlohmann::json{{"url", server.url("/files/old.mp4?size=3")}, {"etag", "\"p3\""}}.dump());
    // Eight days is just past the limit of a week. The time has to be set after the file is
    // written, because writing would make it new again.
    fs::last_write_time(docs + "/tempFileOld",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    writeFile(docs + "/tempFileLost", "lost");
    // One that had every byte already when the application ended.
    writeFile(docs + "/tempFileWhole", pattern(5000));
    writeFile(
        docs + "/tempFileWhole.json",
        nlohmann::json{{"url", server.url("/files/whole.mp4?size=5000")}, {"etag", "\"p5000\""}}
            .dump());

    c().offerPartialDownloads();
    EXPECT_FALSE(fs::exists(docs + "/tempFileOld"));
    EXPECT_FALSE(fs::exists(docs + "/tempFileOld.json"));
    EXPECT_FALSE(fs::exists(docs + "/tempFileLost"));
    std::vector<std::string> offered;
    // Each partial download asks in its own alert, and dismissing one brings the next to the
    // front. Button 1 resumes. The loop ends when no alert is left, so an unexpected offer would
    // show up in the list.
    while (auto alert = app->frontAlert()) {
        ASSERT_EQ(alert->title(), "Resume Download");
        offered.push_back(alert->message());
        alert->dismissWithButtonIndex(1);
    }
    // The order of the offers depends on how the folder is read, so the messages are sorted before
    // they are compared.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{
                           "changed.mp4 was broken off after 1000 bytes.",
                           "long.mp4 was broken off after " + std::to_string(keptSize) + " bytes.",
                           "whole.mp4 was broken off after 5000 bytes.",
                       }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(readFile(docs + "/long.mp4"), pattern(2000000));
    EXPECT_EQ(readFile(docs + "/changed.mp4"), pattern(300000));
    EXPECT_EQ(readFile(docs + "/whole.mp4"), pattern(5000));
    EXPECT_TRUE(tempFiles().empty());
    // The kept file went on from where it stopped; the changed one came again whole.
    std::string calls = http(server.url("/test/calls")).body;
    // The server notes each range request with its path and starting byte. A start equal to the
    // size kept on disk shows that no byte was fetched twice and none was skipped.
    EXPECT_NE(calls.find("RANGE /files/long.mp4 " + std::to_string(keptSize)), std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("RANGE /files/changed.mp4"), std::string::npos) << calls;

    // Discarded, a partial download goes for good.
    writeFile(docs + "/tempFileAgain", "abc");
    writeFile(
        docs + "/tempFileAgain.json",
        nlohmann::json{{"url", server.url("/files/again.mp4?size=9")}, {"etag", "\"p9\""}}.dump());
    c().offerPartialDownloads();
    auto alert = app->frontAlert();
    ASSERT_TRUE(alert);
    // Button 0 discards. The body and its record must both go, or the same offer would come back
    // at the next start.
    alert->dismissWithButtonIndex(0);
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_FALSE(fs::exists(docs + "/again.mp4"));
}

TEST_F(Downloads, AMediaFoundDownloadIsDescribedUnderItsSavedName) {
    start();
    // The title is longer than sixty characters and has quotes and a backslash within that length,
    // so cutting and escaping are tested together. The cut has to count the characters of the
    // title and not those of its escaped form.
    std::string title = "A \"quoted\" title \\ with a backslash, long enough to be cut at sixty "
                        "characters";
    std::string url = server.url("/files/Page%20Clip.mp4?size=2000&sid=1");
    auto bar = c().downloadMedia(url, title, "/shots/page.png");
    ASSERT_TRUE(bar);
    // Across the main view, 35 points below its top.
    EXPECT_EQ(bar->superview(), c().view().get());
    EXPECT_EQ(bar->frame().y(), 35);
    EXPECT_EQ(bar->frame().height(), 12);
    EXPECT_EQ(bar->frame().width(), c().view()->frame().width());
    std::string sidecar = app->privateDocs() + "/Page Clip.mp4.json";
    // The description is read before settle(), so it has to be written when the download starts
    // and not when it ends.
    auto doc = nlohmann::json::parse(readFile(sidecar));
    EXPECT_EQ(doc["title"], title.substr(0, 60));
    EXPECT_EQ(doc["detail"], url);
    EXPECT_EQ(doc["image"], "/shots/page.png");
    ASSERT_TRUE(settle());
    EXPECT_EQ(readFile(app->docs() + "/Page Clip.mp4"), pattern(2000));

    // Filed under another name, the description follows it.
    bar = c().downloadMedia(url, "Second", "/shots/two.png");
    ASSERT_TRUE(settle());
    EXPECT_EQ(
        nlohmann::json::parse(readFile(app->privateDocs() + "/Page Clip (2).mp4.json"))["title"],
        "Second");
    // The first description must still hold its own title. Both downloads start out with the same
    // name, so writing the second one under that name for good would have replaced it.
    EXPECT_EQ(nlohmann::json::parse(readFile(sidecar))["title"], title.substr(0, 60));

    // A download that fails leaves no description behind, whether it was refused, broke
    // off or sent a page.
    for (auto path :
         {"/files/Gone%20Clip.mp4?status=404", "/files/Cut%20Clip.mp4?size=300000&cut=1000",
          "/files/Page%20Only.mp4?page=1&ctype=text/html"}) {
        bar = c().downloadMedia(server.url(path), "Failing", "/shots/f.png");
        ASSERT_TRUE(bar);
        ASSERT_TRUE(settle()) << path;
        EXPECT_EQ(bar->state(), DownloadBar::State::Failed) << path;
    }
    for (auto name : {"Gone Clip.mp4", "Cut Clip.mp4", "Page Only.mp4"}) {
        // Since descriptions are written at the start, a failure has to remove them again.
        // Otherwise they would describe videos that do not exist.
        EXPECT_FALSE(fs::exists(app->privateDocs() + "/" + name + ".json")) << name;
        EXPECT_FALSE(fs::exists(app->docs() + "/" + name)) << name;
    }
}

TEST_F(Downloads, AThemeVideoOfAPlayerEditionBecomesTheTheme) {
    start();
    c().downloadTheme(server.url("/files/Ocean_theme.mp4?size=3000"));
    ASSERT_TRUE(settle());
    std::string theme = app->privateDocs() + "/themes/Ocean_theme.mp4";
    EXPECT_EQ(readFile(theme), pattern(3000));
    // A theme goes to the private themes folder instead of the library, and the setting checked
    // next holds its full path.
    EXPECT_FALSE(fs::exists(app->docs() + "/Ocean_theme.mp4"));
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey("backgroundVid"), theme);
}

TEST_F(Downloads, AnHdVideoIsOptimisedStraightFromItsAddress) {
    start();
    // A small Matroska clip the movie player cannot open as it is.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:"
                           "size=64x48:rate=10 -f lavfi -i sine=duration=1 -c:v mpeg4 -c:a mp2 '" +
                           dir + "/hd clip.mkv'")
                              .c_str()),
              0);
    // This leftover has to be gone as soon as the call returns, before the main loop has run at
    // all.
    writeFile(app->docs() + "/out2.mp4", "an older run");
    c().downloadHDVideo(server.url("/static/hd%20clip.mkv"));
    EXPECT_FALSE(fs::exists(app->docs() + "/out2.mp4"));
    EXPECT_TRUE(c().browser.browserView->hidden());
    // The optimiser writes the picture and the sound beside each other in the library.
    ASSERT_TRUE(waitUntil(
        [&] {
            return fs::exists(app->docs() + "/hd clip.mkv.mp4") &&
                   fs::exists(app->docs() + "/hd clip.mkv.aud");
        },
        60));
    // The files can exist before the optimiser has finished writing them, so their presence alone
    // is not the end. Joining waits for the runs themselves. It also has to come before clear(),
    // because destroying a thread that is still joinable ends the program.
    for (auto& run : c().playback.transcodeRuns)
        if (run.joinable())
            run.join();
    c().playback.transcodeRuns.clear();
    // What the run reported reaches the grid before the controller goes.
    platform::RunLoop::main().runFor(0.5);
    EXPECT_TRUE(c().library.optimizeFailures.empty());
}

} // namespace
} // namespace kestrel::test
