// FFmpeg's network inputs through the proxy the settings choose: real proxies on loopback
// (scripts/test.d/proxy.sh) and the fixture origin server, whose files only the proxy may
// fetch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/media/Input.h"
#include "platform/media/NetworkProxy.h"
#include "player/FFLinkChecker.h"
#include "player/Transcode2.h"
#include "proxy/ProxyChoice.h"
#include "tests/proxy/ProxySupport.h"

using namespace kestrel;
using namespace kestrel::test;
using platform::media::NetworkProxy;

namespace {

class MediaThroughProxies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { origin = new OriginServer(); }
    static void TearDownTestSuite() {
        delete origin;
        origin = nullptr;
    }
    void SetUp() override { ASSERT_NE(origin->port(), 0) << "the origin server did not start"; }
    void TearDown() override { platform::media::setNetworkProxy({}); }

    // The proxy edition with the user's own proxy on.
    static NetworkProxy ownProxy(const std::string& type, int port, const char* user = nullptr,
                                 const char* password = nullptr) {
        ProxyEnvironment env;
        env.isProxyBrowse = true;
        UserProxy u;
        u.enabled = "YES";
        u.type = type;
        u.host = "127.0.0.1";
        u.port = std::to_string(port);
        u.username = user ? user : "";
        u.password = password ? password : "";
        return mediaProxyFor(env, u);
    }

    static OriginServer* origin;
};
OriginServer* MediaThroughProxies::origin = nullptr;

std::optional<RealProxy> proxyFrom(const char* port, const char* log) {
    return RealProxy::fromEnvironment(port, log);
}

} // namespace

TEST_F(MediaThroughProxies, PlayerAndProbeInputsReachTheOriginOnlyThroughTheProxy) {
    auto open = proxyFrom("KESTREL_HTTP_PROXY_PORT", "KESTREL_HTTP_PROXY_LOG");
    auto squid = proxyFrom("KESTREL_SQUID_PORT", "KESTREL_SQUID_LOG");
    auto socks = proxyFrom("KESTREL_SOCKS_PORT", "KESTREL_SOCKS_LOG");
    if (!open || !squid || !socks)
        GTEST_SKIP() << "no proxies (scripts/test.d/proxy.sh starts them)";
    struct Case {
        const char* what;
        NetworkProxy proxy;
        const RealProxy* seen; // whose log must show the request
        std::string seenText;  // what it logs of it ("" : the address)
    };
    const std::string at = "127.0.0.1:" + std::to_string(origin->port());
    const Case cases[] = {
        {"open HTTP proxy", ownProxy("HTTP", open->port), &*open, ""},
        {"squid with a login of odd characters",
         ownProxy("HTTP", squid->port, std::getenv("KESTREL_SQUID_USER"),
                  std::getenv("KESTREL_SQUID_PASSWORD")),
         &*squid, ""},
        {"SOCKS5 with a login, through the local forwarder",
         ownProxy("SOCKS5", socks->port, std::getenv("KESTREL_SOCKS_USER"),
                  std::getenv("KESTREL_SOCKS_PASSWORD")),
         &*socks, "connected to " + at},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.proxy.url.empty());
        platform::media::setNetworkProxy(c.proxy);
        const std::string player = uniqueMark("media-player"), probe = uniqueMark("media-probe");
        auto opened = platform::media::openInput(origin->url("/wav/" + player));
        ASSERT_TRUE(opened.input) << "error " << opened.error;
        EXPECT_EQ(opened.input->nb_streams, 1u);
        EXPECT_TRUE(FFLinkChecker::check(origin->url("/wav/" + probe)));
        for (const auto& mark : {player, probe})
            EXPECT_TRUE(c.seen->logged(c.seenText.empty() ? "/wav/" + mark : c.seenText)) << mark;
    }
}

TEST_F(MediaThroughProxies, NothingLeavesDirectlyWhenTheProxyCannotCarryIt) {
    struct Case {
        const char* what;
        NetworkProxy proxy;
        std::string url;
    };
    ProxyEnvironment env;
    env.isProxyBrowse = true;
    UserProxy unusable{"YES", "", "80", "HTTP", "", ""};
    const Case cases[] = {
        {"HTTP proxy gone", ownProxy("HTTP", closedPort()), origin->url("/wav/gone")},
        {"SOCKS proxy gone", ownProxy("SOCKS5", closedPort()), origin->url("/wav/socks-gone")},
        {"settings with no host", mediaProxyFor(env, unusable), origin->url("/wav/unusable")},
        {"a protocol no HTTP proxy carries", ownProxy("HTTP", closedPort()),
         "rtmp://127.0.0.1:" + std::to_string(origin->port()) + "/live/x"},
        {"a raw TCP input", ownProxy("HTTP", closedPort()),
         "tcp://127.0.0.1:" + std::to_string(origin->port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::media::setNetworkProxy(c.proxy);
        auto opened = platform::media::openInput(c.url);
        EXPECT_FALSE(opened.input);
        EXPECT_FALSE(FFLinkChecker::check(c.url));
    }
    // Off again: the same address opens directly.
    platform::media::setNetworkProxy({});
    EXPECT_TRUE(platform::media::openInput(origin->url("/wav/direct")).input);
}

TEST(MediaProxyOptions, HttpGoesThroughTheProxyWithItsLoginAndOtherNetworkInputsAreRefused) {
    NetworkProxy proxy{"http://127.0.0.1:3128", "me@home", "p:ss word", false};
    struct Case {
        std::string url;
        bool refused;
        const char* httpProxy; // nullptr: no options at all
    };
    const Case cases[] = {
        {"http://site.example/v.mp4", false, "http://me%40home:p%3Ass%20word@127.0.0.1:3128"},
        {"HTTPS://site.example/v.m3u8", false, "http://me%40home:p%3Ass%20word@127.0.0.1:3128"},
        {"rtmp://site.example/live", true, nullptr},
        {"mmsh://site.example/x", true, nullptr},
        {"/home/me/Documents/film.mkv", false, nullptr},
        {"file:///home/me/film.mkv", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto options = platform::media::proxyOptions(c.url, proxy);
        EXPECT_EQ(options.refused, c.refused);
        AVDictionaryEntry* e = av_dict_get(options.options, "http_proxy", nullptr, 0);
        if (c.httpProxy)
            EXPECT_STREQ(e ? e->value : "", c.httpProxy);
        else
            EXPECT_EQ(e, nullptr);
        av_dict_free(&options.options);
    }
    // No proxy: nothing asked of FFmpeg.
    auto none = platform::media::proxyOptions("http://site.example/v.mp4", NetworkProxy{});
    EXPECT_FALSE(none.refused);
    EXPECT_EQ(none.options, nullptr);
}

TEST_F(MediaThroughProxies, AnHdDownloadIsFetchedThroughALoginProxy) {
    auto squid = proxyFrom("KESTREL_SQUID_PORT", "KESTREL_SQUID_LOG");
    if (!squid)
        GTEST_SKIP() << "no squid";
    platform::media::setNetworkProxy(ownProxy("HTTP", squid->port,
                                              std::getenv("KESTREL_SQUID_USER"),
                                              std::getenv("KESTREL_SQUID_PASSWORD")));
    const std::string docs = ::testing::TempDir() + "/kestrel-hd-" + uniqueMark("docs");
    std::filesystem::create_directories(docs);
    const std::string path = "/video/" + uniqueMark("hd") + ".mkv";
    Transcode2 optimiser(docs, {});
    EXPECT_TRUE(optimiser.transcode(origin->url(path))) << optimiser.failure;
    EXPECT_TRUE(std::filesystem::exists(optimiser.outVideo)) << optimiser.outVideo;
    EXPECT_TRUE(squid->logged(origin->url(path)));
    std::filesystem::remove_all(docs);
}
