// A loopback news server for download benchmarks: makes `files` random files of `mib_each` MiB,
// serves them as yEnc articles of 768 KB, writes the .nzb and the originals into DIR, prints
// its port on the first line of stdout and serves until stdin is closed.
// Usage: usenet_news_server DIR [files] [mib_each]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/Log.h"
#include "scripted_server.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {
struct QuietLog : platform::Log {
    void write(std::string_view) override {}
};
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: usenet_news_server DIR [files] [mib_each]\n");
        return 2;
    }
    static QuietLog quiet;
    platform::Log::setShared(&quiet);
    fs::path dir = argv[1];
    int files = argc > 2 ? std::atoi(argv[2]) : 3;
    size_t mib = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 128;
    fs::create_directories(dir / "expected");
    ScriptedNewsServer server;
    std::vector<NzbFile> doc;
    for (int f = 0; f < files; ++f) {
        std::string name = "bench" + std::to_string(f) + ".bin";
        std::string data = random_bytes(mib << 20, 2000 + f);
        write_file((dir / "expected" / name).string(), data);
        auto parts = yenc_split(data, name, 768 * 1024);
        NzbFile file{"bench - \"" + name + "\" yEnc", {"alt.binaries.bench"}, {}};
        for (size_t p = 0; p < parts.size(); ++p) {
            std::string id = name + "." + std::to_string(p + 1) + "@bench";
            file.segments.push_back(
                {static_cast<int>(p + 1), static_cast<int64_t>(parts[p].size()), id});
            server.add_article(id, parts[p]);
        }
        doc.push_back(std::move(file));
    }
    write_file((dir / "bench.nzb").string(), nzb_document(doc));
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
        ;
    return 0;
}
