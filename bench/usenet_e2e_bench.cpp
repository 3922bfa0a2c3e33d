// End-to-end download speed: the engine fetches, decodes and writes a .nzb of 768 KB
// articles from the scripted news server on loopback over 8 connections. The server runs in a
// child process so that the CPU time measured here is the engine's alone.
// Usage: usenet_e2e_bench [MiB] [connections]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Log.h"
#include "scripted_server.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"
#include "usenet/server.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

constexpr size_t kArticle = 768 * 1024;

struct QuietLog : platform::Log {
    void write(std::string_view) override {}
};

// User plus system time of this process, summed over its threads. RUSAGE_SELF leaves out child
// processes, so the server's work does not count.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 256;
    int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    size_t file_size = 32u << 20;
    // Whole 32 MiB files only, and at least one: 256 gives 8 files, 100 gives 3 (96 MiB), 10 still
    // gives 1.
    int file_count = static_cast<int>(std::max<size_t>(1, mib / 32));

    std::vector<NzbFile> doc;
    std::vector<std::pair<std::string, std::string>> articles;
    for (int f = 0; f < file_count; ++f) {
        std::string name = "bench" + std::to_string(f) + ".bin";
        std::string data = random_bytes(file_size, 1000 + f);
        auto parts = yenc_split(data, name, kArticle);
        NzbFile file{"bench - \"" + name + "\" yEnc", {"alt.binaries.bench"}, {}};
        for (size_t p = 0; p < parts.size(); ++p) {
            std::string id = name + "." + std::to_string(p + 1) + "@bench";
            // The size must be read here, before the article is moved away below. The id is the
            // key that links the .nzb entry to the server's article.
            file.segments.push_back(
                {static_cast<int>(p + 1), static_cast<int64_t>(parts[p].size()), id});
            articles.emplace_back(id, std::move(parts[p]));
        }
        doc.push_back(std::move(file));
    }

    // to_parent carries the port; the child serves until to_child is closed.
    int to_parent[2], to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0)
        return 1;
    // The articles exist before the fork, so the child inherits them in memory and only the port
    // has to cross a pipe.
    pid_t child = fork();
    if (child == 0) {
        close(to_parent[0]);
        // If the child kept its own write end open, its read loop below would never see end of
        // file.
        close(to_child[1]);
        platform::Log::setShared(new QuietLog);
        ScriptedNewsServer server;
        for (auto& [id, body] : articles)
            server.add_article(id, body);
        // Sent only after every article is registered, so the parent cannot ask for one too early.
        int port = server.port();
        if (write(to_parent[1], &port, sizeof port) != sizeof port)
            _exit(1);
        char c;
        while (read(to_child[0], &c, 1) > 0)
            ;
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
        _exit(0);
    }
    // With this copy closed, the read below returns 0 if the child dies before sending its port,
    // instead of blocking.
    close(to_parent[1]);
    close(to_child[0]);
    int port = 0;
    if (read(to_parent[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the news server did not start\n");
        return 1;
    }
    articles.clear();

    static QuietLog quiet;
    platform::Log::setShared(&quiet);
    fs::path dir = fs::temp_directory_path() / ("kestrel-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir / "complete");
    write_file((dir / "bench.nzb").string(), nzb_document(doc));
    auto nzb = nzb_file_new((dir / "bench.nzb").string());
    nzb->complete_dir = (dir / "complete").string();
    // The engine is handed raw pointers to these entries, so they stay here until it has been
    // destroyed.
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    nzb_file_list_files(nzb.get(), entries);

    auto engine = nzb_fetch_new();
    nzb_fetch_add_server(engine.get(), "127.0.0.1", port, nullptr, nullptr, connections, 0, 0);
    std::fprintf(stderr, "fetching from port %d\n", port);
    // Both clocks start after the .nzb is parsed but before the connections open, so connecting is
    // part of the result.
    double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    nzb_fetch_start_connections(engine.get());
    for (auto& e : entries)
        nzb_fetch_add_file(engine.get(), e.get());
    // Polling every 2 ms costs little CPU but can add about that much to the wall time.
    while (!nzb_fetch_idle(engine.get()))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Both figures are taken before the engine is torn down, which keeps its shutdown out of them.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    engine.reset();

    size_t good = 0;
    for (auto& e : entries)
        if (fs::exists(dir / "complete" / e->post->filename) &&
            fs::file_size(dir / "complete" / e->post->filename) == file_size)
            ++good;
    // Closing the last write end ends the child's read loop; waiting first would block forever.
    close(to_child[1]);
    waitpid(child, nullptr, 0);
    fs::remove_all(dir);

    // Decimal megabytes: 8 files of 33,554,432 bytes are reported as 268 MB, not 256.
    double mb = static_cast<double>(file_size) * file_count / 1e6;
    double gb = mb / 1000.0;
    std::printf("usenet end to end: %d files, %.0f MB decoded, %d connections\n", file_count, mb,
                connections);
    std::printf("  %.1f MB/s, %.2f CPU seconds per GB (%.2f s wall, %.2f s CPU)\n", mb / wall,
                cpu / gb, wall, cpu);
    // The speed is printed either way, but a missing file or one of the wrong length makes the
    // exit status 1.
    if (good != entries.size()) {
        std::printf("  %zu of %zu files assembled: FAILED\n", good, entries.size());
        return 1;
    }
    return 0;
}
