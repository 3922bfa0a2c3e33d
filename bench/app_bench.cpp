// Application core speeds: the address bar's history lookup over a large history, and a
// player-edition launch up to the main view controller's loaded view.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <sqlite3.h>
#include <unistd.h>

#include "app/KestrelAppDelegate.h"
#include "controller/BrowseriPadViewController.h"
#include "core/Config.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Window.h"

namespace fs = std::filesystem;

namespace {

// Times two paths through the real application delegate, each inside a throwaway home folder. Env
// builds the platform objects over that folder and installs them as the process-wide shared
// instances, which is how the delegate's code comes to use them, so an Env has to exist before a
// delegate does any work. The history benchmark prepares one large database and then times only
// the lookups. The launch benchmark builds and tears down a whole Env on each iteration, with the
// timer paused around that work.
class QuietLog : public platform::Log {
public:
    void write(std::string_view) override {}
};

// mkdtemp overwrites the six X's inside the string's own buffer, so the pattern must be a
// modifiable local.
std::string tempHome() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// The companion addresses are all loopback, so a launch that contacts the companion stays on this
// machine.
kestrel::Config benchConfig() {
    kestrel::Config c;
    c.identifierPrefix = "net.kestrelapp";
    c.companionBaseAddress = "http://127.0.0.1:9/";
    c.companionStreamingAddress = "http://127.0.0.1:9/";
    c.companionSecureHost = "127.0.0.1";
    return c;
}

struct Env {
    explicit Env(const std::string& edition)
        : home(tempHome()),
          app("net.kestrelapp." + edition, std::string(KESTREL_BINARY_DIR) + "/resources", home),
          defaults(home + "/prefs.json"), device(platform::DeviceKind::Tablet, "/nonexistent") {
        platform::Log::setShared(&quiet);
        kestrel::Config::setShared(benchConfig());
        app.folders().create();
        platform::UserDefaults::setStandard(&defaults);
        platform::Device::setCurrent(&device);
        platform::Application::setShared(&app);
    }
    ~Env() {
        platform::Application::setShared(nullptr);
        fs::remove_all(home);
    }
    QuietLog quiet;
    // Members are initialised in declaration order. The application and the defaults both build
    // their paths from the home folder, so it must stay declared above them.
    std::string home;
    platform::HostApplication app;
    platform::JsonUserDefaults defaults;
    platform::HostDevice device;
};

// 100,000 visits over 5,000 addresses, visit counts skewed like real browsing.
void fillHistory(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // One transaction around all the inserts; otherwise SQLite would commit each of the 100,000
    // rows separately.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO history (url, title, frequency, screenshot) VALUES (?, 't', 1, ?)", -1,
        &st, nullptr);
    // The fixed seed gives the same sequence of pages on each run, so timings can be compared.
    std::mt19937 rng(42);
    // Low numbers come up most often, with a mean near 1,000. The remainder folds the long tail
    // back into range: a draw of 5003 becomes page 3.
    std::geometric_distribution<int> pick(0.001);
    for (int i = 0; i < 100000; ++i) {
        int page = pick(rng) % 5000;
        // The host follows from the page number, so a page repeats with an identical address: page
        // 100 is on site3 (100 % 97). The text "site4" occurs in the hosts site4 and site40 to
        // site49.
        std::string url = "http://site" + std::to_string(page % 97) + ".example.com/article/" +
                          std::to_string(page) + "?ref=home";
        std::string shot = "/shots/" + std::to_string(page) + ".png";
        // SQLITE_TRANSIENT makes SQLite take its own copy, as these strings die at the end of each
        // pass.
        sqlite3_bind_text(st, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, shot.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // outstanding.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void BM_ReadHistory100k(benchmark::State& state, const char* text) {
    Env env("kestrel");
    kestrel::KestrelAppDelegate delegate;
    delegate.configDatabaseName = "Kestrel.db";
    delegate.oldConfigDatabasePath = env.app.folders().documents() + "/Kestrel.db";
    delegate.configDatabasePath = env.app.folders().privateDocuments() + "/Kestrel.db";
    // The history table must exist before fillHistory prepares its insert, so the database is
    // created and updated first, all outside the timed loop.
    delegate.checkAndCreateConfigDatabase();
    delegate.updateDb();
    fillHistory(delegate.configDatabasePath);
    size_t rows = 0;
    for (auto _ : state) {
        auto list = delegate.readHistory(text);
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ReadHistory100k, empty_text, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadHistory100k, typed_word, "site4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadHistory100k, no_match, "nothing-like-this")->Unit(benchmark::kMillisecond);

// From the application's launch to the controller's loaded view, first run of the player
// edition (first-run media copied, template database put in place and migrated).
void BM_PlayerLaunchToViewLoaded(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Held on the heap so that it can be destroyed while the timer is still paused. A new home
        // each time makes each launch a first run.
        auto env = std::make_unique<Env>("marlin");
        platform::ui::Window::setShared(
            std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 768, 1024)));
        kestrel::KestrelAppDelegate delegate;
        env->app.setDelegate(&delegate);
        state.ResumeTiming();
        env->app.finishLaunching();
        platform::RunLoop::main().runUntil(
            [&] { return delegate.viewController && delegate.viewController->isViewLoaded(); }, 10);
        state.PauseTiming();
        // Gives work still queued on the main loop a moment to run while the controller and the
        // Env exist.
        platform::RunLoop::main().runFor(0.01);
        delegate.viewController.reset();
        env->app.setDelegate(nullptr);
        env.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlayerLaunchToViewLoaded)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    platform::RunLoop::main();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
