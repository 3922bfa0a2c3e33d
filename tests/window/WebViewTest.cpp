// The WebKitGTK web view against a small HTTP server on the loopback interface.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Png.h"
#include "platform/RunLoop.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/WindowFrontEnd.h"
#include "platform/web/WebKitView.h"

using platform::RunLoop;
using namespace platform::web;

namespace {

// Serves a few fixed pages; remembers each request's first line and User-Agent. "/hang"
// never answers (until the server stops).
class PageServer {
public:
    // Binds to port 0 on the loopback address, so the kernel picks a free port. The server thread
    // starts last, when the socket is listening and port_ is set, so url() is usable as soon as
    // the constructor returns.
    PageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The bind left the choice of port to the kernel, so the number has to be read back from
        // the socket, in network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        // serve() and handle() look at this flag between short polls or sleeps, which is how a
        // handler parked on "/hang" gets to end.
        stop_ = true;
        // The accepting thread is joined before the handlers because it appends to handlers_. Once
        // it has ended, the vector can be walked without a lock.
        thread_.join();
        for (auto& t : handlers_)
            t.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string userAgent() {
        std::lock_guard lock(mutex_);
        return userAgent_;
    }

private:
    static std::string page(const std::string& title, const std::string& body,
                            const std::string& style = "") {
        return "<html><head><title>" + title + "</title><style>" + style + "</style></head><body>" +
               body + "</body></html>";
    }

    // Accepts on its own thread until stop_ is set. The 100 ms poll keeps it from blocking in
    // accept, where it would not notice the flag.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            // A thread for each connection lets other requests be answered while one hangs.
            handlers_.emplace_back([this, c] { handle(c); });
        }
    }

    void handle(int c) {
        std::string in;
        char buf[4096];
        // Reads up to the blank line that ends the headers. A request may arrive in several
        // pieces, so they are gathered in `in`; a closed connection or a read error ends the loop
        // early.
        while (in.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
        }
        // "GET /second?q=x HTTP/1.1" gives the path "/second?q=x". With no space in the line, find
        // returns npos and npos + 1 wraps to 0, so substr stays in range: a connection closed
        // without sending anything is recorded as an empty line.
        std::string line = in.substr(0, in.find("\r\n"));
        std::string path = line.substr(line.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        {
            // The lock covers just the recording and is released before any answer, so a test can
            // read the requests while "/hang" is still waiting.
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
            // The 14 skipped characters are the line break and "User-Agent: ". The search for the
            // end of the value starts at ua + 2 to step over that leading line break. A later
            // request with the header replaces the value.
            auto ua = in.find("\r\nUser-Agent: ");
            if (ua != std::string::npos)
                userAgent_ = in.substr(ua + 14, in.find("\r\n", ua + 2) - ua - 14);
        }
        std::string body, extra;
        // The route drops the query, so "/second?q=x" and "/second?b" both get the second page,
        // while the recorded line keeps the full address for the tests.
        std::string route = path.substr(0, path.find('?'));
        if (route == "/hang") {
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(c);
            return;
        } else if (route == "/") {
            body = page("Start",
                        "<a id='next' href='/second'>next</a>"
                        "<form action='/second' method='get'><input name='q' value='x'></form>",
                        "body{background:#0080ff}");
        } else if (route == "/second") {
            body = page("Second", "second page");
        } else if (route == "/frames") {
            // The two frames have different addresses, so one cached answer cannot serve both and
            // the server sees two requests.
            body =
                page("Frames", "<iframe src='/second'></iframe><iframe src='/second?b'></iframe>");
        } else if (route == "/cookie") {
            // Spliced into the header block as it stands, so it must end with its own line break.
            extra = "Set-Cookie: flavour=oat; Path=/; Max-Age=3600\r\n";
            body = page("Cookie", "cookie set");
        } else {
            body = page("Missing", "no such page");
        }
        // Unknown paths are answered with 200 too, so they load as ordinary pages and not as
        // errors. The connection closes after one answer. MSG_NOSIGNAL makes sending to a peer
        // that has gone return an error instead of raising SIGPIPE, which would end the test
        // process.
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n" +
                          extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> handlers_;
    // Guards requests_ and userAgent_, which handler threads write and the test thread reads.
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string userAgent_;
};

// Gives each test its own server, data directory, engine and view. The view's hooks append to the
// vectors below, and the helpers turn the main run loop until those vectors or the view reach the
// wanted state.
class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves the pointers null. TearDown still runs, and resetting null pointers
        // does nothing.
        if (!std::getenv("DISPLAY") || !platform::gtk::initToolkit())
            GTEST_SKIP() << "no display (scripts/test.d/xvfb.sh starts one)";
        // The process id and test name keep the directories of parallel runs apart, so stored
        // cookies do not leak from one test to another.
        dir = std::filesystem::temp_directory_path() /
              ("kestrel-web-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        driver = std::make_unique<platform::gtk::GlibDriver>(RunLoop::main());
        engine = WebKitEngine::open(dir.string());
        ASSERT_NE(engine, nullptr);
        view = engine->makeView(platform::ui::Rect(0, 0, 400, 300));
        view->onStart = [this](WebView&) { events.push_back("start"); };
        view->onFinish = [this](WebView&) { events.push_back("finish"); };
        view->onFail = [this](WebView&, LoadError code, const std::string&) {
            events.push_back("fail");
            failures.push_back(code);
        };
        view->onProgress = [this](WebView&, double p) { progress.push_back(p); };
        // Records the address and kind of a navigation and lets it go ahead by returning true. A
        // test can replace this hook to deny navigations.
        view->shouldStart = [this](WebView&, const Request& r, NavigationType type) {
            navigations.emplace_back(r.url, type);
            return true;
        };
    }
    void TearDown() override {
        // Released in the reverse order of creation, and before the directory the engine was
        // opened on is removed.
        view.reset();
        engine.reset();
        driver.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Counts every "finish" since events was last cleared, not since the call: after one finished
    // load, the next is awaited with loaded(2). Returns false when the time runs out.
    bool loaded(size_t finishes) {
        return RunLoop::main().runUntil(
            [&] {
                return static_cast<size_t>(std::count(events.begin(), events.end(), "finish")) >=
                       finishes;
            },
            20);
    }
    bool titled(const std::string& title) {
        return RunLoop::main().runUntil([&] { return view->title() == title; }, 5);
    }
    // Makes the asynchronous call synchronous by turning the main loop until the callback sets
    // done. An empty result does not tell an undefined value from a script that threw.
    std::string eval(const std::string& script) {
        std::string out;
        bool done = false;
        view->evaluateScript(script, [&](std::string r) {
            out = std::move(r);
            done = true;
        });
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return done; }, 10));
        return out;
    }

    std::filesystem::path dir;
    PageServer server;
    std::unique_ptr<platform::gtk::GlibDriver> driver;
    std::unique_ptr<WebKitEngine> engine;
    std::shared_ptr<WebView> view;
    std::vector<std::string> events;
    std::vector<LoadError> failures;
    std::vector<double> progress;
    std::vector<std::pair<std::string, NavigationType>> navigations;
};

} // namespace

TEST_F(WebViewTest, LoadsRunsScriptsAndReportsNavigationKinds) {
    view->setUserAgent("KestrelTest/1.0");
    Request r;
    r.url = server.url("/");
    r.headers["X-Kestrel"] = "yes";
    view->load(r);
    ASSERT_TRUE(loaded(1));
    // The title property follows the page shortly after the load; the page's script has it
    // at once.
    EXPECT_EQ(eval("document.title"), "Start");
    EXPECT_TRUE(titled("Start"));
    EXPECT_EQ(view->url(), server.url("/"));
    EXPECT_EQ(server.userAgent(), "KestrelTest/1.0");
    EXPECT_EQ(eval("document.title"), "Start");
    EXPECT_EQ(eval("1 + 2"), "3");
    EXPECT_EQ(eval("undefined"), "");
    EXPECT_EQ(eval("throw new Error('x')"), "");
    ASSERT_FALSE(progress.empty());
    for (double p : progress) {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 1);
    }
    EXPECT_DOUBLE_EQ(view->estimatedProgress(), 1);

    // Cleared before the next step so that front() is the navigation this step causes, not an
    // earlier one.
    navigations.clear();
    eval("document.getElementById('next').click(); 'ok'");
    ASSERT_TRUE(loaded(2));
    EXPECT_TRUE(titled("Second"));
    ASSERT_FALSE(navigations.empty());
    // A click made by script on the link counts as a followed link.
    EXPECT_EQ(navigations.front().second, NavigationType::LinkClicked);
    EXPECT_EQ(navigations.front().first, server.url("/second"));
    EXPECT_TRUE(view->canGoBack());

    navigations.clear();
    view->goBack();
    ASSERT_TRUE(loaded(3));
    EXPECT_TRUE(titled("Start"));
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations.front().second, NavigationType::BackForward);
    EXPECT_TRUE(view->canGoForward());

    navigations.clear();
    eval("document.forms[0].submit(); 'ok'");
    ASSERT_TRUE(loaded(4));
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations.front().second, NavigationType::FormSubmitted);
    // A GET form puts its fields in the query: the input q with value x gives "?q=x".
    EXPECT_EQ(navigations.front().first, server.url("/second?q=x"));

    // A navigation the hook denies does not happen.
    view->shouldStart = [](WebView&, const Request&, NavigationType) { return false; };
    // Marks where the earlier events end, so the finishes of the four loads above are not counted.
    size_t before = events.size();
    view->load(Request{server.url("/frames")});
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time.
    RunLoop::main().runFor(0.5);
    EXPECT_EQ(std::count(events.begin() + static_cast<long>(before), events.end(), "finish"), 0);
    // The server's own record shows that the denied load was not even requested.
    auto requests = server.requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const std::string& l) { return l.find("/frames") != std::string::npos; }),
        0);
}

TEST_F(WebViewTest, OneStartAndFinishForFramesAndFailuresWithTheirCodes) {
    view->load(Request{server.url("/frames")});
    ASSERT_TRUE(loaded(1));
    // Gives a late event from one of the frames time to arrive before the exact comparison.
    RunLoop::main().runFor(0.3);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "finish"}));
    auto requests = server.requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const std::string& l) { return l.find("/second") != std::string::npos; }),
        2);

    // Nothing listens on a port just given back: the load fails with a network error.
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(closed);
    // Drops the finish of the page with frames, so the count below covers only the failing load.
    events.clear();
    view->load(Request{"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"});
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !failures.empty(); }, 20))
        << ::testing::PrintToString(events);
    EXPECT_EQ(failures.back(), LoadError::Network);
    // A finish that came after the failure would show up in this time.
    RunLoop::main().runFor(0.2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 0);

    // A load that is stopped fails with the cancelled code.
    failures.clear();
    view->load(Request{server.url("/hang")});
    // The load must be under way before stop() is called, or there would be nothing to cancel.
    // "/hang" keeps it from finishing first.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return view->isLoading(); }, 10));
    RunLoop::main().runFor(0.2);
    view->stop();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !failures.empty(); }, 10));
    EXPECT_EQ(failures.back(), LoadError::Cancelled);
}

TEST_F(WebViewTest, SnapshotShowsThePageAndCookiesAreKeptThenCleared) {
    view->load(Request{server.url("/")});
    ASSERT_TRUE(loaded(1));
    // Let the page paint before taking its picture.
    RunLoop::main().runFor(0.5);
    std::string png = (dir / "page.png").string();
    bool done = false, ok = false;
    view->snapshot(png, [&](bool r) {
        ok = r;
        done = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 10));
    ASSERT_TRUE(ok);
    std::ifstream f(png, std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    auto image = platform::png::decode(bytes.str());
    ASSERT_TRUE(image);
    ASSERT_GT(image->width, 100);
    // Picks the pixel 200 across and 20 rows above the bottom, at four bytes a pixel. In a 400 by
    // 300 picture that is (280 * 400 + 200) * 4 = 448800. The point lies below the page's short
    // content, where the body's #0080ff background shows.
    const unsigned char* px =
        image->rgba.data() + (static_cast<size_t>(image->height - 20) * image->width + 200) * 4;
    EXPECT_NEAR(px[0], 0x00, 8);
    EXPECT_NEAR(px[1], 0x80, 8);
    EXPECT_NEAR(px[2], 0xff, 8);

    view->load(Request{server.url("/cookie")});
    ASSERT_TRUE(loaded(2));
    std::map<std::string, std::string> jar;
    // Reset before each asynchronous call; left true, it would let the wait end before the answer
    // came.
    done = false;
    engine->cookies(server.url("/"), [&](std::map<std::string, std::string> c) {
        jar = std::move(c);
        done = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 10));
    EXPECT_EQ(jar["flavour"], "oat");
    // The cookie is set without HttpOnly, so the page's script can read it as well.
    EXPECT_EQ(eval("document.cookie"), "flavour=oat");
    done = false;
    // Waits for the clearing to complete before asking again, as the second query could otherwise
    // still see the cookie.
    engine->clearCookies([&] { done = true; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 10));
    done = false;
    // The answer replaces the whole map, so the "flavour" entry from the first query cannot linger
    // and an empty jar means no cookies came back.
    engine->cookies(server.url("/"), [&](std::map<std::string, std::string> c) {
        jar = std::move(c);
        done = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 10));
    EXPECT_TRUE(jar.empty());
}
