// One download through the download bar, for bench/download_bench.sh, which runs it beside
// `curl -o` against the same nginx in the same run. Prints how long it took, the bytes it
// wrote, and how far the process's resident memory grew while it ran (sampled on a thread of
// its own, so that a busy main thread does not hide a peak).
//
//   download_bench URL OUT_DIR [BLOCK_SECONDS]
// With BLOCK_SECONDS the main thread does nothing else for that long, half a second into the
// download, as a synchronous request on it would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "downloads/DownloadBar.h"
#include "platform/RunLoop.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long residentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

struct Receiver : kestrel::DownloadBarDelegate {
    bool done = false, ok = false;
    void downloadBarFinished(kestrel::DownloadBar&, const std::string&) override {
        done = ok = true;
    }
    void downloadBarFailed(kestrel::DownloadBar&, const platform::net::URLError& e) override {
        std::fprintf(stderr, "download failed: %s\n", e.message.c_str());
        done = true;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_bench URL OUT_DIR [BLOCK_SECONDS]\n");
        return 2;
    }
    const std::string url = argv[1], out = argv[2];
    const double block = argc > 3 ? std::atof(argv[3]) : 0;
    auto& loop = platform::RunLoop::main();

    const long rssBefore = residentKiB();
    std::atomic<long> rssPeak{rssBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            rssPeak = std::max(rssPeak.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });

    Receiver receiver;
    const auto t0 = Clock::now();
    auto bar = kestrel::DownloadBar::create(url, {}, 15, &receiver, out);
    if (block > 0)
        loop.schedule(
            0.5, [block] { std::this_thread::sleep_for(std::chrono::duration<double>(block)); });
    loop.runUntil([&] { return receiver.done; }, 3600);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sampling = false;
    sampler.join();

    std::error_code ec;
    const long long size =
        bar && receiver.ok ? static_cast<long long>(fs::file_size(bar->tempPath(), ec)) : -1;
    if (bar)
        fs::remove(bar->tempPath(), ec);
    std::printf("seconds %.3f\nbytes %lld\nrss_growth_kib %ld\n", seconds, size,
                rssPeak.load() - rssBefore);
    return receiver.ok ? 0 : 1;
}
