// The download bar against `curl -o`: both fetch the same 1 GB file from one loopback
// HTTP server (civetweb, serving a file) in the same run. Prints each one's rate, their
// ratio, and how far the process's resident memory grew during our download.
//
//   download_bench [MiB]      (default 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <civetweb.h>
#include <unistd.h>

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
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    char pattern[] = "/tmp/kestrel-dlbench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string root = dir + "/www", out = dir + "/out";
    fs::create_directories(root);
    fs::create_directories(out);
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + 3);
        std::ofstream f(root + "/big.bin", std::ios::binary);
        for (long i = 0; i < mib; ++i)
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    mg_init_library(0);
    const char* options[] = {"listening_ports", "127.0.0.1:0", "document_root", root.c_str(),
                             "num_threads",     "4",           nullptr};
    mg_callbacks callbacks{};
    mg_context* server = mg_start(&callbacks, nullptr, options);
    if (!server) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    mg_server_port ports[1]{};
    mg_get_server_ports(server, 1, ports);
    const std::string url = "http://127.0.0.1:" + std::to_string(ports[0].port) + "/big.bin";
    const double bytes = static_cast<double>(mib) * 1048576;

    // Warm the page cache for both, so neither pays for the first read of the file.
    std::system(("cat '" + root + "/big.bin' > /dev/null").c_str());

    auto t0 = Clock::now();
    int rc = std::system(("curl -s -o '" + out + "/curl.bin' '" + url + "'").c_str());
    double curlSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    fs::remove(out + "/curl.bin");
    if (rc != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }

    auto& loop = platform::RunLoop::main();
    Receiver receiver;
    long rssBefore = residentKiB(), rssPeak = rssBefore;
    auto sample = loop.schedule(
        0.05, [&] { rssPeak = std::max(rssPeak, residentKiB()); }, true);
    t0 = Clock::now();
    auto bar = kestrel::DownloadBar::create(url, {}, 15, &receiver, out);
    loop.runUntil([&] { return receiver.done; }, 3600);
    double ourSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    loop.cancel(sample);
    long size = bar && receiver.ok ? static_cast<long>(fs::file_size(bar->tempPath())) : -1;
    bar.reset();
    mg_stop(server);
    fs::remove_all(dir);

    std::printf("size            %ld MiB (ours wrote %ld bytes)\n", mib, size);
    std::printf("curl -o         %.2f s  %.1f MiB/s\n", curlSeconds, bytes / curlSeconds / 1048576);
    std::printf("download bar    %.2f s  %.1f MiB/s\n", ourSeconds, bytes / ourSeconds / 1048576);
    std::printf("rate ratio      %.3f (ours / curl)\n", curlSeconds / ourSeconds);
    std::printf("resident growth %ld KiB during our download (peak %ld KiB)\n", rssPeak - rssBefore,
                rssPeak);
    return receiver.ok && size == static_cast<long>(bytes) ? 0 : 1;
}
