// The kestrel program as a person meets it in the shell: a download's bar shows its progress
// on the screen, and the finished file appears in the library grid.
#include <cstdio>

#include "DownloadsTestSupport.h"

namespace kestrel::test {
namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

ProgramRun runKestrel(const std::string& args, const std::string& input, const std::string& dir) {
    writeFile(dir + "/input.txt", input);
    std::string cmd = std::string(KESTREL_PROGRAM) + " " + args + " < \"" + dir +
                      "/input.txt\" 2>\"" + dir + "/stderr.txt\"";
    ProgramRun run;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        run.out.append(buf, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Program, TheShellShowsTheDownloadBarAndThenTheFileInTheGrid) {
    std::string dir = makeTempDir("dlprogram");
    StandIn server(dir);
    ASSERT_GT(server.port(), 0);
    const std::string home = dir + "/home";
    // About 40 pieces of 16 KiB, 0.1 s apart: the first screen comes while it runs.
    const std::string url = server.url("/files/Big%20Clip.mp4?size=640000&slow=0.1");
    auto run = runKestrel("--app-id net.kestrelapp.marlin --home \"" + home +
                              "\" --audio null --display none",
                          "wait 1\n"
                          "download " +
                              url +
                              "\n"
                              "wait 1\n"
                              "screen\n"
                              "wait 6\n"
                              "screen\n"
                              "quit\n",
                          dir);
    EXPECT_EQ(run.status, 0) << run.out;
    size_t first = run.out.find("download Big Clip.mp4 ");
    ASSERT_NE(first, std::string::npos) << run.out;
    std::string bar = run.out.substr(first, run.out.find('\n', first) - first);
    EXPECT_NE(bar.find("%"), std::string::npos) << bar;
    EXPECT_EQ(bar.find(" 0%"), std::string::npos) << bar;
    // The second screen: the bar is gone and the file is a tile.
    std::string second = run.out.substr(first);
    second = second.substr(second.find("\n") + 1);
    EXPECT_EQ(second.find("download Big Clip.mp4"), std::string::npos) << second;
    EXPECT_NE(second.find("tile \"Big Clip.mp4\""), std::string::npos) << second;
    EXPECT_EQ(readFile(home + "/Documents/Big Clip.mp4"), pattern(640000));
    fs::remove_all(dir);
}

} // namespace
} // namespace kestrel::test
