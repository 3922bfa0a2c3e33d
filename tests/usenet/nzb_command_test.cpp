#include <gtest/gtest.h>

#include <filesystem>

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
    EXPECT_TRUE(fs::is_empty(fx.dir / "out" / "chunks"));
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
