#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "host/nzb_command.h"
#include "scripted_server.h"
#include "usenet/net.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

struct Fixture {
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> files; // name, data
    explicit Fixture(const std::string& tag) {
        dir = fs::temp_directory_path() / ("kestrel-nzbcmd-" + std::to_string(getpid()) + tag);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Fixture() { fs::remove_all(dir); }
    std::string make(ScriptedNewsServer& server, int count) {
        std::vector<NzbFile> doc;
        for (int i = 0; i < count; ++i) {
            std::string name = "part" + std::to_string(i) + ".dat";
            std::string data = random_bytes(30000 + i * 777, 50 + i);
            auto parts = yenc_split(data, name, 8000);
            NzbFile f{"kestrel - \"" + name + "\" yEnc", {"alt.binaries.test"}, {}};
            for (size_t p = 0; p < parts.size(); ++p) {
                std::string id = name + "." + std::to_string(p) + "@cmd";
                server.add_article(id, parts[p]);
                f.segments.push_back(
                    {static_cast<int>(p + 1), static_cast<int64_t>(parts[p].size()), id});
            }
            doc.push_back(f);
            files.emplace_back(name, data);
        }
        std::string path = (dir / "job.nzb").string();
        write_file(path, nzb_document(doc));
        return path;
    }
};

} // namespace

TEST(NzbCommand, DownloadsEveryPostAndExitsZero) {
    ScriptedServerOptions options;
    options.user = "u";
    options.password = "pass word";
    ScriptedNewsServer server(options);
    Fixture fx("ok");
    std::string nzb = fx.make(server, 3);
    write_file((fx.dir / "pw").string(), "pass word\n");
    int rc = runNzbCommand({nzb, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                            "--user", "u", "--password-file", (fx.dir / "pw").string(),
                            "--connections", "4", "--out", (fx.dir / "out").string()});
    EXPECT_EQ(rc, 0);
    for (const auto& [name, data] : fx.files)
        EXPECT_EQ(read_file((fx.dir / "out" / "complete" / name).string()), data) << name;
    // One copy of each file and nothing else: no chunk files, no temporary names left.
    int left = 0;
    for (const auto& e : fs::recursive_directory_iterator(fx.dir / "out")) {
        EXPECT_FALSE(e.is_directory() && e.path().filename() != "complete") << e.path();
        ++left;
    }
    EXPECT_EQ(left, 4);
}

TEST(NzbCommand, ReportsTheNamesOnDiskAndEndsWithASummary) {
    ScriptedNewsServer server;
    Fixture fx("names");
    // The subject names the post "subject-name.bin"; the yEnc header says "header.bin".
    std::string data = random_bytes(20000, 77);
    auto parts = yenc_split(data, "header.bin", 8000);
    NzbFile f{"kestrel - \"subject-name.bin\" yEnc", {"alt.binaries.test"}, {}};
    for (size_t p = 0; p < parts.size(); ++p) {
        std::string id = "h" + std::to_string(p) + "@cmd";
        server.add_article(id, parts[p]);
        f.segments.push_back({static_cast<int>(p + 1), static_cast<int64_t>(parts[p].size()), id});
    }
    write_file((fx.dir / "job.nzb").string(), nzb_document({f}));
    std::string out_file = (fx.dir / "stdout").string();
    std::fflush(stdout);
    int saved = dup(1);
    FILE* capture = std::fopen(out_file.c_str(), "w");
    dup2(fileno(capture), 1);
    int rc = runNzbCommand({(fx.dir / "job.nzb").string(), "--host", "127.0.0.1", "--port",
                            std::to_string(server.port()), "--out", (fx.dir / "out").string()});
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(capture);
    EXPECT_EQ(rc, 0);
    std::string text = read_file(out_file);
    EXPECT_NE(text.find("assembled header.bin\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("subject-name.bin"), std::string::npos) << text;
    // The last line sums up: files, bytes, seconds, rate.
    size_t last = text.rfind('\n', text.size() - 2);
    std::string summary = text.substr(last + 1);
    EXPECT_EQ(summary.rfind("1 of 1 files, 19.53 KiB in ", 0), 0u) << summary;
    EXPECT_NE(summary.find(" s, "), std::string::npos) << summary;
    EXPECT_NE(summary.find("/s\n"), std::string::npos) << summary;
    EXPECT_EQ(read_file((fx.dir / "out" / "complete" / "header.bin").string()), data);
}

TEST(NzbCommand, ExitsOneWhenAPostFails) {
    ScriptedNewsServer server;
    Fixture fx("fail");
    std::string nzb = fx.make(server, 2);
    server.set_missing("part1.dat.1@cmd");
    int rc = runNzbCommand({nzb, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                            "--out", (fx.dir / "out").string()});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(read_file((fx.dir / "out" / "complete" / "part0.dat").string()), fx.files[0].second);
    // The broken file keeps its temporary name, with a zero-filled gap where the part was.
    EXPECT_FALSE(fs::exists(fx.dir / "out" / "complete" / "part1.dat"));
    std::string expected = fx.files[1].second;
    std::fill(expected.begin() + 8000, expected.begin() + 16000, '\0');
    EXPECT_TRUE(read_file((fx.dir / "out" / "complete" / "part1.dat.partial").string()) ==
                expected);
}

TEST(NzbCommand, UsageErrorsAndUnreadableNzb) {
    Fixture fx("usage");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"x.nzb", "--host", "h", "--port", "99999", "--out", "d"},
             {"x.nzb", "--host", "h", "--port", "119"},
             {"x.nzb", "--host", "h", "--port", "119", "--out", "d", "--bogus"},
             {"x.nzb", "--host"}}) {
        EXPECT_EQ(runNzbCommand(args), 2);
    }
    write_file((fx.dir / "broken.nzb").string(), "<nzb><file subject=\"a - b.bin\">");
    EXPECT_EQ(runNzbCommand({(fx.dir / "broken.nzb").string(), "--host", "127.0.0.1", "--port",
                             "119", "--out", (fx.dir / "out").string()}),
              1);
}
