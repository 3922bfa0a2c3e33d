// `kestrel play` with a seek, as a person would run it: the progress lines it prints.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

namespace {

struct Played {
    int status = -1;
    std::string out;
};

// Runs the program with the null sound device and no screen, for at most 60 s.
Played play(const std::string& options, const std::string& file) {
    Played run;
    std::string command = "timeout 60 " + std::string(KESTREL_PROGRAM) +
                          " play --audio null --display none " + options + " '" + file +
                          "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return run;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        run.out += buf;
    run.status = pclose(p);
    return run;
}

struct Progress {
    int position, duration;
};

std::vector<Progress> progressLines(const std::string& out) {
    std::vector<Progress> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Progress p{};
        if (std::sscanf(line.c_str(), "progress %d/%d", &p.position, &p.duration) == 2)
            lines.push_back(p);
    }
    return lines;
}

} // namespace

// 8 s with a key frame every 2 s: a seek to 0.6 (4.8 s) asked at 1 s resumes at 4 s, the key
// frame before the target, and plays on to the end without passing the duration.
TEST(PlayCommand, ASeekResumesAtTheKeyFrameBeforeItsTargetInEveryContainer) {
    for (const char* name : {"seek8.ts", "seek8.mp4", "seek8.mkv", "seek8.avi"}) {
        SCOPED_TRACE(name);
        Played run = play("--seek 0.6@1", fixture(name));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(" seeks=1 "), std::string::npos) << run.out;
        std::vector<Progress> lines = progressLines(run.out);
        ASSERT_FALSE(lines.empty()) << run.out;
        auto landed = std::find_if(lines.begin(), lines.end(),
                                   [](const Progress& p) { return p.position >= 3; });
        ASSERT_NE(landed, lines.end()) << run.out;
        EXPECT_EQ(landed->position, 4) << run.out;
        EXPECT_GE(lines.back().position, 7) << run.out;
        for (const Progress& p : lines)
            EXPECT_LE(p.position, p.duration) << run.out;
    }
}
