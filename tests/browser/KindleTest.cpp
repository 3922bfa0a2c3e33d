// Sending a page to Kindle against the real companion service: its converter on a secure
// (https) host with a self-signed certificate, a real SMTP server, and the pages it converts,
// all on loopback.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "browser/ZNWebView.h"
#include "companion/Server.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/ui/Window.h"
#include "platform/web/TestWebView.h"
#include "tests/app/AppTestSupport.h"
#include "tests/companion/TestSupport.h"

namespace fs = std::filesystem;
using platform::RunLoop;

namespace {

// Binding to port 0 makes the kernel choose an unused port, getsockname reads the choice back, and
// closing the socket gives the port up again. The number has two uses here: start() hands it to
// the mail server to listen on, and FailuresEndInTheirNotices takes it as a port where no one
// answers.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads the buffer's size from len and writes back the size it used, so len has to
    // hold the full size beforehand.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A self-signed certificate for 127.0.0.1: "<name>.crt", its key "<name>.key" and both in
// "<name>.pem" (what the service loads).
fs::path makeCertificate(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::path base = dir / name;
    std::string b = base.string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      b + ".key' -out '" + b + ".crt' 2>/dev/null && cat '" + b + ".crt' '" + b +
                      ".key' > '" + b + ".pem'";
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded and
    // the path is returned all the same.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
    // The path has no ending: callers add ".crt" to trust the certificate or ".pem" to serve it.
    return base;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The pages, the mail server and the companion service, shared by the suite.
struct Services {
    companion::test::Origin origin;
    fs::path dir;
    fs::path mailDir;
    // The service loads only the first. The second is there so that a test can trust a certificate
    // the service does not present.
    fs::path certificate, otherCertificate;
    pid_t sink = -1;
    std::unique_ptr<companion::Server> service;
    // Written by the route's handler on a thread of the page server and read by the tests, so both
    // sides hold the mutex.
    std::string lastQuery;
    std::mutex mutex;

    // The service comes last because its configuration needs the mail server's port and the
    // certificate's path. When a step fails, the parts already running stay up and the destructor
    // takes them down.
    bool start() {
        dir = kestrel::test::makeTempDir("kindle-services");
        origin.page("/article.html",
                    "<html><head><title>A Long Read</title></head><body><article>"
                    "<h1>A Long Read</h1><p>The first paragraph.</p><p>The second one.</p>"
                    "</article></body></html>");
        // The same article, remembering the query it was asked with.
        origin.route("/query.html", [this](mg_connection* c) {
            // The query string is null when the address has no "?", and a std::string cannot be
            // assigned from null.
            const char* q = mg_get_request_info(c)->query_string;
            {
                std::lock_guard lock(mutex);
                lastQuery = q ? q : "";
            }
            std::string body = "<html><head><title>Query</title></head><body><article>"
                               "<p>A paragraph of the asked page.</p></article></body></html>";
            // The length is the body's size in bytes and goes out before the body, so that the
            // client knows where the body ends.
            mg_printf(c,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n",
                      body.size());
            mg_write(c, body.data(), body.size());
        });
        // Served as an image, this gives the converter no article to read.
        // FailuresEndInTheirNotices expects "Could not parse page" for it.
        origin.page("/image.png", "\x89PNG....", "image/png");
        if (!origin.start())
            return false;

        int smtpPort = freePort();
        mailDir = dir / "mail";
        std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/companion/smtp_sink.py";
        sink = fork();
        if (sink == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(smtpPort).c_str(),
                  mailDir.c_str(), nullptr);
            // Reached only if execl fails. _exit ends the child at once, without running the exit
            // handlers it inherited from the test process.
            _exit(127);
        }
        // fork returns before the script is up, so the file "ready" is the sign to go on. If the
        // script cannot run, the wait ends without it and the suite does not start.
        if (!companion::test::waitFor([&] { return fs::exists(mailDir / "ready"); }))
            return false;

        certificate = makeCertificate(dir, "secure-host");
        otherCertificate = makeCertificate(dir, "someone-else");
        companion::Config c;
        c.allowLoopback = true;
        c.smtpUrl = "smtp://127.0.0.1:" + std::to_string(smtpPort);
        c.smtpFrom = "companion@kestrel.test";
        c.tlsCertificate = certificate.string() + ".pem";
        fs::create_directories(dir / "data");
        service = std::make_unique<companion::Server>(c, (dir / "data").string());
        // Port 0 leaves the choice of port to the system, so load() and the tests ask the service
        // for port().
        return service->start("127.0.0.1", 0);
    }
    // The service goes first, while the pages and the mail server it talks to are still there. The
    // directory goes last, when nothing started here writes to it any more.
    ~Services() {
        service.reset();
        origin.stop();
        // Only a real child may be signalled: kill() with -1, the value before the fork and after
        // a failed one, would reach every process the user may signal. waitpid then collects the
        // child, so that no zombie is left.
        if (sink > 0) {
            ::kill(sink, SIGTERM);
            ::waitpid(sink, nullptr, 0);
        }
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Counts 1.eml, 2.eml and so on up to the first missing number: 2 when 1.eml and 2.eml exist,
    // 0 when there are none. The number keeps growing over the suite, so tests compare it with a
    // count taken beforehand.
    int mails() const {
        int n = 0;
        for (int i = 1; fs::exists(mailDir / (std::to_string(i) + ".eml")); ++i)
            n = i;
        return n;
    }
};

Services* services = nullptr;

class KindleSend : public ::testing::Test {
protected:
    // Runs once for the whole suite. A failed start leaves the pointer null, and SetUp turns that
    // into a failure with a reason for each test instead of a crash.
    static void SetUpTestSuite() {
        services = new Services();
        if (!services->start()) {
            delete services;
            services = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(services, nullptr)
            << "the companion service, pages or mail server did not start (python3-aiosmtpd?)";
        home = kestrel::test::makeTempDir("kindle");
    }
    void TearDown() override {
        // The run works in home, so it has to end before the directory is removed.
        run.reset();
        fs::remove_all(home);
    }

    // The Kindle edition's controller, its converter on the service's secure host trusted
    // through `trusted` (a certificate's path without ending, or "" for the system's).
    kestrel::BrowseriPadViewController& load(const std::string& trusted, int port = 0) {
        // Without this, the next line would construct the new run while the old one was still
        // alive. The controller from an earlier load() dies here, so references to it must not be
        // used again. home stays, so an address stored in one run is found by the next.
        run.reset();
        run = std::make_unique<kestrel::test::AppRun>(home, "kestrel.kindle");
        auto c = kestrel::test::testConfig();
        c.companionSecureHost =
            "127.0.0.1:" + std::to_string(port ? port : services->service->port());
        c.companionSecureCertificate = trusted.empty() ? "" : trusted + ".crt";
        // Set before the controller is created, so that it starts with this host and certificate.
        kestrel::Config::setShared(c);
        run->delegate.viewController =
            std::make_shared<kestrel::BrowseriPadViewController>("BrowseriPhone");
        run->delegate.viewController->view();
        return *run->delegate.viewController;
    }

    // The notice the send ends with (the "Please wait . . ." notice gone first).
    std::shared_ptr<platform::ui::AlertView> outcome() {
        // Holds the front alert as last seen. If the 40 seconds run out it may be null or still
        // the waiting notice, so callers check the title as well as the pointer.
        std::shared_ptr<platform::ui::AlertView> shown;
        RunLoop::main().runUntil(
            [&] {
                shown = platform::ui::Window::shared().frontAlert();
                return shown && shown->message() != "Please wait . . .";
            },
            40);
        return shown;
    }

    std::string home;
    std::unique_ptr<kestrel::test::AppRun> run;
};

} // namespace

TEST_F(KindleSend, SendsThePageToTheStoredAddressAndSaysSo) {
    auto& vc = load(services->certificate.string());
    run->defaults.setString("kindleEmail", "reader+books@kindle.test");
    // The mail server is shared with the other tests, so the expected number is relative to what
    // has already arrived.
    int before = services->mails();
    platform::LogCapture log;
    std::string page = services->origin.url("/query.html?a=1&b=two%20words#part");
    vc.sendKindleFor(page);
    // Read before the main loop turns again, so the notice has to be up by the time sendKindleFor
    // returns.
    auto wait = platform::ui::Window::shared().frontAlert();
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->message(), "Please wait . . .");
    EXPECT_TRUE(wait->buttons().empty());

    auto shown = outcome();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title(), "Sent!");
    EXPECT_EQ(shown->message(), "The page has been sent to your Kindle!");
    EXPECT_EQ(shown->buttons(), std::vector<std::string>{"Close"});
    EXPECT_FALSE(wait->isVisible());
    EXPECT_TRUE(log.contains("Request: https://127.0.0.1:"));

    // The address and the page arrived whole: the "+" of the address, and the page's own
    // query with its "&" and escapes.
    ASSERT_TRUE(companion::test::waitFor([&] { return services->mails() == before + 1; }));
    std::string n = std::to_string(before + 1);
    // The whole file is compared, so a second recipient would fail this too. An unescaped "+"
    // would have been decoded as a space.
    EXPECT_EQ(readAll(services->mailDir / (n + ".rcpt")), "reader+books@kindle.test\n");
    std::lock_guard lock(services->mutex);
    // Unescaped, the "&" would have ended the page's address in the request, leaving a=1 alone.
    // "#part" is absent because a fragment is not sent to a server.
    EXPECT_EQ(services->lastQuery, "a=1&b=two%20words");
}

TEST_F(KindleSend, ToolbarButtonSendsTheCurrentTabsPage) {
    // Pages on the web view double: the tab's address is what is sent.
    kestrel::ZNWebView::setFactory(
        [](platform::ui::Rect) { return std::make_shared<platform::web::TestWebView>(); });
    // A destructor puts the factory back even when an ASSERT leaves the test early; otherwise
    // later tests would get the double.
    struct EngineBack {
        ~EngineBack() { kestrel::ZNWebView::setFactory(nullptr); }
    } engineBack;
    run = nullptr;
    {
        // This run only stores the address in home, and it ends before load() starts another run
        // there. The controller then finds an address when it starts and does not open the
        // settings panel.
        kestrel::test::AppRun first(home, "kestrel.kindle");
        first.defaults.setString("kindleEmail", "reader@kindle.test");
        first.defaults.synchronize();
    }
    auto& vc = load(services->certificate.string());
    ASSERT_NE(vc.browser.webView, nullptr);
    vc.browser.webView->gotoUrl(services->origin.url("/query.html?from=tab"));
    auto& items = vc.browser.toolbar->items();
    auto kindleItem = std::find_if(items.begin(), items.end(), [](const auto& i) {
        return i.imageName == "icon_kindle_20px@2x.png";
    });
    ASSERT_NE(kindleItem, items.end());
    EXPECT_EQ(kindleItem->width, 35);
    EXPECT_TRUE(vc.browser.toolbar->tapItem("icon_kindle_20px@2x.png"));
    auto shown = outcome();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title(), "Sent!");
    std::lock_guard lock(services->mutex);
    EXPECT_EQ(services->lastQuery, "from=tab");
}

TEST_F(KindleSend, FailuresEndInTheirNotices) {
    // Nothing listens on this port, so a connection to it is refused.
    int closedPort = freePort();
    // trusted and port go to load() as they are, so port 0 means the service's own port and an
    // empty trusted means the system's authorities.
    struct Case {
        const char* what;
        std::string email, page, trusted;
        int port;
        const char* message;
    };
    std::string secure = services->certificate.string();
    std::vector<Case> cases = {
        {"the converter cannot read the page", "reader@kindle.test",
         services->origin.url("/image.png"), secure, 0, "Could not parse page"},
        // Escaped whole, a second parameter in the address stays part of it, and the
        // converter refuses the address.
        {"an address that tries to add a parameter", "reader@kindle.test&email=thief@evil.test",
         services->origin.url("/article.html"), secure, 0, "Could not parse page"},
        {"an address with a line break", "reader@kindle.test\r\nBcc: thief@evil.test",
         services->origin.url("/article.html"), secure, 0, "Could not parse page"},
        {"the service is unreachable", "reader@kindle.test", services->origin.url("/article.html"),
         secure, closedPort, "Failed to send ebook"},
        // Only the configured certificate is trusted: not another one, and the system's
        // authorities do not know ours.
        {"another certificate configured", "reader@kindle.test",
         services->origin.url("/article.html"), services->otherCertificate.string(), 0,
         "Failed to send ebook"},
        {"no certificate configured", "reader@kindle.test", services->origin.url("/article.html"),
         "", 0, "Failed to send ebook"},
    };
    int before = services->mails();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& vc = load(c.trusted, c.port);
        // Stored after load(), since home still carries the address of the case before.
        run->defaults.setString("kindleEmail", c.email);
        platform::LogCapture log;
        vc.sendKindleFor(c.page);
        auto shown = outcome();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->title(), "Error");
        EXPECT_EQ(shown->message(), c.message);
        EXPECT_EQ(shown->buttons(), std::vector<std::string>{"Close"});
        // "Fail " is logged exactly when the request itself fails, by a refused connection or
        // certificate. An answer from the converter that it could not parse the page shows a
        // notice without that line. The std::string makes this a comparison of text, not of
        // pointers.
        EXPECT_EQ(log.contains("Fail "), std::string(c.message) == "Failed to send ebook");
        // Button 0 is "Close". Dismissing the alert keeps the next case's outcome() from picking
        // it up.
        shown->dismissWithButtonIndex(0);
        run.reset();
    }
    EXPECT_EQ(services->mails(), before);
}

TEST_F(KindleSend, RequestAddressEscapesBothValuesWhole) {
    // Called for the shared configuration it sets, not for the controller: kindleRequestAddress is
    // static and is given only the address and the page.
    load("");
    // What is already escaped is escaped once more: "%41" becomes "%2541", so that decoding once
    // gives "%41" back. A space becomes "%20", not "+", and "é" becomes the escapes of its two
    // UTF-8 bytes. An empty address still leaves "email=" in place.
    struct Case {
        std::string email, page, query;
    } cases[] = {
        {"reader@kindle.com", "http://example.com/",
         "email=reader%40kindle.com&url=http%3A%2F%2Fexample.com%2F"},
        {"a+b@kindle.com", "http://h/p?x=1&y=2#f",
         "email=a%2Bb%40kindle.com&url=http%3A%2F%2Fh%2Fp%3Fx%3D1%26y%3D2%23f"},
        {"a@k.com&url=http://evil", "http://h/%41 b",
         "email=a%40k.com%26url%3Dhttp%3A%2F%2Fevil&url=http%3A%2F%2Fh%2F%2541%20b"},
        {"", "http://h/caf\xc3\xa9", "email=&url=http%3A%2F%2Fh%2Fcaf%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        std::string address =
            kestrel::BrowseriPadViewController::kindleRequestAddress(c.email, c.page);
        std::string prefix = "https://127.0.0.1:" + std::to_string(services->service->port()) +
                             "/kindle/kindle/PHPePub-master/single.php?";
        // Has to stop the test, because substr throws when the address is shorter than the prefix.
        ASSERT_TRUE(address.starts_with(prefix)) << address;
        EXPECT_EQ(address.substr(prefix.size()), c.query);
    }
}

TEST_F(KindleSend, SettingsPanelAtStartCompletionAndSave) {
    {
        // No address stored: the browser's start shows the panel, over its backdrop.
        auto& vc = load("");
        EXPECT_FALSE(vc.kindle.kindleSettingsPanel->hidden());
        EXPECT_FALSE(vc.kindle.settingsBackdrop->hidden());
        auto& subviews = vc.view()->subviews();
        // Keeps size() - 2 below from wrapping around. A later subview lies over an earlier one,
        // so the panel must be last and the backdrop just before it.
        ASSERT_GE(subviews.size(), 2u);
        EXPECT_EQ(subviews.back().get(), vc.kindle.kindleSettingsPanel.get());
        EXPECT_EQ(subviews[subviews.size() - 2].get(), vc.kindle.settingsBackdrop.get());

        // Sending without an address asks for one and sends nothing.
        vc.kindleSave();
        EXPECT_TRUE(vc.kindle.kindleSettingsPanel->hidden());
        // Alerts may already be up, so the test compares counts to see that sending adds none.
        size_t alerts = platform::ui::Window::shared().alerts().size();
        vc.sendKindleFor(services->origin.url("/article.html"));
        EXPECT_FALSE(vc.kindle.kindleSettingsPanel->hidden());
        EXPECT_EQ(vc.kindle.request, nullptr);
        EXPECT_EQ(platform::ui::Window::shared().alerts().size(), alerts);

        struct Case {
            std::string typed, completed;
        } cases[] = {
            {"reader", "reader@free.kindle.com"},
            {" reader ", "reader@free.kindle.com"},
            {"reader@", "reader@free.kindle.com"},
            {"reader@kindle.com", "reader@free.kindle.com"},
            {"", "@free.kindle.com"},
        };
        for (const auto& c : cases) {
            vc.kindle.kindleEmail->type(c.typed);
            vc.kindle.kindleDotComButton->tap();
            EXPECT_EQ(vc.kindle.kindleEmail->text(), c.completed) << c.typed;
        }
        vc.kindle.kindleEmail->type("  my.reader@free.kindle.com ");
        vc.kindle.kindleSaveButton->tap();
        EXPECT_TRUE(vc.kindle.kindleSettingsPanel->hidden());
        EXPECT_TRUE(vc.kindle.settingsBackdrop->hidden());
        EXPECT_EQ(run->defaults.stringForKey("kindleEmail"), "my.reader@free.kindle.com");
    }
    // The stored address survives the run and fills the field at the next start, which then
    // shows no panel.
    run.reset();
    // A new name, since the controller of the first block is gone with its run; the block keeps
    // the old reference from being used here.
    auto& vc = load("");
    EXPECT_TRUE(vc.kindle.kindleSettingsPanel->hidden());
    EXPECT_EQ(vc.kindle.kindleEmail->text(), "my.reader@free.kindle.com");
    // The settings tile opens it again.
    vc.kindleSettings();
    EXPECT_FALSE(vc.kindle.kindleSettingsPanel->hidden());
    EXPECT_FALSE(vc.kindle.settingsBackdrop->hidden());
}

// A plain TEST without the fixture, so it runs even when the services could not start.
TEST(KindleSettings, SecureHostCertificateIsAnOptionalTextSetting) {
    // The closing brace is left off so that each parse below can add a further setting or just
    // close the object.
    std::string base = R"({"identifierPrefix":"a","companionBaseAddress":"b",)"
                       R"("companionStreamingAddress":"c","companionSecureHost":"d")";
    auto none = kestrel::Config::parse(base + "}", "t");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->companionSecureCertificate, "");
    auto given =
        kestrel::Config::parse(base + R"(,"companionSecureCertificate":"/x/host.crt"})", "t");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->companionSecureCertificate, "/x/host.crt");
    // A value of the wrong type makes the whole parse fail; it is not treated like a missing
    // setting, which gives an empty text.
    EXPECT_FALSE(kestrel::Config::parse(base + R"(,"companionSecureCertificate":1})", "t"));
}
