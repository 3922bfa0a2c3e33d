// The proxy protocol through real proxies on loopback (started by scripts/test.d/proxy.sh):
// tinyproxy with and without a login, microsocks with a login, squid with a login, dante, and
// the fixture origin server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/net/URLProtocol.h"
#include "proxy/ProxySettings.h"
#include "proxy/ProxyURLProtocol.h"
#include "tests/proxy/ProxySupport.h"

using namespace kestrel;
using namespace kestrel::test;
using namespace platform::net;
namespace fs = std::filesystem;

namespace {

std::atomic<int> reloads{0};
ProxyEnvironment environmentNow;

class ThroughProxies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { origin = new OriginServer(); }
    static void TearDownTestSuite() {
        delete origin;
        origin = nullptr;
    }

    void SetUp() override {
        open = RealProxy::fromEnvironment("KESTREL_HTTP_PROXY_PORT", "KESTREL_HTTP_PROXY_LOG");
        other = RealProxy::fromEnvironment("KESTREL_OTHER_PROXY_PORT", "KESTREL_OTHER_PROXY_LOG");
        auth = RealProxy::fromEnvironment("KESTREL_AUTH_PROXY_PORT", "KESTREL_AUTH_PROXY_LOG");
        socks = RealProxy::fromEnvironment("KESTREL_SOCKS_PORT", "KESTREL_SOCKS_LOG");
        squid = RealProxy::fromEnvironment("KESTREL_SQUID_PORT", "KESTREL_SQUID_LOG");
        dante = RealProxy::fromEnvironment("KESTREL_DANTE_PORT", "KESTREL_DANTE_LOG");
        if (!open || !other || !auth || !socks)
            GTEST_SKIP() << "no proxies (scripts/test.d/proxy.sh starts them)";
        ASSERT_NE(origin->port(), 0) << "the origin server did not start";
        std::string pattern = (fs::temp_directory_path() / "kestrel-proxy-XXXXXX").string();
        home = ::mkdtemp(pattern.data());
        defaults = std::make_unique<platform::JsonUserDefaults>(home + "/prefs.json");
        keychain = std::make_unique<platform::FileKeychain>(home + "/keychain");
        platform::UserDefaults::setStandard(defaults.get());
        platform::Keychain::setShared(keychain.get());

        // Every edition's access servers lead to a proxy on loopback; the pool's by number.
        environmentNow = ProxyEnvironment{};
        environmentNow.proxyNo = 1;
        environmentNow.servers.pool = {"127.0.0.%d", open->port};
        environmentNow.servers.uk = {"127.0.0.1", other->port};
        environmentNow.servers.social = {"127.0.0.1", auth->port};
        environmentNow.servers.user = std::getenv("KESTREL_AUTH_PROXY_USER");
        environmentNow.servers.password = std::getenv("KESTREL_AUTH_PROXY_PASSWORD");
        reloads = 0;
        registerProtocolClass(
            ProxyURLProtocol::protocolClass([] { return environmentNow; }, [] { ++reloads; }));
    }

    void TearDown() override {
        unregisterProtocolClass(ProxyURLProtocol::kClassName);
        platform::UserDefaults::setStandard(nullptr);
        platform::Keychain::setShared(nullptr);
        if (!home.empty())
            fs::remove_all(home);
    }

    // The proxy edition with the user's own proxy.
    void useOwnProxy(const std::string& type, int port, const std::string& user = "",
                     const std::string& password = "") {
        environmentNow.isProxyBrowse = true;
        defaults->setString("proxyEnabled", "YES");
        defaults->setString("proxyType", type);
        defaults->setString("proxyHost", "127.0.0.1");
        defaults->setString("proxyPort", std::to_string(port));
        defaults->setString("proxyUsername", user);
        proxystore::setProxyPassword(password);
    }

    static OriginServer* origin;
    std::optional<RealProxy> open, other, auth, socks, squid, dante;
    std::string home;
    std::unique_ptr<platform::JsonUserDefaults> defaults;
    std::unique_ptr<platform::FileKeychain> keychain;
};
OriginServer* ThroughProxies::origin = nullptr;

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(i % 256);
    return out;
}

} // namespace

TEST_F(ThroughProxies, PageDownloadAndServiceCallReachTheOriginThroughTheUsersProxy) {
    useOwnProxy("HTTP", open->port);
    const std::string page = uniqueMark("page"), file = uniqueMark("file"),
                      call = uniqueMark("call");

    Recorder pageLoad;
    ASSERT_TRUE(load(pageLoad, URLRequest(origin->url("/mark/" + page))));
    ASSERT_FALSE(pageLoad.error) << pageLoad.error->message;
    EXPECT_EQ(pageLoad.body, "mark " + page);
    EXPECT_EQ(pageLoad.responses.at(0).mimeType, "text/plain");

    Recorder download;
    ASSERT_TRUE(load(download, URLRequest(origin->url("/bytes/300000?" + file))));
    ASSERT_FALSE(download.error) << download.error->message;
    EXPECT_EQ(download.body, pattern(300000));

    URLRequest post(origin->url("/mark/" + call));
    post.method = "POST";
    post.body = "q=kestrel";
    std::optional<URLError> error;
    EXPECT_EQ(sendSynchronousRequest(post, nullptr, &error), "posted:q=kestrel");
    EXPECT_FALSE(error);

    const std::string at = "http://127.0.0.1:" + std::to_string(origin->port());
    EXPECT_TRUE(open->logged("GET " + at + "/mark/" + page));
    EXPECT_TRUE(open->logged("GET " + at + "/bytes/300000?" + file));
    EXPECT_TRUE(open->logged("POST " + at + "/mark/" + call));
}

TEST_F(ThroughProxies, WithTheProxyGoneEveryRequestFails) {
    useOwnProxy("HTTP", closedPort());
    Recorder pageLoad;
    ASSERT_TRUE(load(pageLoad, URLRequest(origin->url("/mark/" + uniqueMark("gone")))));
    ASSERT_TRUE(pageLoad.error);
    EXPECT_EQ(pageLoad.error->code, error::cannotConnectToHost);
    EXPECT_TRUE(pageLoad.body.empty());

    std::optional<URLError> error;
    EXPECT_EQ(sendSynchronousRequest(URLRequest(origin->url("/target")), nullptr, &error), "");
    EXPECT_TRUE(error);

    // A port that no proxy can have: refused before anything is sent.
    defaults->setString("proxyPort", "0");
    Recorder bad;
    ASSERT_TRUE(load(bad, URLRequest(origin->url("/target"))));
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.responses.empty());
}

TEST_F(ThroughProxies, SocksFiveLogsInAndLeavesTheNameToTheProxy) {
    const std::string user = std::getenv("KESTREL_SOCKS_USER");
    const std::string password = std::getenv("KESTREL_SOCKS_PASSWORD");
    useOwnProxy("SOCKS5", socks->port, user, password);
    const std::string mark = uniqueMark("socks");
    Recorder good;
    // "localhost": the proxy, not our resolver, turns the name into an address.
    ASSERT_TRUE(load(good, URLRequest(origin->url("/mark/" + mark, "localhost"))));
    ASSERT_FALSE(good.error) << good.error->message;
    EXPECT_EQ(good.body, "mark " + mark);
    EXPECT_TRUE(socks->logged("connected to localhost:" + std::to_string(origin->port())));

    proxystore::setProxyPassword(password + "-wrong");
    Recorder refused;
    ASSERT_TRUE(load(refused, URLRequest(origin->url("/mark/" + uniqueMark("socks-bad")))));
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.responses.empty());
}

TEST_F(ThroughProxies, AProxyLoginIsGivenOnAskingAndAThirdRefusalCancels) {
    const std::string user = std::getenv("KESTREL_AUTH_PROXY_USER");
    const std::string password = std::getenv("KESTREL_AUTH_PROXY_PASSWORD");
    useOwnProxy("HTTP", auth->port, user, password);
    const std::string mark = uniqueMark("login");
    Recorder good;
    ASSERT_TRUE(load(good, URLRequest(origin->url("/mark/" + mark))));
    ASSERT_FALSE(good.error) << good.error->message;
    ASSERT_EQ(good.responses.size(), 1u);
    EXPECT_EQ(good.responses[0].statusCode, 200);
    EXPECT_EQ(good.body, "mark " + mark);
    EXPECT_TRUE(auth->logged("/mark/" + mark));

    proxystore::setProxyPassword("not the password");
    platform::LogCapture log;
    Recorder refused;
    ASSERT_TRUE(load(refused, URLRequest(origin->url("/mark/" + uniqueMark("login-bad")))));
    ASSERT_TRUE(refused.error) << (refused.responses.empty() ? 0 : refused.responses[0].statusCode)
                               << " " << refused.body;
    EXPECT_EQ(refused.error->code, error::userCancelledAuthentication);
    EXPECT_EQ(refused.error->message, "wrong user / pass");
    EXPECT_TRUE(refused.responses.empty());
    EXPECT_EQ(log.count("wrong user / pass"), 1u);
}

TEST_F(ThroughProxies, EachEditionTakesItsAccessServer) {
    struct Case {
        const char* edition;
        bool social, uk;
        const RealProxy* expected;
    };
    const Case cases[] = {
        {"social: the social endpoint, with the access login", true, false, &*auth},
        {"UK: the UK endpoint", false, true, &*other},
        {"others: pool host number 1", false, false, &*open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        environmentNow.isSocial = c.social;
        environmentNow.isUKBrowse = c.uk;
        // The user's proxy is honoured in the proxy editions only.
        defaults->setString("proxyEnabled", c.social ? "DEFAULT" : "YES");
        defaults->setString("proxyType", "SOCKS5");
        defaults->setString("proxyHost", "127.0.0.1");
        defaults->setString("proxyPort", std::to_string(closedPort()));
        const std::string mark = uniqueMark("edition");
        Recorder r;
        ASSERT_TRUE(load(r, URLRequest(origin->url("/mark/" + mark))));
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.body, "mark " + mark);
        EXPECT_TRUE(c.expected->logged("/mark/" + mark));
        for (const RealProxy* p : {&*open, &*other, &*auth}) {
            if (p != c.expected) {
                EXPECT_EQ(p->count("/mark/" + mark), 0u) << p->log;
            }
        }
    }
}

TEST_F(ThroughProxies, GzipPiecesRedirectsAndServerChallengesArriveAsThePageExpects) {
    // The pool's proxy: no user setting at all.
    const std::string text = std::string(3000, 'z') + "-the-end";
    Recorder gz;
    ASSERT_TRUE(load(gz, URLRequest(origin->url("/gzip/6?text=" + text))));
    ASSERT_FALSE(gz.error) << gz.error->message << " " << gz.error->code;
    EXPECT_EQ(gz.body, text);
    EXPECT_EQ(gz.chunks.size(), 1u) << "handed on once, when complete";
    EXPECT_EQ(gz.responses.at(0).textEncoding, "utf-8");

    Recorder relative;
    ASSERT_TRUE(load(relative, URLRequest(origin->url("/redirect?to=/target"))));
    ASSERT_FALSE(relative.error);
    ASSERT_EQ(relative.redirects.size(), 1u);
    EXPECT_EQ(relative.redirects[0], "302 " + origin->url("/target"));
    EXPECT_EQ(relative.body, "target body");

    Recorder self;
    ASSERT_TRUE(load(self, URLRequest(origin->url("/self-redirect"))));
    EXPECT_TRUE(self.redirects.empty());
    ASSERT_TRUE(self.error);
    EXPECT_EQ(self.error->code, error::cancelled);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([] { return reloads.load() == 1; }, 5));

    // The server's own challenge goes to the page as it is.
    Recorder challenged;
    ASSERT_TRUE(load(challenged, URLRequest(origin->url("/auth"))));
    ASSERT_FALSE(challenged.error);
    ASSERT_EQ(challenged.responses.size(), 1u);
    EXPECT_EQ(challenged.responses[0].statusCode, 401);
    EXPECT_EQ(challenged.body, "denied");
    EXPECT_TRUE(open->logged("/auth"));

    // Local resources never reach a proxy; everything else does.
    for (const char* local : {"file:///etc/hostname", "data:text/plain,x"})
        EXPECT_EQ(dynamic_cast<ProxyURLProtocol*>(makeProtocol(URLRequest(local), nullptr).get()),
                  nullptr)
            << local;
    EXPECT_NE(dynamic_cast<ProxyURLProtocol*>(
                  makeProtocol(URLRequest(origin->url("/target")), nullptr).get()),
              nullptr);
}

TEST_F(ThroughProxies, SquidWithALoginCarriesPagesDownloadsAndPosts) {
    if (!squid)
        GTEST_SKIP() << "no squid";
    useOwnProxy("HTTP", squid->port, std::getenv("KESTREL_SQUID_USER"),
                std::getenv("KESTREL_SQUID_PASSWORD"));
    const std::string at = "http://127.0.0.1:" + std::to_string(origin->port());
    struct Case {
        const char* what;
        const char* method;
        std::string path, body, expected;
    };
    const std::string page = uniqueMark("squid-page"), file = uniqueMark("squid-file"),
                      call = uniqueMark("squid-call");
    const Case cases[] = {
        {"page", "GET", "/mark/" + page, "", "mark " + page},
        {"download", "GET", "/bytes/200000?" + file, "", pattern(200000)},
        // A body large enough that curl would ask the proxy to continue first.
        {"post", "POST", "/mark/" + call, std::string(2 << 20, 'p'),
         "posted:" + std::string(2 << 20, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        URLRequest request(origin->url(c.path));
        request.method = c.method;
        request.body = c.body;
        Recorder r;
        ASSERT_TRUE(load(r, request));
        ASSERT_FALSE(r.error) << r.error->message;
        ASSERT_FALSE(r.responses.empty());
        EXPECT_EQ(r.responses.back().statusCode, 200) << r.body.substr(0, 300);
        EXPECT_TRUE(r.body == c.expected) << r.body.substr(0, 300);
        EXPECT_TRUE(squid->logged(std::string(c.method) + " " + at + c.path));
    }
    EXPECT_EQ(squid->count(" 417 "), 0u);
    EXPECT_EQ(squid->count("/417 "), 0u);
}

TEST_F(ThroughProxies, SocksFourReachesDanteWithAnAddress) {
    if (!dante)
        GTEST_SKIP() << "no dante";
    useOwnProxy("SOCKS4", dante->port);
    const std::string mark = uniqueMark("socks4");
    Recorder r;
    ASSERT_TRUE(load(r, URLRequest(origin->url("/mark/" + mark))));
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.body, "mark " + mark);
    EXPECT_TRUE(dante->logged("pass(1): tcp/connect"));
    EXPECT_TRUE(dante->logged("127.0.0.1." + std::to_string(origin->port())));
}

TEST_F(ThroughProxies, ALoginProxySeesOneHttp11RequestPerDownloadOnceItAskedForTheLogin) {
    useOwnProxy("HTTP", auth->port, std::getenv("KESTREL_AUTH_PROXY_USER"),
                std::getenv("KESTREL_AUTH_PROXY_PASSWORD"));
    const std::string at = "http://127.0.0.1:" + std::to_string(origin->port());
    const std::string first = uniqueMark("login-first"), second = uniqueMark("login-second");
    for (const auto& mark : {first, second}) {
        Recorder r;
        ASSERT_TRUE(load(r, URLRequest(origin->url("/bytes/100000?" + mark))));
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.body, pattern(100000));
    }
    ASSERT_TRUE(auth->logged("/bytes/100000?" + second));
    EXPECT_LE(auth->count("GET " + at + "/bytes/100000?" + first + " HTTP/1.1"), 2u);
    EXPECT_EQ(auth->count("GET " + at + "/bytes/100000?" + second + " HTTP/1.1"), 1u);
    EXPECT_EQ(auth->count("?" + first + " HTTP/1.0"), 0u);
    EXPECT_EQ(auth->count("?" + second), 1u);
}

TEST_F(ThroughProxies, EveryRedirectKindIsReportedNotSavedAsTheBody) {
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        Recorder r;
        ASSERT_TRUE(
            load(r, URLRequest(origin->url("/redirect?to=/target&code=" + std::to_string(code)))));
        ASSERT_FALSE(r.error) << r.error->message;
        ASSERT_EQ(r.redirects.size(), 1u);
        EXPECT_EQ(r.redirects[0], std::to_string(code) + " " + origin->url("/target"));
        EXPECT_EQ(r.body, "target body");
    }
}

TEST_F(ThroughProxies, AGzipBodyThatNeverInflatesFailsInsteadOfFinishingEmpty) {
    Recorder r;
    ASSERT_TRUE(load(r, URLRequest(origin->url("/gzip-cut?text=" + std::string(4000, 'q')))));
    ASSERT_TRUE(r.error) << "finished with " << r.body.size() << " bytes";
    EXPECT_EQ(r.error->code, error::cannotDecodeContentData);
    EXPECT_FALSE(r.finished);
    EXPECT_TRUE(r.body.empty());
}

TEST_F(ThroughProxies, AProxyThatAnswersGarbageIsABadResponseNotABadAddress) {
    // A listener that answers every request with a line that is not HTTP.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread garbage([fd] {
        int client = accept(fd, nullptr, nullptr);
        if (client < 0)
            return;
        char buffer[4096];
        (void)!read(client, buffer, sizeof buffer);
        const char reply[] = "SSH-2.0-nothing-like-http\r\n\r\n";
        (void)!write(client, reply, sizeof reply - 1);
        close(client);
    });
    useOwnProxy("HTTP", ntohs(a.sin_port));
    Recorder r;
    bool ended = load(r, URLRequest(origin->url("/target")));
    shutdown(fd, SHUT_RDWR);
    close(fd);
    garbage.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, error::badServerResponse) << r.error->message;
}
