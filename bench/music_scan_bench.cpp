// The music scan over a library of 10,000 tagged files against its peer, a plain mutagen walk
// that writes one SQLite transaction (bench/mutagen_walk.py), measured in the same run: a cold
// scan into an empty table, a scan of the unchanged library, and one after 100 files were
// added; with the peak resident memory after each.
//
//   music_scan_bench [FILE_COUNT]   (default 10000; the library is made in the build folder
//                                    from the music fixtures)
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include "core/Config.h"
#include "app/KestrelAppDelegate.h"
#include "core/Config.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace {

double peakMegabytes() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peer's time for the same folder, or a negative number when mutagen is missing.
double mutagenWalk(const std::string& folder, const std::string& database) {
    const std::string script = std::string(KESTREL_SOURCE_DIR) + "/bench/mutagen_walk.py";
    const std::string command = "for py in python3 /usr/bin/python3; do if $py -c 'import "
                                "mutagen' 2>/dev/null; then exec $py '" +
                                script + "' '" + folder + "' '" + database +
                                "' >/dev/null; fi; done; exit 3";
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The scan logs a line per file; the benchmark measures the scan, not the terminal.
class QuietLog : public platform::Log {
public:
    void write(std::string_view) override {}
};
} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string root = std::string(KESTREL_BINARY_DIR) + "/bench-music";
    const std::string home = root + "/home-" + std::to_string(count);
    const std::string fixtures = std::string(KESTREL_BINARY_DIR) + "/fixtures/music";
    fs::remove_all(home);
    platform::RunLoop::main();
    kestrel::Config config;
    config.identifierPrefix = "net.kestrelapp";
    config.companionBaseAddress = "http://127.0.0.1:1/";
    kestrel::Config::setShared(config);
    platform::HostApplication app("net.kestrelapp.mp3",
                                  std::string(KESTREL_BINARY_DIR) + "/resources", home);
    app.folders().create();
    platform::JsonUserDefaults defaults(home + "/Library/Preferences/prefs.json");
    platform::UserDefaults::setStandard(&defaults);
    platform::Application::setShared(&app);
    QuietLog quiet;
    platform::Log::setShared(&quiet);

    // The library: the tagged fixtures under many names, ten folders deep at most.
    const char* sources[] = {"lighthouse.mp3", "tidewater.mp3", "undertow.m4a", "breakwater.mp3",
                             "ember.mp3"};
    const std::string docs = app.folders().documents();
    for (int i = 0; i < count; ++i) {
        std::string src = sources[i % 5];
        std::string dir =
            docs + "/artist" + std::to_string(i % 100) + "/album" + std::to_string(i % 10);
        fs::create_directories(dir);
        fs::copy_file(fixtures + "/" + src,
                      dir + "/" + std::to_string(i) + fs::path(src).extension().string());
    }

    kestrel::KestrelAppDelegate d;
    d.configDatabaseName = "Kestrel.db";
    d.configDatabasePath = *d.applicationHiddenDocumentsDirectory() + "/Kestrel.db";
    d.checkAndCreateConfigDatabase();
    d.updateDb();

    auto time = [&] {
        auto t0 = std::chrono::steady_clock::now();
        d.refreshMp3s();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The peer first, so that both read a library the page cache holds alike.
    const double peer = mutagenWalk(docs, root + "/mutagen-" + std::to_string(count) + ".db");
    const double cold = time();
    const double coldPeak = peakMegabytes();
    const double unchanged = time();
    const double unchangedPeak = peakMegabytes();
    for (int i = 0; i < 100; ++i)
        fs::copy_file(fixtures + "/lighthouse.mp3", docs + "/added" + std::to_string(i) + ".mp3");
    const double added = time();
    const double addedPeak = peakMegabytes();
    std::printf("files %d  tracks %zu\n", count, d.readMp3sForSearch("track", "%").size() - 1);
    std::printf("cold scan       %.2f s  (peak %.0f MB)\n", cold, coldPeak);
    std::printf("unchanged scan  %.3f s  (peak %.0f MB)\n", unchanged, unchangedPeak);
    std::printf("+100 files scan %.3f s  (peak %.0f MB)\n", added, addedPeak);
    if (peer > 0)
        std::printf("mutagen walk    %.2f s  ->  cold scan / mutagen walk = %.2f\n", peer,
                    cold / peer);
    else
        std::printf("mutagen walk    not measured (python3-mutagen is missing)\n");
    platform::Log::setShared(nullptr);
    platform::Application::setShared(nullptr);
    platform::UserDefaults::setStandard(nullptr);
    fs::remove_all(home);
    return 0;
}
