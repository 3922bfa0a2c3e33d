/*
 * Runs the nzb command in-process, twice with one output directory, against a live news server
 * described by five environment variables, and skips when any of them is unset. The first run has
 * no login and must end with 1; the second logs in and must end with 0. The finished files are
 * then compared byte for byte with the expected directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/nzb_command.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;

// Against a real INN2 started by the test script with our own yEnc articles posted to it.
TEST(InnServer, NzbIsDownloadedAndAssembled) {
    const char* port = std::getenv("KESTREL_INN_PORT");
    const char* nzb = std::getenv("KESTREL_INN_NZB");
    const char* expected = std::getenv("KESTREL_INN_EXPECTED");
    const char* user = std::getenv("KESTREL_INN_USER");
    const char* password_file = std::getenv("KESTREL_INN_PASSWORD_FILE");
    if (!port || !nzb || !expected || !user || !password_file)
        GTEST_SKIP() << "KESTREL_INN_PORT is not set: no INN2 news server was started";
    fs::path out = fs::temp_directory_path() / ("kestrel-inn-" + std::to_string(getpid()));
    fs::remove_all(out);
    // Reading needs the login: without it nothing is fetched.
    EXPECT_EQ(runNzbCommand({nzb, "--host", "127.0.0.1", "--port", port, "--connections", "1",
                             "--out", out.string()}),
              1);
    // fs::is_empty throws on a path that does not exist, so the refused run must still have
    // created the directory.
    EXPECT_TRUE(fs::is_empty(out / "complete"));
    int rc = runNzbCommand({nzb, "--host", "127.0.0.1", "--port", port, "--user", user,
                            "--password-file", password_file, "--connections", "3", "--out",
                            out.string()});
    EXPECT_EQ(rc, 0);
    int files = 0;
    for (const auto& e : fs::directory_iterator(expected)) {
        ++files;
        fs::path got = out / "complete" / e.path().filename();
        ASSERT_TRUE(fs::exists(got)) << got;
        EXPECT_TRUE(usenet_test::read_file(got.string()) ==
                    usenet_test::read_file(e.path().string()))
            << got << " differs from what was posted";
    }
    // With an empty expected directory the loop would compare nothing and pass.
    EXPECT_EQ(files, 2);
    fs::remove_all(out);
}
