// The browser's two page scripts in the real web engine: the media finder ("playAsiPhone();",
// "getKestrelLink();") and the link finder ("MyAppGetHTMLElementsAtPoint(%i,%i);"), run in
// small pages served from the loopback interface.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/web/WebKitView.h"
#include "tests/window/WindowTestSupport.h"

using platform::RunLoop;
using namespace platform::web;

namespace {

// A file that cannot be opened gives an empty string, not an error. For the two scripts the
// fixture's checks for their function names catch that.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Serves a fixed site: path (without query) to content type and body; anything else is a 404.
class SiteServer {
public:
    struct Resource {
        std::string type;
        std::string body;
    };
    // The socket is bound and listening before the constructor returns, so url() is valid at once
    // and a request made before the first accept() waits in the backlog. The site never changes
    // afterwards, which lets the handler threads read it without a lock.
    explicit SiteServer(std::map<std::string, Resource> site) : site_(std::move(site)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port stays 0 and the kernel picks a free port; test processes running
        // side by side do not compete for one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Reads the address back to learn which port the kernel chose.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Comes last because serve() uses the listening socket from its first turn.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: once the accepting thread has been joined nothing adds to handlers_ any
    // more, so the loop can walk it, and the socket is closed when no thread uses it.
    ~SiteServer() {
        stop_ = true;
        thread_.join();
        for (auto& t : handlers_)
            t.join();
        ::close(fd_);
    }
    // The port differs from one server to the next, so expected addresses are built here and never
    // written out.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Wakes every 100 ms without a connection to look at stop_; a blocking accept() would
            // keep the destructor waiting in join().
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int c = ::accept(fd_, nullptr, nullptr);
            // A thread for each connection, so that one which sends nothing yet does not hold up
            // the others the engine opens.
            if (c >= 0)
                handlers_.emplace_back([this, c] { handle(c); });
        }
    }
    // Answers one request and closes the connection. Only the request line counts: the headers are
    // read to their blank line and ignored, and so is the method.
    void handle(int c) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = ::read(c, buf, sizeof buf);
            // The peer closed or failed. What arrived is still parsed; an empty request becomes an
            // empty path, which is not in the site and gets the 404.
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
        }
        std::string line = in.substr(0, in.find("\r\n"));
        // "GET /link?x=1 HTTP/1.1" becomes "/link?x=1 HTTP/1.1", then "/link?x=1", then "/link".
        // Without a space, npos + 1 wraps to 0 and the whole line is kept, so substr() cannot
        // throw.
        std::string path = line.substr(line.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        path = path.substr(0, path.find('?'));
        auto found = site_.find(path);
        std::string status = found == site_.end() ? "404 Not Found" : "200 OK";
        Resource r = found == site_.end() ? Resource{"text/plain", "missing"} : found->second;
        std::string head =
            "HTTP/1.1 " + status + "\r\nContent-Type: " + r.type +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\n\r\n";
        std::string out = head + r.body;
        size_t sent = 0;
        while (sent < out.size() && !stop_) {
            // send() may take only part of a large body such as the clip, hence the loop.
            // MSG_NOSIGNAL turns a connection the engine has dropped into an error return;
            // otherwise SIGPIPE would end the test process.
            ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::close(c);
    }

    std::map<std::string, Resource> site_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destroying thread while the accepting thread and the handlers read it, so it
    // must be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Finished threads stay here, still joinable, until the destructor joins them.
    std::vector<std::thread> handlers_;
};

// The zero margin keeps the page's origin at the corner of the visible area, so positions in the
// markup can be used directly as test points.
std::string page(const std::string& head, const std::string& body) {
    return "<!DOCTYPE html><html><head><meta charset='utf-8'>" + head +
           "<style>body{margin:0;font:16px sans-serif}</style></head><body>" + body +
           "</body></html>";
}

// An image of the given size that needs no request.
std::string picture(int w, int h) {
    return "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='" +
           std::to_string(w) + "' height='" + std::to_string(h) + "'%3E%3Crect width='" +
           std::to_string(w) + "' height='" + std::to_string(h) + "' fill='red'/%3E%3C/svg%3E";
}

// Only the clip is real media. Other media addresses, such as /media/large.webm, answer 404, which
// is enough where a test compares addresses and plays nothing.
std::map<std::string, SiteServer::Resource> site() {
    auto html = [](const std::string& head, const std::string& body) {
        return SiteServer::Resource{"text/html", page(head, body)};
    };
    std::string clip = readFile(KESTREL_BINARY_DIR "/fixtures/page/clip.webm");
    std::map<std::string, SiteServer::Resource> s;
    s["/media/clip.webm"] = {"video/webm", clip};
    s["/video-src"] = html("", "<video src='/media/clip.webm' width='320' height='240'></video>");
    // The page lies in a directory so that relative addresses show what they are resolved against:
    // other.webm must become /dir/other.webm, not /other.webm.
    s["/dir/source-child"] = html("", "<video width='320' height='240' preload='none'>"
                                      "<source src='movie.M4V?id=7' type='video/x-kestrel'>"
                                      "<source src='other.webm'></video>");
    s["/dir/source-only"] = html("", "<video width='320' height='240' preload='none'>"
                                     "<source src='movie.M4V?id=7' type='video/x-kestrel'>"
                                     "</video>");
    // The described address is on another host, so it has to come back exactly as written; the
    // link to an .html page is there to be passed over.
    s["/og"] = html("<meta property='og:title' content='A clip'>"
                    "<meta property='og:video' content='https://cdn.example/v/clip.mp4'>",
                    "<p>words</p><a href='/elsewhere.html'>elsewhere</a>");
    s["/og-secure"] = html("<meta property='og:video:secure_url' content='/v/secure.mp4'>", "");
    s["/twitter"] = html("<meta name='twitter:player:stream' content='stream/live.m3u8'>", "");
    s["/link"] = html("", "<a href='/notes.html'>notes</a> <a href='files/Clip.MP4?x=1'>clip</a>"
                          " <a href='/song.txt'>text</a>");
    s["/iframe"] = html("", "<iframe src='/media/embed.mov' width='400' height='300'></iframe>");
    s["/embed"] = html("", "<embed src='/media/song.MP3' type='audio/mpeg' width='300' "
                           "height='40'>");
    // Both data and the movie parameter name the player itself; only the file parameter names
    // media.
    s["/object"] = html("", "<object type='application/x-shockwave-flash' data='/player.swf' "
                            "width='400' height='300'><param name='movie' value='/player.swf'>"
                            "<param name='file' value='/media/show.flv'></object>");
    // The player has no media parameter, so there is no address to give. This is the one page in
    // the table where playAsiPhone() must answer "false".
    s["/flash-only"] = html("", "<embed src='/player.swf' type='application/x-shockwave-flash' "
                                "width='400' height='300'>");
    // The largest video stands in the middle, so picking the first or the last one fails: 160x120,
    // 480x360, 320x240.
    s["/two-videos"] =
        html("", "<video src='/media/small.webm' width='160' height='120'></video>"
                 "<video src='/media/large.webm' width='480' height='360'></video>"
                 "<video src='/media/medium.webm' width='320' height='240'></video>");
    // Muted, because engines commonly refuse to start sound without a user's gesture, and looping,
    // so the short clip is still playing when the finder is asked.
    s["/playing"] = html("", "<video src='/media/large.webm' width='480' height='360'></video>"
                             "<video id='small' src='/media/clip.webm' width='160' height='120' "
                             "muted loop autoplay></video>");
    // The script gives the video a blob: address, which means something only inside this page, so
    // the finder must fall back to the meta tag.
    s["/blob"] = html("<meta property='og:video' content='/real/clip.mp4'>",
                      "<video id='v' width='480' height='360'></video><script>"
                      "document.getElementById('v').src = URL.createObjectURL("
                      "new Blob(['x'], {type: 'video/webm'}));</script>");
    // Three candidates at once, an undisplayed video, a description and a link, to fix their order
    // of preference.
    s["/hidden-and-meta"] = html("<meta property='og:video' content='/described.mp4'>",
                                 "<video src='/media/hidden.webm' style='display:none'></video>"
                                 "<a href='/linked.mp4'>linked</a>");
    // Besides the two functions the page sets kestrelMediaFinder to a number, so the script is
    // evaluated where all three names are already taken.
    s["/impostor"] =
        html("<script>function getKestrelLink() { return 'http://evil.example/x.mp4'; }"
             "function playAsiPhone() { return 'false'; }"
             "var kestrelMediaFinder = 5;</script>",
             "<video src='/media/clip.webm' width='320' height='240'></video>");
    // Resolved against the base element and not the page: /assets/deep/ with ../dl/x.webm gives
    // /assets/dl/x.webm.
    s["/base"] = html("<base href='/assets/deep/'>", "<a href='../dl/x.webm'>x</a>");
    // The outer page has no media of its own; the video is found only by looking into the frame,
    // which comes from the same server.
    s["/frame-outer"] = html("", "<p>outer</p><iframe src='/frame-inner' width='500' "
                                 "height='400'></iframe>");
    s["/frame-inner"] = html("", "<video src='inner.webm' width='400' height='300'></video>");
    // Nothing here is media, so the address is empty, yet playAsiPhone() is expected to say
    // "true", unlike on /flash-only.
    s["/none"] = html("<meta property='og:title' content='Nothing'>",
                      "<p>plain</p><a href='/other.html'>other</a><img src='" + picture(50, 50) +
                          "'><a href='/archive.zip'>zip</a><a href='/movie'>no ending</a>");

    // Each target is placed absolutely, so the test's points follow from left, top and size and do
    // not depend on fonts or text flow.
    std::string at = "position:absolute;display:block;margin:0;";
    // The map's area covers the left 50 pixels of an image at 10,200, so x = 20 is inside it and x
    // = 90 is on the image but outside the area. The 3000px block at the end makes the page tall
    // enough to scroll by 1400 in a 600-pixel view.
    s["/links"] =
        html("", "<a id='text' href='/target?a=1' style='" + at +
                     "left:10px;top:10px;width:200px;height:30px'>text link</a>"
                     "<a href='pics/full.html' style='" +
                     at + "left:10px;top:60px'><img src='" + picture(100, 80) +
                     "' style='display:block'></a>"
                     "<p style='" +
                     at +
                     "left:10px;top:160px;width:200px;height:30px'>plain text</p>"
                     "<img usemap='#m' src='" +
                     picture(100, 50) + "' style='" + at +
                     "left:10px;top:200px'><map name='m'><area shape='rect' coords='0,0,50,50' "
                     "href='/area-target'></map>"
                     "<a href='javascript:void(0)' style='" +
                     at +
                     "left:10px;top:260px;width:200px;height:30px'>script</a>"
                     "<a href='/nested' style='" +
                     at +
                     "left:10px;top:300px'><span><b style='display:inline-block;width:120px;"
                     "height:30px'>deep</b></span></a>"
                     "<a href='/far' style='" +
                     at +
                     "left:10px;top:1500px;width:200px;height:30px'>far link</a>"
                     "<div style='height:3000px'></div>");
    return s;
}

// The page shows in a window, as in the browser: only a page on screen has a visible area
// for points to fall in.
class PageScriptsTest : public windowtest::WindowFixture {
protected:
    // The web view gets this same frame, so the visible area is 800 by 600, the size the link
    // test's points assume.
    platform::ui::Rect frame() const override { return {0, 0, 800, 600}; }

    void SetUp() override {
        WindowFixture::SetUp();
        // A skip in the base's SetUp() returns only from that function, so it has to be checked
        // before going on.
        if (IsSkipped())
            return;
        pageScript = readFile(KESTREL_SOURCE_DIR "/resources/scripts/javascript2.txt");
        // The link finder as the application finds it: at the top of the bundle.
        linkScript = readFile(KESTREL_BINARY_DIR "/resources/javascript.txt");
        ASSERT_NE(pageScript.find("function getKestrelLink"), std::string::npos);
        ASSERT_NE(linkScript.find("function MyAppGetHTMLElementsAtPoint"), std::string::npos);
        // Named by process and test, so tests running at the same time do not share the engine's
        // data directory.
        dir = std::filesystem::temp_directory_path() /
              ("kestrel-scripts-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        engine = WebKitEngine::open(dir.string());
        ASSERT_NE(engine, nullptr);
        view = engine->makeView(frame());
        view->onFinish = [this](WebView&) { ++finished; };
        // A failed load counts as an ending too, so visit() goes on at once and does not sit out
        // its 20 seconds.
        view->onFail = [this](WebView&, LoadError, const std::string&) { ++finished; };
        model->addSubview(view);
        open();
    }
    void TearDown() override {
        // TearDown() also runs after a skip or a failed assertion in SetUp(), when there may be no
        // view yet.
        if (view)
            view->removeFromSuperview();
        view.reset();
        WindowFixture::TearDown();
        // The engine goes after the view it made, and its directory is removed only once the
        // engine is gone.
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    ::testing::AssertionResult visit(const std::string& path) {
        // The count runs on across visits, so each one waits for it to pass its own starting
        // value, taken before the load begins.
        int before = finished;
        view->load(Request{server.url(path)});
        if (!RunLoop::main().runUntil([&] { return finished > before; }, 20))
            return ::testing::AssertionFailure() << path << " did not load";
        // The page's layout is what the finders measure.
        if (!RunLoop::main().runUntil([&] { return eval("document.readyState") == "complete"; },
                                      10))
            return ::testing::AssertionFailure() << path << " did not finish its document";
        return ::testing::AssertionSuccess();
    }
    // Makes the asynchronous call look synchronous by turning the run loop until the answer comes.
    // It is also called from inside runUntil() conditions, so these waits nest.
    std::string eval(const std::string& script) {
        std::string out;
        // A flag of its own, because an empty string is a proper answer: it is what the finders
        // give when there is nothing to find.
        bool done = false;
        view->evaluateScript(script, [&](std::string r) {
            out = std::move(r);
            done = true;
        });
        // EXPECT and not ASSERT, which can only be used in a function returning void; a timeout is
        // recorded as a failure and the answer is empty.
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return done; }, 10));
        return out;
    }
    // As the browser asks: the script first, then the call.
    std::string mediaLink() {
        // Every load starts with fresh globals, so the script has to be evaluated again in each
        // page.
        eval(pageScript);
        return eval("getKestrelLink();");
    }
    std::string playAsPhone() {
        eval(pageScript);
        return eval("playAsiPhone();");
    }
    std::string linkAt(int x, int y) {
        eval(linkScript);
        // Large enough for the longest call: 31 characters of text and two ints of at most 11
        // characters each, with the ending zero, make 54.
        char call[64];
        std::snprintf(call, sizeof call, "MyAppGetHTMLElementsAtPoint(%i,%i);", x, y);
        return eval(call);
    }

    std::filesystem::path dir;
    // Created with the fixture, so each test has its own server, already listening when SetUp()
    // runs and still there when TearDown() releases the view.
    SiteServer server{site()};
    std::unique_ptr<WebKitEngine> engine;
    std::shared_ptr<WebView> view;
    std::string pageScript, linkScript;
    int finished = 0;
};

} // namespace

TEST_F(PageScriptsTest, MediaFinderAnswersTheAbsoluteAddressOfThePagesMedia) {
    struct Case {
        const char* page;
        std::string expected; // a path on the test site, or a whole address
        const char* phone;
    };
    std::vector<Case> cases = {
        {"/video-src", "/media/clip.webm", "true"},
        // The <source> the engine chose (it passes over a type it cannot play), relative to
        // the page; where it chose none, the first one, query kept.
        {"/dir/source-child", "/dir/other.webm", "true"},
        {"/dir/source-only", "/dir/movie.M4V?id=7", "true"},
        {"/og", "https://cdn.example/v/clip.mp4", "true"},
        {"/og-secure", "/v/secure.mp4", "true"},
        {"/twitter", "/stream/live.m3u8", "true"},
        // Upper-case ending with a query; links to other files are passed over.
        {"/link", "/files/Clip.MP4?x=1", "true"},
        {"/iframe", "/media/embed.mov", "true"},
        {"/embed", "/media/song.MP3", "true"},
        // A plug-in's media file, given as its parameter.
        {"/object", "/media/show.flv", "true"},
        {"/flash-only", "", "false"},
        {"/two-videos", "/media/large.webm", "true"},
        // The page's own buffer is no address: the description is.
        {"/blob", "/real/clip.mp4", "true"},
        // What the page describes comes before what it hides, and a plain link comes last.
        {"/hidden-and-meta", "/described.mp4", "true"},
        {"/base", "/assets/dl/x.webm", "true"},
        {"/frame-outer", "/inner.webm", "true"},
        {"/none", "", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        ASSERT_TRUE(visit(c.page));
        // Only a path gets the server's address in front. The empty check comes first because
        // front() may not be called on an empty string.
        std::string want =
            c.expected.empty() || c.expected.front() != '/' ? c.expected : server.url(c.expected);
        EXPECT_EQ(mediaLink(), want);
        EXPECT_EQ(playAsPhone(), c.phone);
    }
}

TEST_F(PageScriptsTest, MediaFinderPrefersThePlayingVideoOverALargerOne) {
    ASSERT_TRUE(visit("/playing"));
    // Until the small one plays, the larger one is the page's video.
    bool playing = RunLoop::main().runUntil(
        [&] {
            // Not paused is not enough: autoplay clears that state before anything is shown. A
            // current time above zero proves that the clip is really running.
            return eval("var v = document.getElementById('small');"
                        "String(!v.paused && v.currentTime > 0)") == "true";
        },
        20);
    ASSERT_TRUE(playing) << "the engine did not play the WebM clip; error code "
                         << eval("String(document.getElementById('small').error && "
                                 "document.getElementById('small').error.code)");
    EXPECT_EQ(mediaLink(), server.url("/media/clip.webm"));
    // The closing 'ok' gives the script a string as its result, since pause() returns undefined.
    eval("document.getElementById('small').pause(); 'ok'");
    // The same page with the small video paused: size decides again, which shows that playing was
    // what put it first.
    EXPECT_EQ(mediaLink(), server.url("/media/large.webm"));
}

TEST_F(PageScriptsTest, MediaFinderTakesItsNamesBackFromThePage) {
    // The page defined the names the script uses: evaluating the script, as the browser does
    // before every call, puts its own back, and doing so again changes nothing.
    ASSERT_TRUE(visit("/impostor"));
    // Makes sure the page's own function is in force first; without that, the right answer below
    // would prove nothing.
    EXPECT_EQ(eval("getKestrelLink()"), "http://evil.example/x.mp4");
    EXPECT_EQ(mediaLink(), server.url("/media/clip.webm"));
    EXPECT_EQ(mediaLink(), server.url("/media/clip.webm"));
    EXPECT_EQ(playAsPhone(), "true");
}

TEST_F(PageScriptsTest, LinkFinderAnswersTheLinkUnderAPagePoint) {
    ASSERT_TRUE(visit("/links"));
    // Page points are the visible area's, here the view's own size.
    ASSERT_EQ(eval("window.innerWidth + 'x' + window.innerHeight"), "800x600");
    struct Case {
        int x, y;
        const char* expected; // a path on the test site, or "" for none
    };
    // Points are checked against the boxes in the markup: 50,100 falls in the 100x80 image at
    // 10,60, and 20,270 on the javascript: link, which must count as no link.
    std::vector<Case> cases = {
        {20, 20, "/target?a=1"},
        // An image inside a link, and the relative address made absolute.
        {50, 100, "/pics/full.html"},
        {20, 170, ""},
        // An image map's area, and the part of the image outside it.
        {20, 210, "/area-target"},
        {90, 210, ""},
        {20, 270, ""},
        // Elements nested deep inside a link.
        {30, 310, "/nested"},
        {600, 500, ""},
        // Outside the page.
        {-5, 20, ""},
        {20, 5000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // An empty expectation is compared as it is, because url("") would give the server's own
        // address and not an empty string.
        EXPECT_EQ(linkAt(c.x, c.y), *c.expected ? server.url(c.expected) : "");
    }

    // The point is in the visible area: after scrolling, it finds what is shown there now.
    eval("window.scrollTo(0, 1400); 'ok'");
    // The next points depend on the exact offset: the far link at 1500 now shows from y = 100 to
    // 130, so 110 hits it, while 20,20, where the text link was, is now page position 1420 and
    // empty.
    ASSERT_EQ(eval("String(window.pageYOffset)"), "1400");
    EXPECT_EQ(linkAt(20, 110), server.url("/far"));
    EXPECT_EQ(linkAt(20, 20), "");
}
