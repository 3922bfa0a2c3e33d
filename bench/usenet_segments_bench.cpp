// Memory of a large .nzb: 100,000 segments (200 posts of 500) parsed, listed and queued in an
// engine, as a download holds them before its first article arrives. Reports the resident
// memory the document takes, per 100,000 segments.
// Usage: usenet_segments_bench [segments]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"

namespace fs = std::filesystem;

namespace {

struct QuietLog : platform::Log {
    void write(std::string_view) override {}
};

// The second number in statm is the resident set in pages, so 25,600 pages of 4,096 bytes give 100
// MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const int segments = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int per_post = 500;
    QuietLog quiet;
    platform::Log::setShared(&quiet);
    const fs::path path =
        fs::temp_directory_path() / ("kestrel-segments-" + std::to_string(getpid()) + ".nzb");
    {
        // Message ids of the length posting tools give them (about 60 characters).
        std::ofstream out(path);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb>\n";
        for (int s = 0; s < segments; ++s) {
            // Posts count from 0 and segments from 1: s = 1234 falls in post 2 as number 235.
            int post = s / per_post, number = s % per_post + 1;
            if (number == 1)
                out << " <file poster=\"bench\" date=\"1\" subject=\"bench [" << post
                    << "] - &quot;bench" << post << ".part" << post << ".rar&quot; yEnc (1/"
                    << per_post
                    << ")\">\n  <groups><group>alt.binaries.bench</group></groups>\n"
                       "  <segments>\n";
            out << "   <segment bytes=\"792346\" number=\"" << number << "\">part" << number << "of"
                << per_post << ".Xq7Lm2Pz9Rt4Vb6Nc1Wd8Ks3Yf5Hg0J@powerpost2000AA.local" << post
                << "</segment>\n";
            // The last post may be short and must still be closed: 1,200 segments make two posts
            // of 500 and one of 200.
            if (number == per_post || s + 1 == segments)
                out << "  </segments>\n </file>\n";
        }
        out << "</nzb>\n";
    }
    // Taken after the block above has closed the stream, so the file is fully written and the
    // stream's buffer is not counted as growth.
    const double before = resident_mib();
    auto started = std::chrono::steady_clock::now();
    auto engine = nzb_fetch_new();
    auto file = nzb_file_new(path.string());
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    nzb_file_list_files(file.get(), entries);
    // No server is added and no connection started, so the segments just stay queued while memory
    // is measured.
    for (auto& entry : entries)
        nzb_fetch_add_file(engine.get(), entry.get());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read while the engine, the document and the entries are all still alive, since together they
    // are what is being measured.
    const double after = resident_mib();
    fs::remove(path);
    // The growth is scaled to a common size: 50 MiB for 250,000 segments is reported as 20 MiB per
    // 100,000.
    std::printf("%d segments in %zu posts: %.1f MiB resident for the document and its queue "
                "(%.1f MiB per 100,000 segments), %.2f s to read and queue\n",
                segments, entries.size(), after - before, (after - before) * 100000.0 / segments,
                seconds);
    // The engine was declared first, so it would otherwise be destroyed last, after the entries
    // whose raw pointers it was given.
    engine.reset();
    return 0;
}
