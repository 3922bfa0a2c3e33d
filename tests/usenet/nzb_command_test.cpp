/*
 * Calls runNzbCommand in-process against a scripted news server on the loopback address. Each
 * download test splits data into yEnc articles of 8000 bytes, registers them with the server by
 * message id and writes an .nzb that lists the same ids. Faults such as missing articles or an
 * outage are set on the server before the run that should meet them. The tests then check the exit
 * status (0 for a complete download, 1 for a failed one, 2 for wrong arguments), the files under
 * "complete", the captured output or the number of times an article was asked for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "host/nzb_command.h"
#include "scripted_server.h"
#include "usenet/net.h"
#include "usenet/par2.h"
#include "usenet/process.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

// Owns a scratch directory for one test and remembers what was posted, so the results can be
// compared. The process id keeps parallel runs apart, and the tag keeps apart the tests of one
// process. The destructor removes the directory even when a failed ASSERT leaves the test early.
struct Fixture {
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> files; // name, data
    explicit Fixture(const std::string& tag) {
        dir = fs::temp_directory_path() / ("kestrel-nzbcmd-" + std::to_string(getpid()) + tag);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Fixture() { fs::remove_all(dir); }
    // Posts `count` files and returns the path of an .nzb listing them. The sizes are 30000,
    // 30777, 31554 and so on, so no two files are equal and a mix-up shows. Each of those three
    // makes four articles, named from part0.dat.0@cmd to part0.dat.3@cmd for the first; tests use
    // these ids to inject faults. The names and data are appended to `files` in posting order, so
    // files[1] is part1.dat.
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
    // The file ends in a newline that does not belong to the password, while the space inside it
    // does.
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
    // The walk starts inside "out" and counts directories too: "complete" itself and the three
    // files in it.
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
    // Text already waiting in the stdio buffer would otherwise be written after the switch and
    // land in the capture file.
    std::fflush(stdout);
    int saved = dup(1);
    FILE* capture = std::fopen(out_file.c_str(), "w");
    dup2(fileno(capture), 1);
    int rc = runNzbCommand({(fx.dir / "job.nzb").string(), "--host", "127.0.0.1", "--port",
                            std::to_string(server.port()), "--out", (fx.dir / "out").string()});
    // The flush must come before descriptor 1 is put back, or the command's last buffered lines
    // would go to the real output and be lacking in the file.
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
    // 20000 / 1024 is 19.53, so the summary counts decoded bytes, not the larger encoded articles.
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(summary.rfind("1 of 1 files, 19.53 KiB in ", 0), 0u) << summary;
    EXPECT_NE(summary.find(" s, "), std::string::npos) << summary;
    EXPECT_NE(summary.find("/s\n"), std::string::npos) << summary;
    EXPECT_EQ(read_file((fx.dir / "out" / "complete" / "header.bin").string()), data);
}

TEST(NzbCommand, ExitsOneWhenAPostFails) {
    ScriptedNewsServer server;
    Fixture fx("fail");
    std::string nzb = fx.make(server, 2);
    // Index 1 is the second article of part1.dat, which carries bytes 8000 to 15999; the expected
    // gap below follows from that.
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
    // In order: no arguments, a port above 65535, no --out, an unknown option, and an option
    // without its value. Each has to be turned down as wrong usage, although x.nzb does not exist
    // either.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"x.nzb", "--host", "h", "--port", "99999", "--out", "d"},
             {"x.nzb", "--host", "h", "--port", "119"},
             {"x.nzb", "--host", "h", "--port", "119", "--out", "d", "--bogus"},
             {"x.nzb", "--host"}}) {
        EXPECT_EQ(runNzbCommand(args), 2);
    }
    // The arguments are in order here but the document ends with its elements still open, so the
    // status is 1 and not 2.
    write_file((fx.dir / "broken.nzb").string(), "<nzb><file subject=\"a - b.bin\">");
    EXPECT_EQ(runNzbCommand({(fx.dir / "broken.nzb").string(), "--host", "127.0.0.1", "--port",
                             "119", "--out", (fx.dir / "out").string()}),
              1);
}

// A run cut short leaves its parts and their journal; the next run with the same --out fetches
// only what is missing, once the written parts still read as what was recorded. What does not
// (a changed byte, a journal that is not one, a partial file gone) is fetched again, and the
// result is right either way.
TEST(NzbCommand, ASecondRunFetchesOnlyWhatTheFirstDidNotWrite) {
    // One way of damaging what the first run left, with the fetches expected over both runs
    // together. A count of 1 means the second run kept the part on disk, 2 that it asked for it
    // again.
    struct Case {
        const char* name;
        std::function<void(const fs::path& out)> damage;
        int first_fetches; // fetches of part1.dat's first segment in both runs
        int last_fetches;  // and of its last one
    };
    // Finds the journal by its content, since the test does not rely on how the file is named. An
    // empty path means that no journal mentions part1.dat; a missing .resume directory makes the
    // iterator throw.
    auto journal_of = [](const fs::path& out) {
        for (const auto& e : fs::directory_iterator(out / ".resume")) {
            std::string text = read_file(e.path().string());
            if (text.find(" part1.dat\n") != std::string::npos)
                return e.path();
        }
        return fs::path();
    };
    // The changed byte lies at offset 10, inside the first 8000-byte part, so just that part is
    // fetched again and the last one stays at 1. XOR with a non-zero value is sure to change the
    // byte. Losing the whole journal or the partial file leaves nothing to rely on, so both counts
    // become 2.
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, 1, 1},
        {"changed byte",
         [](const fs::path& out) {
             std::string p = (out / "complete" / "part1.dat.partial").string();
             std::string data = read_file(p);
             data[10] = static_cast<char>(data[10] ^ 0x55);
             write_file(p, data);
         },
         2, 1},
        {"journal garbage",
         [&](const fs::path& out) { write_file(journal_of(out).string(), "\x01\x02garbage"); }, 2,
         2},
        {"partial gone",
         [](const fs::path& out) { fs::remove(out / "complete" / "part1.dat.partial"); }, 2, 2},
    };
    for (const auto& c : cases) {
        ScriptedNewsServer server;
        Fixture fx(std::string("resume-") + c.name);
        std::string nzb = fx.make(server, 2);
        const fs::path out = fx.dir / "out";
        const std::vector<std::string> args{
            nzb,     "--host",    "127.0.0.1", "--port", std::to_string(server.port()),
            "--out", out.string()};
        // The order matters: the missing article makes the first run end with 1 and leave its
        // journal, the damage is done between the runs, and the article must be back before the
        // second. The server is new for each case, so its counters start from nothing.
        server.set_missing("part1.dat.1@cmd");
        ASSERT_EQ(runNzbCommand(args), 1) << c.name;
        ASSERT_FALSE(journal_of(out).empty()) << c.name;
        c.damage(out);
        server.clear_missing("part1.dat.1@cmd");
        EXPECT_EQ(runNzbCommand(args), 0) << c.name;
        EXPECT_EQ(read_file((out / "complete" / "part1.dat").string()), fx.files[1].second)
            << c.name;
        EXPECT_EQ(read_file((out / "complete" / "part0.dat").string()), fx.files[0].second)
            << c.name;
        // part0.dat was complete after the first run and is not fetched again; neither is
        // part1.dat's last segment.
        EXPECT_EQ(server.body_requests("part0.dat.0@cmd"), 1) << c.name;
        EXPECT_EQ(server.body_requests("part1.dat.0@cmd"), c.first_fetches) << c.name;
        EXPECT_EQ(server.body_requests("part1.dat.3@cmd"), c.last_fetches) << c.name;
        // Asked for once in each run: the first was told that the article is missing, the second
        // received it.
        EXPECT_EQ(server.body_requests("part1.dat.1@cmd"), 2) << c.name;
        // Nothing of the journals is left once every file is in.
        EXPECT_FALSE(fs::exists(out / ".resume")) << c.name;
    }
}

// The speed limit holds the whole download to it, whatever the number of connections.
TEST(NzbCommand, SpeedLimitHoldsTheDownloadToIt) {
    ScriptedNewsServer server;
    Fixture fx("limit");
    std::string nzb = fx.make(server, 2); // about 62 KB of articles
    auto started = std::chrono::steady_clock::now();
    int rc =
        runNzbCommand({nzb, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                       "--connections", "4", "--limit", "16", "--out", (fx.dir / "out").string()});
    // Only a lower bound is checked, so a slow machine cannot fail the test. About 62000 bytes at
    // 16384 a second take some 3.8 s, or 3.5 s without the opening burst, which leaves a second of
    // margin.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(rc, 0);
    for (const auto& [name, data] : fx.files)
        EXPECT_EQ(read_file((fx.dir / "out" / "complete" / name).string()), data) << name;
    // 62 KB at 16 KiB/s, less the quarter second that may come at once: well over 2.5 s.
    EXPECT_GE(seconds, 2.5);
    // A negative number, a word and exponent notation are all refused as wrong usage.
    for (const char* bad : {"-1", "x", "1e3"})
        EXPECT_EQ(runNzbCommand({nzb, "--host", "h", "--port", "119", "--limit", bad, "--out",
                                 (fx.dir / "out").string()}),
                  2)
            << bad;
}

namespace {

// Runs the command with its standard output captured; returns the exit status.
int run_captured(const std::vector<std::string>& args, const fs::path& capture_file,
                 std::string& text) {
    // The switch is made on descriptor 1 and not on the stream, so it also catches what a child
    // process writes to its inherited output. The directory of the capture file must exist
    // already.
    std::fflush(stdout);
    int saved = dup(1);
    FILE* capture = std::fopen(capture_file.c_str(), "w");
    dup2(fileno(capture), 1);
    int rc = runNzbCommand(args);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(capture);
    text = read_file(capture_file.string());
    return rc;
}

// Posts the files under `subject_of(name)` and writes the .nzb; returns each file's ids.
std::vector<std::vector<std::string>>
post_files(ScriptedNewsServer& server, const fs::path& nzb,
           const std::vector<std::pair<std::string, std::string>>& files,
           const std::function<std::string(const std::string&)>& subject_of) {
    // The result runs parallel to `files`: ids[0][2] is the third article of the first file. The
    // yEnc header carries the real name whatever the subject says, which lets a test make the two
    // disagree.
    std::vector<NzbFile> doc;
    std::vector<std::vector<std::string>> ids;
    for (const auto& [name, data] : files) {
        NzbFile f{subject_of(name), {"alt.binaries.test"}, {}};
        auto parts = yenc_split(data, name, 8000);
        ids.emplace_back();
        for (size_t p = 0; p < parts.size(); ++p) {
            std::string id = name + "." + std::to_string(p) + "@cmd";
            server.add_article(id, parts[p]);
            f.segments.push_back(
                {static_cast<int>(p + 1), static_cast<int64_t>(parts[p].size()), id});
            ids.back().push_back(id);
        }
        doc.push_back(f);
    }
    write_file(nzb.string(), nzb_document(doc));
    return ids;
}

} // namespace

// A post with a recovery set is verified, and repaired when an article is missing: the command
// then ends with 0, says so in its summary, and leaves the files without the .par2 files and
// without journals.
TEST(NzbCommand, VerifiesAndRepairsWithPar2AndSaysSo) {
    if (par2_program().empty())
        GTEST_SKIP() << "par2 is not installed";
    Fixture fx("par2");
    const fs::path work = fx.dir / "work";
    fs::create_directories(work);
    std::vector<std::pair<std::string, std::string>> files{{"d1.bin", random_bytes(40000, 5)},
                                                           {"d2.bin", random_bytes(25000, 6)}};
    for (const auto& [name, data] : files)
        write_file((work / name).string(), data);
    // par2 runs inside the directory so that the set records bare file names. With 30 percent
    // redundancy over 65000 bytes there are about 19500 bytes of recovery data, enough for one
    // lost article of 8000.
    ASSERT_EQ(std::system(("cd '" + work.string() +
                           "' && par2 c -q -q -t1 -r30 -n1 set.par2 d1.bin d2.bin >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<std::pair<std::string, std::string>> all = files;
    // The .par2 files are posted like the data. Their number is taken from the directory, so the
    // expected totals below follow whatever par2 wrote.
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".par2")
            all.emplace_back(e.path().filename().string(), read_file(e.path().string()));
    struct Case {
        const char* name;
        bool damage;
        const char* summary;
        const char* line;
    } cases[] = {
        {"intact", false, "; par2: verified\n", "assembled d1.bin\n"},
        {"article missing", true, "; par2: repaired\n", "repaired d1.bin\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNewsServer server;
        auto ids = post_files(server, fx.dir / "set.nzb", all,
                              [](const std::string& n) { return "set - \"" + n + "\" yEnc"; });
        // The third article of d1.bin, bytes 16000 to 23999. The .par2 articles stay available, so
        // the repair has what it needs.
        if (c.damage)
            server.set_missing(ids[0][2]);
        // Each case gets its own output directory; otherwise the second would find the files the
        // first had finished.
        const fs::path out = fx.dir / (std::string("out-") + (c.damage ? "d" : "i"));
        std::string text;
        int rc = run_captured({(fx.dir / "set.nzb").string(), "--host", "127.0.0.1", "--port",
                               std::to_string(server.port()), "--out", out.string()},
                              fx.dir / "stdout", text);
        EXPECT_EQ(rc, 0) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        size_t last = text.rfind('\n', text.size() - 2);
        std::string summary = text.substr(last + 1);
        // The total includes the .par2 files, and a repaired file counts as done, so both cases
        // expect all of all.
        EXPECT_EQ(summary.rfind(std::to_string(all.size()) + " of " + std::to_string(all.size()) +
                                    " files, ",
                                0),
                  0u)
            << summary;
        EXPECT_TRUE(summary.ends_with(c.summary)) << summary;
        int entries = 0;
        for (const auto& e : fs::directory_iterator(out / "complete")) {
            EXPECT_NE(e.path().extension(), ".par2") << e.path();
            EXPECT_NE(e.path().extension(), ".partial") << e.path();
            ++entries;
        }
        // Just d1.bin and d2.bin may remain, although the .par2 files were downloaded as well.
        EXPECT_EQ(entries, 2);
        for (const auto& [name, data] : files)
            EXPECT_TRUE(read_file((out / "complete" / name).string()) == data) << name;
        EXPECT_FALSE(fs::exists(out / ".resume")) << "journals are removed";
    }
}

// A subject with neither quotes nor a hyphen: the file is named by its yEnc header and counted;
// nothing is passed over as if it were not there.
TEST(NzbCommand, APostWhoseSubjectNamesNoFileIsFetchedUnderItsHeaderName) {
    ScriptedNewsServer server;
    Fixture fx("unnamed");
    std::string data = random_bytes(30000, 8);
    // The callback ignores the name, so hidden.mkv appears in the yEnc headers and ids but not in
    // the subject.
    post_files(server, fx.dir / "job.nzb", {{"hidden.mkv", data}},
               [](const std::string&) { return "a1b2c3 yEnc (1/4)"; });
    std::string text;
    int rc = run_captured({(fx.dir / "job.nzb").string(), "--host", "127.0.0.1", "--port",
                           std::to_string(server.port()), "--out", (fx.dir / "out").string()},
                          fx.dir / "stdout", text);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("assembled hidden.mkv\n"), std::string::npos) << text;
    EXPECT_NE(text.find("1 of 1 files, "), std::string::npos) << text;
    EXPECT_TRUE(read_file((fx.dir / "out" / "complete" / "hidden.mkv").string()) == data);
}

// The server goes away in the middle and is back within the retries: the command completes.
TEST(NzbCommand, ADownloadWhoseServerComesBackCompletes) {
    ScriptedNewsServer server;
    Fixture fx("outage");
    std::string nzb = fx.make(server, 2);
    server.set_outage("part0.dat.2@cmd", 1, "400 load average too high, try later\r\n");
    // The delay is a default that outlasts the call, so it is put back afterwards to leave later
    // tests with the usual one.
    const auto saved = nzb_fetch_default_retry_delay();
    nzb_fetch_set_default_retry_delay(std::chrono::milliseconds(500)); // four waits outlast it
    int rc = runNzbCommand({nzb, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                            "--connections", "3", "--out", (fx.dir / "out").string()});
    nzb_fetch_set_default_retry_delay(saved);
    EXPECT_EQ(rc, 0);
    for (const auto& [name, data] : fx.files)
        EXPECT_TRUE(read_file((fx.dir / "out" / "complete" / name).string()) == data) << name;
    // At least one request met the outage and a later one brought the article. How many fall in
    // between depends on timing, so there is no exact count.
    EXPECT_GE(server.body_requests("part0.dat.2@cmd"), 2);
}
