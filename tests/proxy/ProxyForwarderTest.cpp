// The local forwarders on loopback, driven by curl as a client would: to squid with a login
// (plain requests and CONNECT tunnels), with a refused login, and without the forwarder's
// own login.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "platform/net/ProxyForwarder.h"
#include "tests/proxy/ProxySupport.h"

using namespace kestrel::test;
using platform::net::ForwarderEndpoint;

namespace {

struct Fetched {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Fetched fetch(const std::string& url, const std::string& proxy, const std::string& login,
              bool tunnel) {
    Fetched f;
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    if (!login.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, login.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    f.code = curl_easy_perform(e);
    curl_easy_getinfo(e, tunnel ? CURLINFO_HTTP_CONNECTCODE : CURLINFO_RESPONSE_CODE, &f.status);
    if (tunnel && f.code == CURLE_OK)
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(e);
    return f;
}

} // namespace

TEST(ProxyForwarder, CarriesRequestsAndTunnelsToALoginProxyWithTheLoginSetLast) {
    auto squid = RealProxy::fromEnvironment("KESTREL_SQUID_PORT", "KESTREL_SQUID_LOG");
    if (!squid)
        GTEST_SKIP() << "no squid (scripts/test.d/proxy.sh starts it)";
    OriginServer origin;
    ASSERT_NE(origin.port(), 0);
    const std::string user = std::getenv("KESTREL_SQUID_USER");
    const std::string password = std::getenv("KESTREL_SQUID_PASSWORD");
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    struct Case {
        const char* what;
        std::string password; // the upstream login the forwarder is given
        bool ownLogin;        // the client logs in to the forwarder
        bool tunnel;
        long status;
        std::string body; // "" : "mark <mark>"
        std::string seen; // what squid logs of it; "" : nothing
    };
    const std::string plain = uniqueMark("fwd-plain"), tunnel = uniqueMark("fwd-tunnel"),
                      refused = uniqueMark("fwd-refused"), stranger = uniqueMark("fwd-stranger");
    const Case cases[] = {
        {"plain request", password, true, false, 200, "", "GET http://" + at + "/mark/" + plain},
        {"tunnel", password, true, true, 200, "", "CONNECT " + at},
        {"refused login", "not the password", true, false, 502, "wrong user / pass",
         "/mark/" + refused},
        {"a client without our login", password, false, false, 407, "", ""},
    };
    const std::string marks[] = {plain, tunnel, refused, stranger};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        ForwarderEndpoint local =
            platform::net::forwardThroughHttpProxy("127.0.0.1", squid->port, {user, c.password});
        ASSERT_FALSE(local.url.empty());
        const std::string path = "/mark/" + marks[i];
        Fetched f = fetch("http://" + at + path, local.url,
                          c.ownLogin ? local.user + ":" + local.password : "", c.tunnel);
        EXPECT_EQ(f.status, c.status) << curl_easy_strerror(f.code);
        if (c.status == 200)
            EXPECT_EQ(f.body, "mark " + marks[i]);
        else if (!c.body.empty())
            EXPECT_EQ(f.body, c.body);
        if (!c.seen.empty())
            EXPECT_TRUE(squid->logged(c.seen));
        else
            EXPECT_EQ(squid->count(path), 0u);
    }
}

TEST(ProxyForwarder, RefusesEveryRequestWithTheMessageItWasGiven) {
    ForwarderEndpoint local =
        platform::net::refuseEveryRequest("The proxy settings are not valid.");
    ASSERT_FALSE(local.url.empty());
    Fetched f =
        fetch("http://127.0.0.1:1/page", local.url, local.user + ":" + local.password, false);
    EXPECT_EQ(f.status, 502);
    EXPECT_EQ(f.body, "The proxy settings are not valid.");
}
