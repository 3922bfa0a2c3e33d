// The companion's media check of a 1 MB page served on loopback: the median of sequential
// checks, and 100 checks at once. The peer is a plain GET of the same page by libcurl,
// measured in the same run, so the figures say what finding the media adds to fetching.
//
// usage: companion_bench [runs]   (default 50 sequential runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "companion/Server.h"
#include "tests/companion/TestSupport.h"

using namespace std::chrono;
using companion::test::get;

namespace {

// Measures the companion against a local page server, both running inside this process. The
// generated page is registered with the origin, and the companion is then asked over HTTP to check
// that page's address. One untimed check proves that the media is found before anything is
// measured. Fetches and checks then alternate for the medians, and finally 100 threads check at
// once. The exit status is 0 only if all of those concurrent checks found the media.
std::string onePage() {
    std::string html = "<!DOCTYPE html><html><head><title>A big page</title>"
                       "<script>var config = {\"player\": \"none\"};</script></head><body>";
    const std::string row =
        "<div class=\"item\"><a href=\"/watch?v=abc\"><img src=\"/thumb/abc.jpg\" alt=\"A "
        "video\"></a><p>Some description of a video, with <b>bold</b> text and a "
        "<a href=\"/channel/xyz\">channel link</a>.</p></div>\n";
    while (html.size() + row.size() < 1024 * 1024)
        html += row;
    // The only media element comes last, so a check cannot find it until nearly the whole page has
    // arrived. The finished page is within one row of 1 MiB.
    html += "<video controls><source src=\"/media/film.mp4\" type=\"video/mp4\"></video>"
            "</body></html>";
    return html;
}

double ms(steady_clock::duration d) {
    return duration<double, std::milli>(d).count();
}

// Takes a copy, so the caller's order survives the sort. It needs at least one value; for an even
// count it gives the upper middle one, so 50 values yield the 26th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; raising that to 1 keeps the medians from being
    // taken over nothing.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    companion::test::Origin origin;
    std::string page = onePage();
    origin.page("/big.html", page);
    if (!origin.start()) {
        std::fprintf(stderr, "cannot start the page server\n");
        return 1;
    }
    companion::Config config;
    config.allowLoopback = true;
    companion::Server server(config, "/tmp");
    // Port 0 lets the system choose a free port, which is read back from the server for the
    // check's address.
    if (!server.start("127.0.0.1", 0)) {
        std::fprintf(stderr, "cannot start the companion\n");
        return 1;
    }
    std::string pageUrl = origin.url("/big.html");
    std::string check =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/gfv/check.php?url=" + pageUrl;

    auto first = get(check);
    if (first.body.find("Content-Location: " + origin.url("/media/film.mp4")) ==
        std::string::npos) {
        std::fprintf(stderr, "the check did not find the media:\n%s\n", first.body.c_str());
        return 1;
    }

    std::vector<double> checks, fetches;
    for (int i = 0; i < runs; ++i) {
        // The middle time stamp ends the fetch and starts the check. Taking them in pairs spreads
        // any drift in machine load over both medians.
        auto t0 = steady_clock::now();
        auto f = get(pageUrl);
        auto t1 = steady_clock::now();
        auto c = get(check);
        auto t2 = steady_clock::now();
        if (!f.ok || !c.ok)
            return 1;
        fetches.push_back(ms(t1 - t0));
        checks.push_back(ms(t2 - t1));
    }
    double medCheck = median(checks), medFetch = median(fetches);
    std::printf("page: %zu bytes, %d runs\n", page.size(), runs);
    // The goal is only printed; missing it does not change the exit status.
    std::printf("media check, median: %.1f ms (goal <= 50 ms)\n", medCheck);
    std::printf("plain GET of the page (peer), median: %.1f ms; ratio check/GET: %.2f\n", medFetch,
                medCheck / medFetch);

    const int concurrent = 100;
    std::vector<std::thread> threads;
    // Each thread writes its own element without a lock. This works because the vectors are sized
    // beforehand and hold whole ints; vector<bool> packs its bits, so neighbours would race.
    std::vector<int> found(concurrent, 0);
    std::vector<double> each(concurrent, 0);
    auto start = steady_clock::now();
    for (int i = 0; i < concurrent; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is shared
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            auto t0 = steady_clock::now();
            auto a = get(check, 120000);
            each[i] = ms(steady_clock::now() - t0);
            found[i] = a.ok && a.body.find("Status: found") != std::string::npos;
        });
    }
    for (auto& t : threads)
        t.join();
    double wall = ms(steady_clock::now() - start);
    int ok = static_cast<int>(std::count(found.begin(), found.end(), 1));
    std::printf("%d concurrent checks: %d found the media, all done in %.0f ms "
                "(median %.0f ms, slowest %.0f ms)\n",
                concurrent, ok, wall, median(each), *std::max_element(each.begin(), each.end()));
    return ok == concurrent ? 0 : 1;
}
