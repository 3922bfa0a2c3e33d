// The browser's start page built over a history of 1,000 rows: the most visited addresses
// read from the database, the tiles made, and the grid filled, as every visit of the start
// page does it. Pages are the web view double's, so only the start page's own work is timed.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "browser/ZNWebView.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/web/TestWebView.h"
#include "tests/app/AppTestSupport.h"

namespace fs = std::filesystem;

namespace {

class QuietLog : public platform::Log {
public:
    void write(std::string_view) override {}
};

void BM_ShowHistoryGrid(benchmark::State& state) {
    QuietLog quiet;
    platform::Log::setShared(&quiet);
    kestrel::ZNWebView::setFactory(
        [](platform::ui::Rect) { return std::make_shared<platform::web::TestWebView>(); });
    const std::string home = kestrel::test::makeTempDir("startpage-bench");
    {
        kestrel::test::AppRun run(home, "kestrel");
        run.app.finishLaunching();
        platform::RunLoop::main().runUntil([&] { return run.delegate.viewController != nullptr; },
                                           10);
        platform::RunLoop::main().runFor(0.2);
        if (!run.delegate.viewController) {
            state.SkipWithError("the application did not launch");
            return;
        }
        auto& vc = *run.delegate.viewController;
        // `rows` visits over a third as many addresses, each with a picture.
        const int rows = static_cast<int>(state.range(0));
        for (int i = 0; i < rows; ++i) {
            kestrel::CustomURL row(
                "http://site" + std::to_string(i % (rows / 3 + 1)) + ".example/page", "A page", 1);
            run.delegate.insertHistory(row);
            row.setScreenshot(run.privateDocs() + "/shot" + std::to_string(i) + ".png");
            run.delegate.setScreenshotForHistory(row);
        }
        for (auto _ : state) {
            vc.showHistoryGrid();
            benchmark::DoNotOptimize(vc.library.videoGrid->cells().data());
        }
        if (vc.library.videoGrid->cells().size() != 12)
            state.SkipWithError("the start page does not show 12 tiles");
        state.counters["tiles"] = static_cast<double>(vc.library.videoGrid->cells().size());
    }
    kestrel::ZNWebView::setFactory(nullptr);
    fs::remove_all(home);
    platform::Log::setShared(nullptr);
}
BENCHMARK(BM_ShowHistoryGrid)->Arg(1000)->MinTime(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    platform::RunLoop::main();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("goal: the start page over 1,000 history rows <= 100 ms\n");
    return 0;
}
