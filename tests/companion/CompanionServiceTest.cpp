// The companion service over HTTP, against pages, a mail server and a radio stream served on
// loopback: every path of the contract, the media check with its safe forms, metadata, the
// Kindle converter and now playing.
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "companion/Html.h"
#include "companion/Server.h"
#include "tests/companion/TestSupport.h"

namespace fs = std::filesystem;
using namespace companion;
using namespace companion::test;

namespace {

// Builds a page just around `bytes` long with its only media element at the very end. Filler is
// added while the total stays below `bytes`, and then the short tail follows. A reader that
// stopped at a size limit and searched what it had would find no media.
std::string bigPage(size_t bytes, const std::string& media) {
    std::string html = "<html><head><title>Big</title></head><body>";
    std::string filler = "<div class='row'><p>Some text of a long page, with a "
                         "<a href='/other.html'>link</a> and <span>more</span>.</p></div>\n";
    while (html.size() + filler.size() < bytes)
        html += filler;
    html += "<video src='" + media + "'></video></body></html>";
    return html;
}

// A self-signed certificate for 127.0.0.1 with its key, in one PEM file under `dir`, made by
// the openssl program.
fs::path makeCertificate(const fs::path& dir) {
    // Certificate and key are first written to two files and then joined, certificate first. The
    // steps are chained with "&&", so the joined file appears only if openssl succeeded. The
    // subjectAltName entry is there because TLS clients match an IP address in the URL against it.
    fs::create_directories(dir);
    fs::path pem = dir / "secure-host.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      pem.string() + ".key' -out '" + pem.string() + ".crt' 2>/dev/null && cat '" +
                      pem.string() + ".crt' '" + pem.string() + ".key' > '" + pem.string() + "'";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path. The path is returned even after a failure.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
    return pem;
}

// A stream that sends ICY metadata every `interval` bytes, then keeps sending audio until
// the client goes away (bounded).
void icyStream(mg_connection* c) {
    // The icy-metaint header announces this number, and exactly that many audio bytes must stand
    // before each metadata block, or a reader would take sound for a length byte.
    const int interval = 1000;
    mg_printf(c,
              "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Test FM\r\n"
              "icy-metaint: %d\r\n\r\n",
              interval);
    std::string audio(interval, '\x55');
    std::string empty(1, '\0');
    std::string meta = "StreamTitle='Band Name - Song Title';StreamUrl='';";
    // Metadata is padded with zeros to a multiple of 16. The text here has 50 characters: (50 +
    // 15) / 16 is 4, times 16 is 64.
    meta.resize((meta.size() + 15) / 16 * 16, '\0');
    // The length byte counts units of 16 bytes, so 64 bytes of metadata are announced as 4.
    std::string block = std::string(1, static_cast<char>(meta.size() / 16)) + meta;
    // An empty block first: readers must wait for one with a title.
    if (mg_write(c, audio.data(), audio.size()) <= 0 || mg_write(c, empty.data(), 1) <= 0)
        return;
    // The bound keeps a client that never leaves from holding the handler for good: 200 rounds of
    // 1000 audio bytes and a 65-byte block are 213000 bytes.
    for (int i = 0; i < 200; ++i) {
        if (mg_write(c, audio.data(), audio.size()) <= 0 ||
            mg_write(c, block.data(), block.size()) <= 0)
            return;
    }
}

// Fixture that starts one origin and two companion servers for a whole suite and shares them
// through static members, so its tests must leave them as they found them. Tests build addresses
// with origin->url() for the pages to fetch and with at() for the service itself. A fixture
// derived from this one is a suite of its own, for which the setup and teardown run again.
class CompanionService : public ::testing::Test {
protected:
    // The order matters: routes are registered, then the origin starts, and only then are its
    // addresses used in the configuration, because they contain the port it was given.
    static void SetUpTestSuite() {
        origin = new Origin();
        Origin& o = *origin;
        o.page("/video-src.html", "<html><body><video src='/media/clip.mp4'></video></body>");
        o.page("/sources.html", "<video><source src='movie.webm' type='video/webm'>"
                                "<source src='movie.mp4' type='video/mp4'></video>");
        o.page("/og.html", "<html><head><meta property='og:video' "
                           "content='http://cdn.test/og.mp4'></head><body>x</body></html>");
        o.page("/link.html", "<p>Download <a href='files/film.mp4'>the film</a></p>");
        o.page("/nothing.html", "<html><body><p>No media here.</p></body></html>");
        // Targets on the origin itself are given as paths, since its port is not known at this
        // point.
        o.redirect("/redirect", "/video-src.html");
        o.redirect("/to-file", "file:///etc/passwd");
        // This and the next redirect start from a permitted loopback page and lead to a refused
        // address, so they show whether the target of a redirect is judged too.
        o.redirect("/to-private", "http://10.11.12.13/page.html");
        o.redirect("/to-zero", "http://0.0.0.0:" + std::to_string(1) + "/");
        o.redirect("/loop", "/loop");
        // 600 KiB against the 512 KiB limit set below.
        o.page("/large.html", bigPage(600 * 1024, "/big.mp4"));
        // The same excess without a Content-Length: 10 chunks of 64 KiB are 640 KiB. The limit can
        // only be applied here by counting the bytes as they arrive.
        o.route("/large-chunked.html", [](mg_connection* c) {
            mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n");
            std::string chunk(64 * 1024, 'x');
            for (int i = 0; i < 10; ++i)
                if (mg_send_chunk(c, chunk.data(), chunk.size()) < 0)
                    return;
            // A chunk of length zero ends the body.
            mg_send_chunk(c, "", 0);
        });
        o.hang("/never.html");
        // The length of 2048 is what the size check expects to read back.
        o.page("/stream.mp4", std::string(2048, '\0'), "video/mp4");
        o.page("/article.html",
               "<html><head><title>A Long Read</title></head><body><nav>Menu</nav><article>"
               "<h1>A Long Read</h1><p>The first paragraph.</p><p>The second one.</p>"
               "</article></body></html>");
        o.page("/image.png", "\x89PNG....", "image/png");
        o.route("/radio", &icyStream);
        // The metadata source knows one film.
        o.route("/meta-source", [](mg_connection* c) {
            // The query string is null when the request has none, so each comparison tests the
            // pointer first. It is still percent-encoded, so the comparisons also pin how the
            // service writes it: a blank in the title must arrive as "%20".
            const char* q = mg_get_request_info(c)->query_string;
            // This answer for the one known film is the default. The branches below replace it for
            // two other titles, and the last one turns away whatever is not that film.
            std::string body = R"({"title":"The Movie","image":"http://img.test/p.jpg",)"
                               R"("detail":"A film.","link":"http://info.test/m"})";
            // Hostile answers: nested without end, or other kinds where text belongs.
            if (q && std::string(q) == "t=Deep&y=2020")
                body = R"({"title":"Deep","image":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
            else if (q && std::string(q) == "t=Typed&y=2021")
                body = R"({"title":{"a":[1,2]},"image":["http://img.test/x.jpg"],"detail":7,)"
                       R"("link":"http://info.test/t"})";
            else if (!q || std::string(q) != "t=The%20Movie&y=2019") {
                // An unknown title gets 404 with an empty body, which the service has to treat as
                // "no more than the guess".
                mg_printf(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            mg_printf(c,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: %zu\r\n\r\n",
                      body.size());
            mg_write(c, body.data(), body.size());
        });
        ASSERT_TRUE(o.start());

        data = fs::temp_directory_path() / ("companion-test-" + std::to_string(getpid()));
        fs::create_directories(data / "themes");
        // The backgrounds page is expected to list this file under the name "Ocean", so the
        // "_theme" part and the extension are left out of the label.
        std::ofstream(data / "themes" / "Ocean_theme.mp4") << "not really a video";
        fs::path script = data / "page-script.js";
        std::ofstream(script) << "function getKestrelLink(){return '';}\n";

        Config c;
        // The origin listens on loopback, which the address policy refuses by default. Without
        // this the service could not fetch one test page.
        c.allowLoopback = true;
        c.maxPageBytes = 512 * 1024;
        // The hanging page is ended by this limit. The media check test allows five seconds, well
        // above it.
        c.fetchTimeoutMs = 1500;
        c.connectTimeoutMs = 1000;
        c.maxRedirects = 3;
        c.pageScript = script.string();
        // The second station points at a loopback port where nothing is expected to listen, which
        // gives a connection failure without leaving the machine.
        c.stations = {{"Test FM", "128", o.url("/radio")},
                      {"Gone FM", "64", "http://127.0.0.1:1/none"}};
        // "%s" is replaced by the title and "%y" by the year: The.Movie.2019 asks for
        // "t=The%20Movie&y=2019".
        c.metadataSource = o.url("/meta-source") + "?t=%s&y=%y";
        service = new Server(c, data.string());
        // Port 0 lets the system choose a free port; at() reads the real one back from the server.
        ASSERT_TRUE(service->start("127.0.0.1", 0));

        // The same configuration with loopback refused. Since this is the only difference, an
        // address that works on `service` and fails here was stopped by the policy.
        Config strict = c;
        strict.allowLoopback = false;
        strictService = new Server(strict, data.string());
        ASSERT_TRUE(strictService->start("127.0.0.1", 0));
    }

    // The origin lets go of its hanging requests first, then the servers that use it are destroyed
    // before the origin itself. The data directory goes last because both servers were given it.
    static void TearDownTestSuite() {
        origin->release();
        delete service;
        delete strictService;
        delete origin;
        fs::remove_all(data);
    }

    // Address of a path on the service, or on another server if one is named. The slash is added
    // here, so `path` is given without one.
    static std::string at(const std::string& path, const Server* s = nullptr) {
        return "http://127.0.0.1:" + std::to_string((s ? s : service)->port()) + "/" + path;
    }

    static Origin* origin;
    static Server* service;
    static Server* strictService;
    static fs::path data;
};

Origin* CompanionService::origin = nullptr;
Server* CompanionService::service = nullptr;
Server* CompanionService::strictService = nullptr;
fs::path CompanionService::data;

TEST_F(CompanionService, MediaCheckAnswersInTheContractForm) {
    // `media` is a std::string because it often contains the origin's port, known only at run
    // time. The other columns are fixed text.
    struct Case {
        const char* page;
        std::string media; // "" for none
        const char* status;
        const char* foundIn;
    } cases[] = {
        {"/video-src.html", origin->url("/media/clip.mp4"), "found", "video"},
        {"/sources.html", origin->url("/movie.webm"), "found", "source"},
        {"/og.html", "http://cdn.test/og.mp4", "found", "meta"},
        {"/link.html", origin->url("/files/film.mp4"), "found", "link"},
        {"/nothing.html", "", "none", ""},
        {"/redirect", origin->url("/media/clip.mp4"), "found", "video"},
        {"/stream.mp4", origin->url("/stream.mp4"), "found", "address"},
        {"/large.html", "", "error", ""},
        {"/large-chunked.html", "", "error", ""},
        {"/never.html", "", "error", ""},
        {"/missing.html", "", "none", ""},
    };
    // An oversized or silent page is expected as "error", while a page that was answered but holds
    // no media, or does not exist, is "none". For /stream.mp4 the address itself is the media, so
    // Found-In says "address".
    for (const Case& c : cases) {
        auto started = std::chrono::steady_clock::now();
        // The page address is appended without escaping, which works because "url" takes the rest
        // of the query.
        HttpAnswer a = get(at("gfv/check.php?url=") + origin->url(c.page));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(a.ok) << c.page;
        // The outcome of a check travels in the Status field of the body; the HTTP status stays
        // 200 for failed checks as well.
        EXPECT_EQ(a.status, 200) << c.page;
        EXPECT_TRUE(a.contentType.starts_with("text/plain")) << c.page;
        EXPECT_EQ(mediaAddressFromAnswer(a.body), c.media) << c.page << "\n" << a.body;
        EXPECT_EQ(answerField(a.body, "Status: "), c.status) << c.page << "\n" << a.body;
        EXPECT_EQ(answerField(a.body, "Found-In: "), c.foundIn) << c.page;
        // The time limit holds for the page that never answers.
        EXPECT_LT(took, std::chrono::seconds(5)) << c.page;
    }
    HttpAnswer redirected = get(at("gfv/check.php?url=") + origin->url("/redirect"));
    // The Page field gives the address after the redirect. Relative media addresses are resolved
    // against that one.
    EXPECT_EQ(answerField(redirected.body, "Page: "), origin->url("/video-src.html"));
    HttpAnswer large = get(at("gfv/check.php?url=") + origin->url("/large.html"));
    EXPECT_NE(answerField(large.body, "Message: ").find("larger than"), std::string::npos);
    HttpAnswer never = get(at("gfv/check.php?url=") + origin->url("/never.html"));
    EXPECT_NE(answerField(never.body, "Message: ").find("in time"), std::string::npos);
}

TEST_F(CompanionService, MediaCheckWithSizeAsksTheMediaForItsLength) {
    // The form user-started checks use: "size" first, the page address last and unescaped.
    HttpAnswer a = get(at("gfv/check.php?size=0&url=") + origin->url("/stream.mp4"));
    EXPECT_EQ(mediaAddressFromAnswer(a.body), origin->url("/stream.mp4"));
    EXPECT_EQ(answerField(a.body, "Content-Length: "), "2048");
    EXPECT_EQ(answerField(a.body, "Content-Type: "), "video/mp4");
}

// Requests to `strictService` show that loopback is recognised however it is written: as a name,
// as IPv6, or as one decimal number, 127 * 16777216 + 1 = 2130706433. Requests to `service`, where
// loopback is permitted, show that other ranges, other schemes and endless redirects are refused
// regardless.
TEST_F(CompanionService, PageFetcherCannotBeTurnedAgainstItsOwnNetwork) {
    struct Case {
        std::string url;
        const Server* server;
        // A piece of the expected Message text. It makes sure the check failed for the intended
        // reason and not, for example, because a connection could not be made.
        const char* why;
    } cases[] = {
        {origin->url("/video-src.html"), strictService, "network"},
        {"http://localhost:" + std::to_string(origin->port()) + "/video-src.html", strictService,
         "network"},
        {"http://[::1]:" + std::to_string(origin->port()) + "/", strictService, "network"},
        {"http://2130706433:" + std::to_string(origin->port()) + "/", strictService, "network"},
        {"http://0.0.0.0:" + std::to_string(origin->port()) + "/", service, "network"},
        {origin->url("/to-private"), service, "network"},
        {origin->url("/to-zero"), service, "network"},
        {origin->url("/to-file"), service, "not http"},
        {origin->url("/loop"), service, "redirects"},
        {"file:///etc/passwd", service, "http"},
        {"ftp://127.0.0.1/", service, "http"},
        {"gopher://127.0.0.1:70/", service, "http"},
        {"http://127.0.0.1:1/\r\nX: y", service, "http"},
        {"", service, "http"},
    };
    for (const Case& c : cases) {
        // Here the address is escaped, so that the CR and LF of one case reach the service as part
        // of the value and do not break the request line.
        HttpAnswer a = get(at("gfv/check.php?url=", c.server) + percentEncode(c.url));
        ASSERT_TRUE(a.ok) << c.url;
        EXPECT_EQ(mediaAddressFromAnswer(a.body), "") << c.url << "\n" << a.body;
        EXPECT_EQ(answerField(a.body, "Status: "), "error") << c.url << "\n" << a.body;
        EXPECT_NE(answerField(a.body, "Message: ").find(c.why), std::string::npos) << c.url << "\n"
                                                                                   << a.body;
    }
}

TEST_F(CompanionService, EveryContractPathAnswersWithItsShape) {
    // `contains` is a fragment that has to occur somewhere in the body. For the picture it is the
    // two bytes that open a JPEG.
    struct Case {
        std::string path;
        const char* type;
        const char* contains;
    } cases[] = {
        {"history", "text/html", "Welcome to Kestrel"},
        {"marlin/?", "text/html", "Kestrel Player"},
        {"vexmoor/?", "text/html", "Kestrel HD"},
        {"Kestrel2", "text/html", "settheme://127.0.0.1:"},
        {"Kestrel2", "text/html", "seticoncolour://"},
        {"Kestrel2", "text/html", "clearhist://"},
        {"backgrounds", "text/html", "/themes/Ocean_theme.mp4\">Ocean</a>"},
        {"Kestrel/search.php?s=red%20kites", "text/html", "duckduckgo.com/html/?q=red%20kites"},
        {"Kestrel/searchmob.php?s=red%20kites", "text/html", "Results for <b>red kites</b>"},
        {"Kestrel/search.php?s=", "text/html", "Type what you are looking for"},
        {"Kestrel/search.php", "text/html", "Type what you are looking for"},
        {"videos/javascript2.txt", "text/plain", "function getKestrelLink()"},
        {"videos/dropbox8.txt", "text/plain", "YES"},
        {"Kestrel/themes/default.jpg", "image/jpeg", "\xFF\xD8"},
        {"videos/metasearch.php?f=Show%2520S02E05.mkv&nov", "text/html", "setmeta://127.0.0.1:"},
        {"radio/stations.txt", "text/plain", "Gone FM,64,http://127.0.0.1:1/none"},
        {"dlvideos", "text/html", "Downloads"},
        {"themes/Ocean_theme.mp4", "video/mp4", "not really a video"},
    };
    // An empty search and a missing one lead to the same prompt page. The name for metasearch is
    // escaped twice, as in the metadata requests.
    for (const Case& c : cases) {
        HttpAnswer a = get(at(c.path));
        ASSERT_TRUE(a.ok) << c.path;
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_TRUE(a.contentType.starts_with(c.type)) << c.path << ": " << a.contentType;
        EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.path << "\n" << a.body;
    }
    EXPECT_TRUE(get(at("videos/dropbox8.txt")).body.starts_with("YES"));
    EXPECT_EQ(get(at("nothing/here")).status, 404);
    EXPECT_EQ(get(at("Kestrel/themes/nope.jpg")).status, 404);
    // "..%2F" decodes to "../", and page-script.js really exists one level above the themes
    // directory. The 404 therefore means the path was refused, not that there was no such file.
    EXPECT_EQ(get(at("themes/..%2Fpage-script.js")).status, 404);
    // The page script is served byte for byte: Kestrel checks its digest.
    std::ifstream script(service->config().pageScript, std::ios::binary);
    // Opened in binary mode and read by iterators, so line ends and blanks are compared exactly as
    // they are on disk.
    std::string bytes((std::istreambuf_iterator<char>(script)), {});
    EXPECT_EQ(get(at("videos/javascript2.txt")).body, bytes);
}

TEST_F(CompanionService, ValuesPutIntoPagesAreEscaped) {
    // The string can break out of plain text with its tags and out of a double-quoted attribute
    // with the quote and bracket in its middle.
    std::string attack = "<script>alert('x')</script>\"><img src=x onerror=alert(1)>";
    for (std::string path : {"Kestrel/search.php?s=", "Kestrel/searchmob.php?s=",
                             "videos/metasearch.php?nov&f=", "no/such/"}) {
        // One of the four paths does not exist, which covers the error page that repeats the
        // requested path.
        HttpAnswer a = get(at(path) + percentEncode(attack));
        EXPECT_EQ(a.body.find("<script>alert"), std::string::npos) << path;
        EXPECT_EQ(a.body.find("<img src=x"), std::string::npos) << path;
        // The escaped form has to be present. Without this line, a page that dropped the value
        // altogether would also pass the two checks above.
        EXPECT_NE(a.body.find("&lt;script&gt;alert(&#39;x&#39;)"), std::string::npos) << path;
    }
    // A forged Host header is not written into the settings page's links.
    CURL* c = curl_easy_init();
    std::string body;
    // A Host entry in curl's header list replaces the one curl would send. curl does not copy the
    // list, so it is freed only after the transfer.
    curl_slist* h = curl_slist_append(nullptr, "Host: evil.test\"><script>x</script>");
    curl_easy_setopt(c, CURLOPT_URL, at("Kestrel2").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    EXPECT_EQ(body.find("<script>x"), std::string::npos);
    // The host name is missing from the page altogether, not merely escaped, so the links cannot
    // lead elsewhere.
    EXPECT_EQ(body.find("evil.test"), std::string::npos);
}

TEST_F(CompanionService, MetadataAnswersAsKestrelAsksForIt) {
    // Kestrel escapes the name, then the whole address once more: a blank arrives as "%2520".
    HttpAnswer a = get(at("videos/metadata.php?f=Show%2520S02E05%2520720p.mkv&t=movie"));
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(a.contentType.starts_with("application/json"));
    auto j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["request"], "Show%20S02E05%20720p.mkv");
    EXPECT_EQ(j["title"], "Show");
    EXPECT_EQ(j["season"], "2");
    EXPECT_EQ(j["episode"], "5");
    EXPECT_EQ(j["image"], ""); // the source does not know it: the guess alone

    // A movie is completed from the metadata source, and the answer is cached.
    a = get(at("videos/metadata.php?f=The.Movie.2019.1080p.BluRay.x264.mkv&t=movie"));
    j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["title"], "The Movie");
    EXPECT_EQ(j["year"], "2019");
    // Picture and detail can only come from the metadata source, as the file name holds neither.
    EXPECT_EQ(j["image"], "http://img.test/p.jpg");
    EXPECT_EQ(j["detail"], "A film.");
    // Files under data/metadata are the stored answers.
    EXPECT_FALSE(fs::is_empty(data / "metadata"));

    // A choice from the search page names the title itself.
    a = get(at("videos/metadata.php?f=weird%2520name.mkv&t=movie&q=Other%2520Title&y=1999"));
    j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["request"], "weird%20name.mkv");
    EXPECT_EQ(j["title"], "Other Title");
    EXPECT_EQ(j["year"], "1999");

    // Bytes that are not UTF-8 never break the answer.
    a = get(at("videos/metadata.php?f=%FF%FE.mkv&t=movie"));
    EXPECT_EQ(a.status, 200);
    // accept() tells whether the text parses without throwing, so a bad answer is reported with
    // its body.
    EXPECT_TRUE(nlohmann::json::accept(a.body)) << a.body;
}

// Two kinds of bad answer are told apart. One nested 100000 levels deep is dropped whole. In one
// with wrong value types only the fields that are text are used: Typed keeps its link, while the
// object as title, the list as image and the number as detail are ignored.
TEST_F(CompanionService, HostileMetadataSourceAnswersGiveTheGuessAlone) {
    struct Case {
        std::string file, title, link;
    } cases[] = {
        // Twice each: the second answer must not come from a cache of the first.
        {"Deep.2020.mkv", "Deep", ""},
        {"Deep.2020.mkv", "Deep", ""},
        {"Typed.2021.mkv", "Typed", "http://info.test/t"},
        {"Typed.2021.mkv", "Typed", "http://info.test/t"},
    };
    for (const auto& k : cases) {
        HttpAnswer a = get(at("videos/metadata.php?f=" + k.file + "&t=movie"));
        ASSERT_EQ(a.status, 200) << k.file;
        auto j = nlohmann::json::parse(a.body);
        EXPECT_EQ(j["title"], k.title) << k.file;
        EXPECT_EQ(j["image"], "") << k.file;
        // For Typed the source sent the number 7 here. It is expected to be left out, not turned
        // into the text "7".
        EXPECT_EQ(j["detail"], "") << k.file;
        EXPECT_EQ(j["link"], k.link) << k.file;
    }
    // The service still answers as before.
    HttpAnswer a = get(at("videos/metadata.php?f=The.Movie.2019.1080p.BluRay.x264.mkv&t=movie"));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(nlohmann::json::parse(a.body)["detail"], "A film.");
}

TEST_F(CompanionService, StationsAndNowPlayingFromAnIcyStream) {
    HttpAnswer list = get(at("radio/stations.txt"));
    // The list keeps the order of the configuration, and the station numbers used below count
    // through it from zero.
    EXPECT_EQ(list.body,
              "Test FM,128," + origin->url("/radio") + "\nGone FM,64,http://127.0.0.1:1/none\n");
    // Without a station number the first one is asked. The stream sends an empty metadata block
    // before the one with the title, so a reader that gave up after one block would answer with an
    // empty title.
    auto now = nlohmann::json::parse(get(at("backend/nowjson.php")).body);
    EXPECT_EQ(now["station"], "Test FM");
    EXPECT_EQ(now["title"], "Band Name - Song Title");
    EXPECT_EQ(now["artist"], "Band Name");
    EXPECT_EQ(now["song"], "Song Title");
    EXPECT_EQ(now["name"], "Test FM");
    // An unreachable stream answers with empty fields, not an error.
    auto gone = nlohmann::json::parse(get(at("backend/nowjson.php?station=1")).body);
    EXPECT_EQ(gone["station"], "Gone FM");
    EXPECT_EQ(gone["title"], "");
    EXPECT_EQ(gone["artist"], "");
    // A number past the end of the list gives an empty JSON object.
    EXPECT_EQ(nlohmann::json::parse(get(at("backend/nowjson.php?station=9")).body),
              nlohmann::json::object());
}

// A real SMTP server (aiosmtpd) on a free loopback port, for the Kindle converter.
class KindleConverter : public CompanionService {
protected:
    // Finds a port, starts the mail server on it as a child process, waits until that is ready,
    // and only then starts a companion that has a relay and a certificate. This runs for each
    // test, so each has its own mail server.
    void SetUp() override {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the system picks a free one, and getsockname
        // tells which. The socket is closed again so that the child can bind the same port.
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        smtpPort = ntohs(a.sin_port);
        close(s);
        // Named after the port, so that the messages of one test are not mixed with those of
        // another on a different port.
        mailDir = data / ("mail-" + std::to_string(smtpPort));
        std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/companion/smtp_sink.py";
        // Parent and child both go on from here: the parent keeps the child's pid for TearDown,
        // and the child becomes the mail server.
        sink = fork();
        if (sink == 0) {
            // Debian's interpreter, which has python3-aiosmtpd.
            execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(smtpPort).c_str(),
                  mailDir.c_str(), nullptr);
            // Reached only if the program could not be started. _exit leaves at once; a plain
            // return would have the child carry on with a second copy of the test run.
            _exit(127);
        }
        // The file "ready" is the sign that mail can be taken. Going on without it could make a
        // delivery fail only because the child was slow to start.
        ASSERT_TRUE(waitFor([&] { return fs::exists(mailDir / "ready"); }))
            << "the SMTP server did not start (python3-aiosmtpd installed?)";
        // A copy of the shared configuration, so the relay and certificate added here do not reach
        // the other servers.
        Config c = service->config();
        c.smtpUrl = "smtp://127.0.0.1:" + std::to_string(smtpPort);
        c.smtpFrom = "companion@kestrel.test";
        // The secure host: the same port answers https, as the converter is asked over it.
        certificate = makeCertificate(mailDir);
        c.tlsCertificate = certificate.string();
        kindle = std::make_unique<Server>(c, data.string());
        ASSERT_TRUE(kindle->start("127.0.0.1", 0));
    }
    // The companion goes first, so that it no longer needs the mail server when that is stopped.
    void TearDown() override {
        kindle.reset();
        // The guard is essential: kill(-1) would signal every process the user may signal, and -1
        // is the value when no child was started.
        if (sink > 0) {
            kill(sink, SIGTERM);
            // Collects the ended child, which would otherwise remain as a zombie.
            waitpid(sink, nullptr, 0);
        }
    }
    // Asks for a conversion and returns the body of the answer, which starts with OK or ERROR.
    // Neither value is escaped here, so a caller who wants a line break inside one has to write it
    // as "%0D%0A".
    std::string send(const std::string& email, const std::string& url) {
        // As Kestrel sends it: over https, escapes removed again so both values arrive raw.
        std::string address = "https://127.0.0.1:" + std::to_string(kindle->port()) +
                              "/kindle/kindle/PHPePub-master/single.php?email=" + email +
                              "&url=" + url;
        return get(address, 30000, certificate.string()).body;
    }
    int smtpPort = 0;
    // -1 until the child has been started.
    pid_t sink = -1;
    fs::path mailDir;
    fs::path certificate;
    std::unique_ptr<Server> kindle;
};

TEST_F(KindleConverter, MailsAnEpubOfThePageToTheReader) {
    // The plus in the address must reach the mail server as a plus.
    std::string answer = send("reader+books@kindle.test", origin->url("/article.html"));
    EXPECT_TRUE(answer.starts_with("OK")) << answer;
    // The message is written by another process, so its file is waited for and not expected at
    // once.
    ASSERT_TRUE(waitFor([&] { return fs::exists(mailDir / "1.eml"); }));
    std::ifstream rcpt(mailDir / "1.rcpt");
    std::string recipients((std::istreambuf_iterator<char>(rcpt)), {});
    // These are the recipients the mail server was given in the SMTP dialogue, not those in the
    // headers. The exact comparison shows that there was one and no more.
    EXPECT_EQ(recipients, "reader+books@kindle.test\n");
    fs::path book = mailDir / "1-1.epub";
    ASSERT_TRUE(fs::exists(book));
    // Returns what a command wrote to standard output and ignores how it ended. A failing unzip is
    // noticed because the expected text is missing.
    auto sh = [](const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
        return out;
    };
    EXPECT_NE(sh("unzip -t " + book.string()).find("No errors detected"), std::string::npos);
    // The same container rule as for the book on its own, checked here after the file has been
    // encoded, mailed and decoded.
    EXPECT_TRUE(sh("unzip -Z1 " + book.string()).starts_with("mimetype\n"));
    std::string opf = sh("unzip -p " + book.string() + " OEBPS/content.opf");
    EXPECT_NE(opf.find("chapter1.xhtml"), std::string::npos);
    // The title of the page becomes the title of the book and, further down, the subject of the
    // mail.
    EXPECT_NE(opf.find("<dc:title>A Long Read</dc:title>"), std::string::npos);
    std::string chapter = sh("unzip -p " + book.string() + " OEBPS/chapter1.xhtml");
    EXPECT_NE(chapter.find("<p>The second one.</p>"), std::string::npos);
    std::ifstream mail(mailDir / "1.eml");
    std::string message((std::istreambuf_iterator<char>(mail)), {});
    EXPECT_NE(message.find("Subject: A Long Read"), std::string::npos);
    EXPECT_NE(message.find("To: <reader+books@kindle.test>"), std::string::npos);
}

// Two groups of failures: recipients that are not one plain address, with an otherwise good page,
// and a good recipient with a page that hangs, is missing, is a picture or is not http.
TEST_F(KindleConverter, EveryFailureAnswersErrorAndSendsNothing) {
    struct Case {
        std::string email;
        std::string url;
    } cases[] = {
        {"reader@kindle.test%0D%0ABcc:%20thief@evil.test", origin->url("/article.html")},
        {"reader@kindle.test%0ABcc:thief@evil.test", origin->url("/article.html")},
        {"reader@kindle.test,thief@evil.test", origin->url("/article.html")},
        {"", origin->url("/article.html")},
        {"reader@kindle.test", origin->url("/never.html")},
        {"reader@kindle.test", origin->url("/missing.html")},
        {"reader@kindle.test", origin->url("/image.png")},
        {"reader@kindle.test", "file:///etc/passwd"},
        {"reader@kindle.test", origin->url("/nothing-at-all")},
    };
    for (const Case& c : cases) {
        std::string answer = send(c.email, c.url);
        EXPECT_TRUE(answer.starts_with("ERROR")) << c.email << " " << c.url << ": " << answer;
    }
    // The service without a relay answers ERROR too.
    std::string answer =
        get(at("kindle/kindle/PHPePub-master/single.php?email=a@kindle.test&url=") +
            origin->url("/article.html"))
            .body;
    EXPECT_TRUE(answer.starts_with("ERROR")) << answer;
    // The mail server numbers its messages from 1, so the missing first file means that none of
    // the requests above led to a delivery.
    EXPECT_FALSE(fs::exists(mailDir / "1.eml"));
}

} // namespace

namespace {

// Runs the program; its pid, or -1.
pid_t spawn(const std::vector<std::string>& args) {
    // Returns twice on success: 0 in the child, which then turns into the program, and the child's
    // pid in the parent.
    pid_t pid = fork();
    if (pid == 0) {
        // execv wants an array of plain pointers ended by a null one. The pointers lead into the
        // strings of `args`, which live on until the program has been replaced.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, so the first argument has to be a path to the program.
        execv(argv[0], argv.data());
        // An exec that failed shows up as status 127, which none of the tests below expects.
        _exit(127);
    }
    return pid;
}

// The exit status once the process ends (bounded), -1 if it did not.
int exitStatus(pid_t pid) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the process still runs and its pid once it has ended.
    // That successful call also reaps the process, so the pid must not be waited for or signalled
    // afterwards.
    if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return -1;
    // A process ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(CompanionService, SecureHostAnswersHttpAndHttpsOnOnePort) {
    fs::path dir = data / "secure";
    fs::path pem = makeCertificate(dir);
    // Only the certificate is added to the shared configuration; loopback stays permitted.
    Config c = service->config();
    c.tlsCertificate = pem.string();
    Server secure(c, data.string());
    ASSERT_TRUE(secure.start("127.0.0.1", 0));
    std::string port = std::to_string(secure.port());
    // The backgrounds page over plain http, the converter's host over https, side by side.
    HttpAnswer plain = get("http://127.0.0.1:" + port + "/backgrounds");
    EXPECT_EQ(plain.status, 200);
    // The link names the host and port the request came to, so the page works on whatever port the
    // server was given.
    EXPECT_NE(plain.body.find("settheme://127.0.0.1:" + port + "/themes/Ocean_theme.mp4"),
              std::string::npos)
        << plain.body;
    // get() is handed the certificate to trust, because a self-signed one is not vouched for by
    // the system's list.
    EXPECT_EQ(get("https://127.0.0.1:" + port + "/videos/dropbox8.txt", 30000, pem.string()).body,
              "YES");
    // A client that does not trust the certificate is refused by its own check.
    EXPECT_FALSE(get("https://127.0.0.1:" + port + "/videos/dropbox8.txt").ok);

    // A handshake byte followed by nonsense, and a client gone mid-handshake, end only
    // their own connections.
    for (const std::string& junk :
         {std::string("\x16\x03\x01garbage\r\n\r\n"), std::string("\x16")}) {
        // 0x16 is the type byte of a TLS handshake record, so both inputs begin like an https
        // client. The first goes on with text and the second ends after one byte.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(secure.port());
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(write(s, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        // Closed at once without reading, so the server loses its client in the middle of the
        // handshake.
        close(s);
    }
    // Both protocols share the one port, so a listener that had been brought down by the broken
    // handshakes would fail here.
    EXPECT_EQ(get("https://127.0.0.1:" + port + "/videos/dropbox8.txt", 30000, pem.string()).body,
              "YES");

    // A plain client that ends its side once the request is out still gets the answer.
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(secure.port());
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // "Connection: close" makes the server end the connection after the answer, and that end
        // is what stops the read loop below.
        const std::string request =
            "GET /videos/dropbox8.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // Closes the sending direction only. The server sees the end of input although this client
        // is still reading, and must not take that for a client that has gone.
        shutdown(s, SHUT_WR);
        // Limits a single read to ten seconds. If the server stays silent, read fails, the loop
        // ends and the checks below report what had arrived.
        timeval wait{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string reply;
        char b[4096];
        for (ssize_t n; (n = read(s, b, sizeof b)) > 0;)
            reply.append(b, static_cast<size_t>(n));
        close(s);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
        // The body is the last thing in the reply, so this shows that the answer was not cut off
        // after the headers.
        EXPECT_TRUE(reply.ends_with("YES")) << reply;
    }

    // Files that are not a certificate and key are refused at start.
    std::ofstream(dir / "not-a-certificate.pem") << "hello";
    c.tlsCertificate = (dir / "not-a-certificate.pem").string();
    Server broken(c, data.string());
    // The failure is reported by start(), not by the constructor.
    EXPECT_FALSE(broken.start("127.0.0.1", 0));
}

// Runs the real program as a child process: once with good options through to a clean end, then
// several times with bad ones.
TEST_F(CompanionService, ProgramListensWhereToldAndEndsOnTerm) {
    fs::path dir = data / "program";
    fs::create_directories(dir);
    fs::path portFile = dir / "port";
    // With port 0 the system chooses the port, and the port file is how the test learns which one
    // it was.
    pid_t pid =
        spawn({KESTREL_COMPANION_BINARY, "--port", "0", "--port-file", portFile.string(), "--data",
               (dir / "data").string(), "--allow-loopback", "--stop-with-parent"});
    ASSERT_GT(pid, 0);
    // Ended on every way out of the test, failed assertions included.
    struct Reaper {
        // A reference and not a copy: setting `pid` to -1 further down disarms the destructor.
        pid_t& pid;
        ~Reaper() {
            if (pid > 0) {
                // SIGKILL cannot be ignored, so the blocking waitpid that follows does come back.
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    // The file can exist for a moment before the number is in it, so its size is checked as well.
    ASSERT_TRUE(waitFor([&] { return fs::exists(portFile) && fs::file_size(portFile) > 0; }));
    std::ifstream in(portFile);
    int port = 0;
    in >> port;
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The answer on the port read from the file shows that the number is the real one.
    EXPECT_EQ(get(base + "videos/dropbox8.txt").body, "YES");
    // --allow-loopback reaches the loopback page; the built-in page script is served.
    EXPECT_EQ(mediaAddressFromAnswer(
                  get(base + "gfv/check.php?url=" + origin->url("/video-src.html")).body),
              origin->url("/media/clip.mp4"));
    EXPECT_NE(get(base + "videos/javascript2.txt").body.find("getKestrelLink"), std::string::npos);
    // SIGTERM is the ordinary way to stop the program, and it has to end with status 0, not by the
    // signal.
    kill(pid, SIGTERM);
    int status = exitStatus(pid);
    EXPECT_EQ(status, 0);
    if (status != -1)
        pid = -1; // reaped

    // Bad options and settings end it at once with status 2.
    fs::path badConfig = dir / "bad.json";
    // Valid JSON, but with text where a number belongs, so it is the setting that is refused and
    // not the syntax.
    std::ofstream(badConfig) << R"({"maxRedirects": "many"})";
    // 70000 is above 65535, the highest port number. The others are an unknown option, a
    // configuration file that does not exist, and the one written above.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {KESTREL_COMPANION_BINARY, "--port", "70000"},
             {KESTREL_COMPANION_BINARY, "--frobnicate"},
             {KESTREL_COMPANION_BINARY, "--config", (dir / "missing.json").string()},
             {KESTREL_COMPANION_BINARY, "--config", badConfig.string()}}) {
        // The last argument is the bad value itself, so it is enough to name the failing case.
        EXPECT_EQ(exitStatus(spawn(args)), 2) << args.back();
    }
}
