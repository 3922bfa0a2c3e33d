// The library grid's refresh over a large documents folder: listing, filtering, sorting and
// building every tile, as a tap on "Home" or a finished download triggers it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "tests/app/AppTestSupport.h"

namespace fs = std::filesystem;

namespace {

class QuietLog : public platform::Log {
public:
    void write(std::string_view) override {}
};

// `count` entries of a documents folder as people fill it: videos of the usual containers
// (sparse, so only their sizes are real), one in twenty a small MP4 still being written, one in
// a hundred a folder; no metadata sidecars.
void fillDocuments(const std::string& docs, int count) {
    static const char* const kinds[] = {".mp4", ".mkv", ".avi", ".flv", ".mov"};
    for (int i = 0; i < count; ++i) {
        std::string name = "Episode " + std::to_string(100000 + (i * 7919) % count);
        std::string path = docs + "/" + name;
        if (i % 100 == 0) {
            fs::create_directory(path);
            continue;
        }
        path += kinds[i % 5];
        std::ofstream(path).close();
        fs::resize_file(path, i % 20 == 5 ? 50000 : 700u << 20);
    }
}

void BM_UpdateGrid(benchmark::State& state) {
    QuietLog quiet;
    platform::Log::setShared(&quiet);
    const std::string home = kestrel::test::makeTempDir("grid-bench");
    {
        kestrel::test::AppRun run(home, "marlin");
        auto controller = std::make_shared<kestrel::BrowseriPadViewController>("BrowseriPhone");
        run.delegate.viewController = controller;
        controller->view();
        controller->stopBackground();
        const int entries = static_cast<int>(state.range(0));
        fillDocuments(run.docs(), entries);
        controller->library.curDir = run.docs();
        for (auto _ : state) {
            controller->updateGrid();
            benchmark::DoNotOptimize(controller->library.names.data());
        }
        if (controller->library.videoGrid->cells().size() != controller->library.names.size() ||
            controller->library.names.size() < static_cast<size_t>(entries))
            state.SkipWithError("the grid does not show every entry");
        state.counters["tiles"] =
            static_cast<double>(controller->library.videoGrid->cells().size());
        platform::RunLoop::main().runFor(0.01);
    }
    fs::remove_all(home);
    platform::Log::setShared(nullptr);
}
BENCHMARK(BM_UpdateGrid)->Arg(1000)->Arg(10000)->MinTime(2)->Unit(benchmark::kMillisecond);

// The first listing after start: a new controller lists the folder once (its questions for
// descriptions all new).
void BM_FirstListing(benchmark::State& state) {
    QuietLog quiet;
    platform::Log::setShared(&quiet);
    const std::string home = kestrel::test::makeTempDir("grid-bench-first");
    {
        kestrel::test::AppRun run(home, "marlin");
        const int entries = static_cast<int>(state.range(0));
        fillDocuments(run.docs(), entries);
        for (auto _ : state) {
            state.PauseTiming();
            auto controller = std::make_shared<kestrel::BrowseriPadViewController>("BrowseriPhone");
            run.delegate.viewController = controller;
            controller->view();
            controller->stopBackground();
            controller->library.curDir = run.docs();
            state.ResumeTiming();
            controller->updateGrid();
            benchmark::DoNotOptimize(controller->library.names.data());
            state.PauseTiming();
            if (controller->library.names.size() < static_cast<size_t>(entries))
                state.SkipWithError("the grid does not show every entry");
            run.delegate.viewController.reset();
            controller.reset();
            platform::RunLoop::main().runFor(0.01);
            state.ResumeTiming();
        }
    }
    fs::remove_all(home);
    platform::Log::setShared(nullptr);
}
BENCHMARK(BM_FirstListing)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    platform::RunLoop::main();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("goal: updateGrid over 10,000 entries <= 50 ms; the first listing of 10,000 "
                "files <= 300 ms\n");
    return 0;
}
