// The web view's pages take the proxy the protocol would take: a page loads through the
// SOCKS proxy the test script started, under the virtual screen.
#include <gtest/gtest.h>

#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/WindowFrontEnd.h"
#include "platform/web/WebKitView.h"
#include "proxy/ProxyRegistration.h"
#include "proxy/ProxySettings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/proxy/ProxySupport.h"

using namespace kestrel;
using platform::RunLoop;
namespace fs = std::filesystem;

namespace {

class ProxyWebView : public ::testing::Test {
protected:
    void SetUp() override {
        socks = test::RealProxy::fromEnvironment("KESTREL_SOCKS_PORT", "KESTREL_SOCKS_LOG");
        if (!socks)
            GTEST_SKIP() << "no SOCKS proxy (scripts/test.d/proxy.sh starts one)";
        if (!std::getenv("DISPLAY") || !platform::gtk::initToolkit())
            GTEST_SKIP() << "no display (scripts/test.d/xvfb.sh starts one)";
        ASSERT_NE(origin.port(), 0);
        home = test::makeTempDir("proxy-web");
        keychain = std::make_unique<platform::FileKeychain>(home + "/keychain");
        platform::Keychain::setShared(keychain.get());
        run = std::make_unique<test::AppRun>(home, "kestrel.proxy");
        driver = std::make_unique<platform::gtk::GlibDriver>(RunLoop::main());
        // One engine for the suite, as the application has one for its run: engines made
        // and dropped one after another leave the web process failing loads of its own.
        if (!engine) {
            engineHome = test::makeTempDir("proxy-web-engine");
            engine = platform::web::WebKitEngine::open(engineHome);
        }
        ASSERT_NE(engine, nullptr);
        platform::web::WebEngine::setShared(engine.get());
    }
    static void TearDownTestSuite() {
        engine.reset();
        if (!engineHome.empty())
            fs::remove_all(engineHome);
    }
    void TearDown() override {
        unregisterProxyURLProtocol();
        if (engine)
            engine->setLoadTimeout(60);
        platform::web::WebEngine::setShared(nullptr);
        driver.reset();
        run.reset();
        platform::Keychain::setShared(nullptr);
        if (!home.empty())
            fs::remove_all(home);
    }

    void useSocks(const std::string& password) {
        auto& d = run->defaults;
        d.setString("proxyEnabled", "YES");
        d.setString("proxyType", "SOCKS5");
        d.setString("proxyHost", "127.0.0.1");
        d.setString("proxyPort", std::to_string(socks->port));
        d.setString("proxyUsername", std::getenv("KESTREL_SOCKS_USER"));
        proxystore::setProxyPassword(password);
        registerProxyURLProtocol();
    }

    // Loads the address in a new view: true when it finished, false when it failed; the
    // text the page shows in `text`.
    std::optional<bool> loadPage(const std::string& url, std::string* text = nullptr) {
        auto view = engine->makeView(platform::ui::Rect(0, 0, 400, 300));
        std::optional<bool> result;
        view->onFinish = [&](platform::web::WebView&) { result = true; };
        view->onFail = [&](platform::web::WebView&, platform::web::LoadError,
                           const std::string& message) {
            result = false;
            lastFailure = message;
        };
        view->load({url});
        RunLoop::main().runUntil([&] { return result.has_value(); }, 30);
        if (text && result == true) {
            bool done = false;
            view->evaluateScript("document.body ? document.body.innerText : ''",
                                 [&](std::string r) {
                                     *text = std::move(r);
                                     done = true;
                                 });
            RunLoop::main().runUntil([&] { return done; }, 10);
        }
        return result;
    }

    test::OriginServer origin;
    std::string lastFailure;
    std::optional<test::RealProxy> socks;
    std::string home;
    std::unique_ptr<platform::FileKeychain> keychain;
    std::unique_ptr<test::AppRun> run;
    std::unique_ptr<platform::gtk::GlibDriver> driver;
    static std::unique_ptr<platform::web::WebKitEngine> engine;
    static std::string engineHome;
};
std::unique_ptr<platform::web::WebKitEngine> ProxyWebView::engine;
std::string ProxyWebView::engineHome;

} // namespace

TEST_F(ProxyWebView, APageLoadsThroughTheSocksProxyWithTheUsersLogin) {
    useSocks(std::getenv("KESTREL_SOCKS_PASSWORD"));
    const std::string mark = test::uniqueMark("web");
    std::string text;
    EXPECT_EQ(loadPage(origin.url("/mark/" + mark, "localhost"), &text), true);
    EXPECT_EQ(text, "mark " + mark);
    // The proxy was asked for the name: it resolved it, not we.
    EXPECT_TRUE(socks->logged("connected to localhost:" + std::to_string(origin.port())));

    // A wrong login: the page does not load, and does not go around the proxy either.
    const size_t before = socks->count("connected to");
    useSocks("not the password");
    EXPECT_EQ(loadPage(origin.url("/mark/" + test::uniqueMark("web-bad"))), false);
    EXPECT_EQ(socks->count("connected to"), before);
}

TEST_F(ProxyWebView, APageLoadsThroughTheUsersHttpProxyAndGoesDirectOnceItIsOff) {
    auto httpProxy =
        test::RealProxy::fromEnvironment("KESTREL_HTTP_PROXY_PORT", "KESTREL_HTTP_PROXY_LOG");
    ASSERT_TRUE(httpProxy);
    auto& d = run->defaults;
    d.setString("proxyEnabled", "YES");
    d.setString("proxyType", "HTTP");
    d.setString("proxyHost", "127.0.0.1");
    d.setString("proxyPort", std::to_string(httpProxy->port));
    registerProxyURLProtocol();
    const std::string mark = test::uniqueMark("web-http");
    std::string text;
    EXPECT_EQ(loadPage(origin.url("/mark/" + mark), &text), true);
    EXPECT_EQ(text, "mark " + mark);
    EXPECT_TRUE(httpProxy->logged("/mark/" + mark));

    unregisterProxyURLProtocol();
    const std::string direct = test::uniqueMark("web-direct");
    EXPECT_EQ(loadPage(origin.url("/mark/" + direct), &text), true);
    EXPECT_EQ(text, "mark " + direct);
    EXPECT_EQ(httpProxy->count("/mark/" + direct), 0u);
}

TEST_F(ProxyWebView, ALoginProxyGetsTheSettingsLoginOnceAndAChangedOneAtTheNextPage) {
    struct Case {
        const char* what;
        std::optional<test::RealProxy> proxy;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"tinyproxy",
         test::RealProxy::fromEnvironment("KESTREL_AUTH_PROXY_PORT", "KESTREL_AUTH_PROXY_LOG"),
         "KESTREL_AUTH_PROXY_USER", "KESTREL_AUTH_PROXY_PASSWORD"},
        {"squid", test::RealProxy::fromEnvironment("KESTREL_SQUID_PORT", "KESTREL_SQUID_LOG"),
         "KESTREL_SQUID_USER", "KESTREL_SQUID_PASSWORD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.proxy)
            continue;
        const std::string user = std::getenv(c.user), password = std::getenv(c.password);
        // As saving the panel does: the settings, then the protocol registered again.
        auto save = [&](const std::string& pass) {
            auto& d = run->defaults;
            d.setString("proxyEnabled", "YES");
            d.setString("proxyType", "HTTP");
            d.setString("proxyHost", "127.0.0.1");
            d.setString("proxyPort", std::to_string(c.proxy->port));
            d.setString("proxyUsername", user);
            proxystore::setProxyPassword(pass);
            registerProxyURLProtocol();
        };
        // The first page through the login proxy.
        save(password);
        const std::string first = test::uniqueMark("web-login");
        std::string text;
        EXPECT_EQ(loadPage(origin.url("/mark/" + first), &text), true);
        EXPECT_EQ(text, "mark " + first);

        // A changed, wrong password is sent at the next page, refused, and not sent again.
        save("not the password");
        const std::string refused = test::uniqueMark("web-login-bad");
        text.clear();
        loadPage(origin.url("/mark/" + refused), &text);
        EXPECT_NE(text, "mark " + refused);
        EXPECT_TRUE(c.proxy->logged("/mark/" + refused));
        EXPECT_LE(c.proxy->count("/mark/" + refused), 3u) << "a loop of refused logins";

        // The right one again: the next page loads.
        save(password);
        const std::string again = test::uniqueMark("web-login-again");
        text.clear();
        EXPECT_EQ(loadPage(origin.url("/mark/" + again), &text), true);
        EXPECT_EQ(text, "mark " + again);
    }
}

TEST_F(ProxyWebView, UnusableSettingsStopThePagesWithTheReason) {
    auto& d = run->defaults;
    d.setString("proxyEnabled", "YES");
    d.setString("proxyType", "HTTP");
    d.setString("proxyHost", "no host/at all");
    d.setString("proxyPort", "8080");
    registerProxyURLProtocol();
    const std::string mark = test::uniqueMark("web-unusable");
    std::string text;
    loadPage(origin.url("/mark/" + mark), &text);
    EXPECT_EQ(text, "The proxy settings are not valid.");
}

TEST_F(ProxyWebView, APageAndItsSubresourcesComeThroughTheProxyAlone) {
    auto httpProxy =
        test::RealProxy::fromEnvironment("KESTREL_HTTP_PROXY_PORT", "KESTREL_HTTP_PROXY_LOG");
    ASSERT_TRUE(httpProxy);
    auto& d = run->defaults;
    d.setString("proxyEnabled", "YES");
    d.setString("proxyType", "HTTP");
    d.setString("proxyHost", "127.0.0.1");
    d.setString("proxyPort", std::to_string(httpProxy->port));
    registerProxyURLProtocol();
    const std::string mark = test::uniqueMark("web-sub");
    std::string text;
    EXPECT_EQ(loadPage(origin.url("/page-with/" + mark), &text), true);
    EXPECT_EQ(text, "page " + mark);
    for (const char* part : {"", "-img", "-js", "-css"}) {
        SCOPED_TRACE(part);
        const std::string path = *part ? "/mark/" + mark + part : "/page-with/" + mark;
        EXPECT_TRUE(httpProxy->logged("GET " + origin.url(path)));
    }
}

TEST_F(ProxyWebView, AProxyThatSaysNothingEndsTheLoadAsTimedOut) {
    // Connections are taken (the listen queue) and never answered.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    auto& d = run->defaults;
    d.setString("proxyEnabled", "YES");
    d.setString("proxyType", "HTTP");
    d.setString("proxyHost", "127.0.0.1");
    d.setString("proxyPort", std::to_string(ntohs(a.sin_port)));
    registerProxyURLProtocol();
    engine->setLoadTimeout(1);
    EXPECT_EQ(loadPage(origin.url("/mark/" + test::uniqueMark("web-silent"))), false);
    EXPECT_EQ(lastFailure, "The request timed out.");
    close(silent);
}
