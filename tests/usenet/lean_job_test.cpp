// The window-less programs: what they load, and a download through kestrel-nzb end to end.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "scripted_server.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
    // popen hands the string to a shell, so callers may use quotes, redirections and several
    // commands. The status from pclose is dropped, so a caller that needs it appends an echo of $?
    // and looks for it in the text. An empty result means either no output or a pipe that could
    // not be opened.
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return text;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), n);
    ::pclose(pipe);
    return text;
}

// The shared libraries the dynamic loader maps for the program (as ldd lists them).
std::string loaded_libraries(const std::string& program) {
    // With this variable set, the glibc loader prints the libraries it would map and exits before
    // the program's own code runs, so no arguments are needed.
    return output_of("LD_TRACE_LOADED_OBJECTS=1 '" + program + "'");
}

} // namespace

TEST(LeanJobs, NeitherProgramLoadsTheToolkitOrTheWebViewAndTheDownloadLoadsNoMedia) {
    struct Case {
        const char* program;
        std::vector<const char*> absent;
        std::vector<const char*> present;
    } cases[] = {
        {KESTREL_NZB_PROGRAM,
         {"libgtk", "libwebkit", "libjavascriptcore", "libavcodec", "libSDL2", "libpulse"},
         {"libssl", "libexpat"}},
        {KESTREL_JOB_PROGRAM, {"libgtk", "libwebkit", "libjavascriptcore"}, {"libavcodec"}},
    };
    for (const auto& c : cases) {
        std::string libs = loaded_libraries(c.program);
        // Every search for an absent name succeeds on an empty listing, so a failed trace has to
        // stop the test here.
        ASSERT_FALSE(libs.empty()) << c.program;
        for (const char* name : c.absent)
            EXPECT_EQ(libs.find(name), std::string::npos) << c.program << " loads " << name;
        // These names show that the listing really describes the program, which the absent names
        // alone could not.
        for (const char* name : c.present)
            EXPECT_NE(libs.find(name), std::string::npos) << c.program << " lacks " << name;
    }
}

TEST(LeanJobs, KestrelNzbDownloadsAndSummarises) {
    ScriptedNewsServer server;
    fs::path dir = fs::temp_directory_path() / ("kestrel-lean-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<NzbFile> doc;
    std::vector<std::pair<std::string, std::string>> files{{"one.bin", random_bytes(50000, 3)},
                                                           {"two.bin", random_bytes(20000, 4)}};
    for (const auto& [name, data] : files) {
        NzbFile f{"lean - \"" + name + "\" yEnc", {"alt.binaries.test"}, {}};
        auto parts = yenc_split(data, name, 8000);
        for (size_t p = 0; p < parts.size(); ++p) {
            // Ids count parts from 0 while segment numbers count from 1: the first part of one.bin
            // is one.bin.0@lean with number 1. At 8000 bytes a part, 50000 bytes make seven
            // articles and 20000 make three. The size given for a segment is that of the encoded
            // article, not of the data in it.
            std::string id = name + "." + std::to_string(p) + "@lean";
            server.add_article(id, parts[p]);
            f.segments.push_back(
                {static_cast<int>(p + 1), static_cast<int64_t>(parts[p].size()), id});
        }
        doc.push_back(f);
    }
    write_file((dir / "job.nzb").string(), nzb_document(doc));
    // A download that hangs is ended by timeout, which then exits with 124, so the check for "exit
    // 0" fails instead of the test blocking. The paths stand in single quotes for the shell.
    std::string text = output_of("timeout 60 '" KESTREL_NZB_PROGRAM "' '" +
                                 (dir / "job.nzb").string() + "' --host 127.0.0.1 --port " +
                                 std::to_string(server.port()) + " --connections 8 --out '" +
                                 (dir / "out").string() + "' 2>/dev/null; echo \"exit $?\"");
    EXPECT_NE(text.find("2 of 2 files, "), std::string::npos) << text;
    EXPECT_NE(text.find("exit 0\n"), std::string::npos) << text;
    for (const auto& [name, data] : files)
        EXPECT_TRUE(read_file((dir / "out" / "complete" / name).string()) == data) << name;
    EXPECT_NE(output_of("'" KESTREL_NZB_PROGRAM "' --help").find("usage: kestrel-nzb"),
              std::string::npos);
    fs::remove_all(dir);
}

// The probe answers the same from the small program as from the whole one.
TEST(LeanJobs, KestrelJobProbesAsTheProgramDoes) {
    fs::path dir = fs::temp_directory_path() / ("kestrel-leanprobe-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string media = (dir / "tone.mp3").string();
    // Needs ffmpeg on the path. The artist tag written here is what the last check of this test
    // looks for.
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 "
                           "-metadata artist='Lean Jobs' '" +
                           media + "'")
                              .c_str()),
              0);
    for (const std::string file : {media, (dir / "absent.mkv").string()}) {
        // The answer and the exit status (a missing file answers on the error stream).
        const std::string args =
            " probe --app-id net.kestrelapp.marlin '" + file + "' 2>/dev/null; echo \"exit $?\"";
        // Both programs get the same argument string, so any difference in the text comes from the
        // programs. The absent file is never created, which makes the second round compare the
        // failure status.
        std::string lean = output_of("'" KESTREL_JOB_PROGRAM "'" + args);
        std::string whole = output_of("'" KESTREL_PROGRAM "'" + args);
        EXPECT_EQ(lean, whole) << file;
    }
    // Equal answers would also come from two programs that print nothing, so this asks for a tag
    // known to be in the file.
    EXPECT_NE(
        output_of("'" KESTREL_JOB_PROGRAM "' probe --app-id net.kestrelapp.marlin '" + media + "'")
            .find("tag artist=Lean Jobs\n"),
        std::string::npos);
    fs::remove_all(dir);
}
