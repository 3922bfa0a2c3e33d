// The music scan over a library of 10,000 tagged files: a cold scan into an empty table,
// then a scan of the unchanged library. Prints both times in seconds.
//
//   music_scan_bench [FILE_COUNT]   (default 10000; the library is made once in the
//                                    build folder from the music fixtures)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/KestrelAppDelegate.h"
#include "core/Config.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace {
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
    double cold = time();
    double unchanged = time();
    std::printf("files %d  cold scan %.2f s  unchanged scan %.3f s  tracks %zu\n", count, cold,
                unchanged, d.readMp3sForSearch("track", "%").size() - 1);
    platform::Log::setShared(nullptr);
    platform::Application::setShared(nullptr);
    platform::UserDefaults::setStandard(nullptr);
    fs::remove_all(home);
    return 0;
}
