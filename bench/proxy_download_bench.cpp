// One download through the proxy protocol, as the application makes it: the user's HTTP
// proxy, events on the main run loop, the body written to a file as it comes. Prints the
// bytes and the rate; proxy_bench.sh runs it beside curl -x through the same proxy.
//   proxy_download_bench URL PROXY_PORT FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLProtocol.h"
#include "proxy/ProxyURLProtocol.h"

namespace {

// Downloads one address through the proxy protocol and reports how fast the body reached a file.
// The main function stores the proxy settings in a temporary home, registers the protocol, opens
// the file and only then creates the connection. Events arrive while the main loop runs, and this
// delegate writes the data, counts it and raises the flag that ends the loop.
struct Counter : platform::net::URLConnectionDelegate {
    std::FILE* file = nullptr;
    size_t bytes = 0;
    bool done = false;
    std::string error;
    void didReceiveData(platform::net::URLConnection&, std::string_view d) override {
        // With an item size of 1, fwrite returns the bytes it accepted, so the total counts what
        // was written and not what arrived.
        bytes += std::fwrite(d.data(), 1, d.size(), file);
    }
    void didFailWithError(platform::net::URLConnection&,
                          const platform::net::URLError& e) override {
        error = e.message;
        done = true;
    }
    void didFinishLoading(platform::net::URLConnection&) override { done = true; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: proxy_download_bench URL PROXY_PORT FILE\n");
        return 2;
    }
    platform::RunLoop& loop = platform::RunLoop::main();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrel-proxy-bench-XXXXXX").string();
    std::string home = ::mkdtemp(pattern.data());
    // Defaults and keychain of its own keep the run away from the user's stored settings.
    platform::JsonUserDefaults defaults(home + "/prefs.json");
    platform::FileKeychain keychain(home + "/keychain");
    platform::UserDefaults::setStandard(&defaults);
    platform::Keychain::setShared(&keychain);
    defaults.setString("proxyEnabled", "YES");
    defaults.setString("proxyType", "HTTP");
    defaults.setString("proxyHost", "127.0.0.1");
    defaults.setString("proxyPort", argv[2]);
    // Registered before the connection is created, so that the protocol is there to take the
    // request.
    platform::net::registerProtocolClass(kestrel::ProxyURLProtocol::protocolClass(
        [] {
            kestrel::ProxyEnvironment env;
            env.isProxyBrowse = true;
            return env;
        },
        nullptr));

    Counter counter;
    // Opened ahead of the connection because the delegate writes to it without checking for null.
    counter.file = std::fopen(argv[3], "wb");
    if (!counter.file) {
        std::fprintf(stderr, "proxy_download_bench: cannot write %s\n", argv[3]);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto connection =
        platform::net::URLConnection::create(platform::net::URLRequest(argv[1]), &counter);
    // Returns once the delegate is done or the limit runs out; the flag tells the two apart
    // afterwards.
    loop.runUntil([&] { return counter.done; }, 600);
    // Closing flushes the buffered data, so that last write is still inside the measured time.
    std::fclose(counter.file);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Removed before the outcome is examined, so the failure and success exits below both leave no
    // home behind.
    std::filesystem::remove_all(home);
    if (!counter.error.empty() || !counter.done) {
        std::fprintf(stderr, "proxy_download_bench: %s\n",
                     counter.error.empty() ? "timed out" : counter.error.c_str());
        return 1;
    }
    // Megabytes here are decimal: 50,000,000 bytes in 0.5 s prints 100.0 MB/s.
    std::printf("%zu bytes %.3f s %.1f MB/s\n", counter.bytes, seconds,
                static_cast<double>(counter.bytes) / seconds / 1e6);
    return 0;
}
