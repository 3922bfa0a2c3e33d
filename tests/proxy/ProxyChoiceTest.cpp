// The proxy choice, the requests the protocol takes, and gzip inflation.
#include <gtest/gtest.h>

#include <zlib.h>

#include "proxy/ProxyChoice.h"
#include "proxy/ProxyURLProtocol.h"

using namespace kestrel;
using platform::net::ProxyDictionary;
using platform::net::URLRequest;

namespace {

ProxyEnvironment environment(bool social, bool uk, bool proxyEdition, int proxyNo = 3) {
    ProxyEnvironment env;
    env.isSocial = social;
    env.isUKBrowse = uk;
    env.isProxyBrowse = proxyEdition;
    env.proxyNo = proxyNo;
    env.servers.pool = {"pool%d.example", 443};
    env.servers.uk = {"uk.example", 443};
    env.servers.social = {"social.example", 81};
    env.servers.user = "access";
    env.servers.password = "access-pass";
    return env;
}

UserProxy user(std::string enabled, std::string type) {
    UserProxy u;
    u.enabled = std::move(enabled);
    u.type = std::move(type);
    u.host = "my.proxy";
    u.port = "1080";
    u.username = "me";
    u.password = "secret";
    return u;
}

std::string compress(const std::string& text, int windowBits) {
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, text.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

} // namespace

TEST(ProxyChoice, AccessServerByEditionAndTheUsersProxyOnlyInTheProxyEditions) {
    struct Case {
        const char* name;
        ProxyEnvironment env;
        UserProxy user;
        std::string httpHost;
        int httpPort;
        std::string socksHost;
        int socksPort;
    };
    const Case cases[] = {
        {"social edition: social endpoint", environment(true, false, false), user("DEFAULT", ""),
         "social.example", 81, "", 0},
        {"UK edition: UK endpoint", environment(false, true, false), user("", ""), "uk.example",
         443, "", 0},
        {"others: numbered pool host", environment(false, false, false, 7), user("", ""),
         "pool7.example", 443, "", 0},
        {"non-proxy edition ignores YES", environment(false, false, false, 0),
         user("YES", "SOCKS5"), "pool0.example", 443, "", 0},
        {"proxy edition, DEFAULT: pool", environment(false, false, true, 2),
         user("DEFAULT", "SOCKS5"), "pool2.example", 443, "", 0},
        {"proxy edition, YES, SOCKS5", environment(false, false, true), user("YES", "SOCKS5"), "",
         0, "my.proxy", 1080},
        {"social edition, YES, SOCKS4", environment(true, false, false), user("YES", "SOCKS4"), "",
         0, "my.proxy", 1080},
        {"proxy edition, YES, HTTP", environment(false, false, true), user("YES", "HTTP"),
         "my.proxy", 1080, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyDictionary d = chooseProxy(c.env, c.user);
        EXPECT_EQ(d.httpProxyHost, c.httpHost);
        EXPECT_EQ(d.httpsProxyHost, c.httpHost);
        EXPECT_EQ(d.httpProxyPort, c.httpPort);
        EXPECT_EQ(d.httpsProxyPort, c.httpPort);
        EXPECT_EQ(d.socksProxyHost, c.socksHost);
        EXPECT_EQ(d.socksProxyPort, c.socksPort);
        if (d.hasSocks()) {
            EXPECT_EQ(d.socksUser, "me");
            EXPECT_EQ(d.socksPassword, "secret");
        }
    }
}

TEST(ProxyChoice, SocksLeavesNamesToTheProxyAndCredentialsFollowTheChoice) {
    ProxyDictionary socks5 = chooseProxy(environment(false, false, true), user("YES", "SOCKS5"));
    EXPECT_EQ(socks5.proxyURLFor("http://site.example/"), "socks5h://my.proxy:1080");
    ProxyDictionary socks4 = chooseProxy(environment(false, false, true), user("YES", "SOCKS4"));
    // SOCKS4 servers that know no names (dante) refuse the 4a form.
    EXPECT_EQ(socks4.proxyURLFor("https://site.example/"), "socks4://my.proxy:1080");
    EXPECT_EQ(webProxyFor(environment(false, false, true), user("YES", "SOCKS4")).url,
              "socks4://me:secret@my.proxy:1080");
    ProxyDictionary pool = chooseProxy(environment(false, false, false, 4), user("", ""));
    EXPECT_EQ(pool.proxyURLFor("https://site.example/"), "http://pool4.example:443");

    auto access = proxyCredential(environment(false, false, false), user("YES", "HTTP"));
    EXPECT_EQ(access.user, "access");
    EXPECT_EQ(access.password, "access-pass");
    auto own = proxyCredential(environment(false, false, true), user("YES", "HTTP"));
    EXPECT_EQ(own.user, "me");
    EXPECT_EQ(own.password, "secret");
}

TEST(ProxyChoice, TheWebViewGetsTheSameProxyAndNeverGoesDirectOnBadSettings) {
    UserProxy odd = user("YES", "SOCKS5");
    odd.username = "me@home";
    odd.password = "p:ss/w@rd";
    EXPECT_EQ(webProxyFor(environment(false, false, true), odd).url,
              "socks5://me%40home:p%3Ass%2Fw%40rd@my.proxy:1080");
    platform::web::Proxy pool = webProxyFor(environment(false, false, false, 1), user("", ""));
    EXPECT_EQ(pool.url, "http://pool1.example:443");
    EXPECT_EQ(pool.user, "access");
    EXPECT_EQ(pool.password, "access-pass");

    // A host that would change the address's meaning, or no port: loads fail.
    for (auto [host, port] : {std::pair{"evil.example/@x", "80"},
                              {"ok.example", "abc"},
                              {"", "80"},
                              {"ok.example", "70000"}}) {
        UserProxy bad = user("YES", "HTTP");
        bad.host = host;
        bad.port = port;
        SCOPED_TRACE(std::string(host) + " " + port);
        EXPECT_FALSE(isUsable(chooseProxy(environment(false, false, true), bad)));
        platform::web::Proxy refused = webProxyFor(environment(false, false, true), bad);
        EXPECT_EQ(refused.refusal, "The proxy settings are not valid.");
        EXPECT_EQ(refused.url, "");
        EXPECT_TRUE(mediaProxyFor(environment(false, false, true), bad).blocked);
    }
}

TEST(ProxyURLProtocol, TakesEveryRequestButLocalOnes) {
    const std::pair<const char*, bool> cases[] = {
        {"file:///etc/passwd", false},   {"data:text/plain,hi", false},  {"itms://store", false},
        {"itms-apps://store", false},    {"FILE:///x", false},           {"about:blank", true},
        {"https://site.example/", true}, {"http://site.example/", true},
    };
    for (auto [url, taken] : cases)
        EXPECT_EQ(ProxyURLProtocol::canInitWithRequest(URLRequest(url)), taken) << url;
}

TEST(ProxyURLProtocol, GzipInflateGivesAWholeStreamOrNothing) {
    const std::string text(5000, 'k');
    const std::string gz = compress(text + "end", 31);
    const std::string zl = compress("zlib body", 15);
    EXPECT_EQ(ProxyURLProtocol::gzipInflate(""), std::string());
    EXPECT_EQ(ProxyURLProtocol::gzipInflate(gz), text + "end");
    EXPECT_EQ(ProxyURLProtocol::gzipInflate(zl), "zlib body");
    EXPECT_FALSE(ProxyURLProtocol::gzipInflate(gz.substr(0, gz.size() / 2)));
    EXPECT_FALSE(ProxyURLProtocol::gzipInflate(gz.substr(0, gz.size() - 1)));
    EXPECT_FALSE(ProxyURLProtocol::gzipInflate("not compressed at all"));

    // Piece by piece: nothing until the last piece, then exactly the whole.
    GzipCollector collector;
    for (size_t i = 0; i + 1 < gz.size(); ++i)
        ASSERT_EQ(collector.append(gz.substr(i, 1)), GzipCollector::Result::Incomplete) << i;
    ASSERT_EQ(collector.append(gz.substr(gz.size() - 1)), GzipCollector::Result::Complete);
    EXPECT_EQ(collector.take(), text + "end");
    GzipCollector broken;
    EXPECT_EQ(broken.append("garbage that is no stream"), GzipCollector::Result::Broken);
}

TEST(ProxyURLProtocol, LocationsAreEscapedAsUTF8AndKeepTheirEscapes) {
    EXPECT_EQ(ProxyURLProtocol::escapeLocation("/a b/\xC3\xA9?q=1&r=%20"),
              "/a%20b/%C3%A9?q=1&r=%20");
    EXPECT_EQ(ProxyURLProtocol::escapeLocation("http://h.example/x#y"), "http://h.example/x#y");
}
