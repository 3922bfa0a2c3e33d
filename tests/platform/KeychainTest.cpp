/*
 * Stores passwords through a FileKeychain in a fresh folder and reads them back, replaces, damages
 * and deletes them. A LogCapture is set up before the keychain, so the check at the end covers the
 * log lines of every step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Keychain.h"
#include "platform/Log.h"

namespace fs = std::filesystem;

TEST(Keychain, ItemsRoundTripInPrivateFilesAndNeverReachTheLog) {
    std::string dir = ::testing::TempDir() + "/keychain-" + std::to_string(::getpid());
    fs::remove_all(dir);
    platform::LogCapture log;
    platform::FileKeychain keychain(dir);
    // Quotes and non-ASCII letters must survive being written to the item's file and read back.
    const std::string secret = "s3cr3t-\"quoted\"-ünïcode";

    ASSERT_TRUE(keychain.setPassword("proxy", "settings", secret));
    ASSERT_TRUE(keychain.setPassword("usenet", "news.example.com", "other"));
    EXPECT_EQ(keychain.password("proxy", "settings"), secret);
    EXPECT_EQ(keychain.password("usenet", "news.example.com"), "other");
    EXPECT_FALSE(keychain.password("proxy", "nobody"));

    ASSERT_TRUE(keychain.setPassword("proxy", "settings", "changed"));
    EXPECT_EQ(keychain.password("proxy", "settings"), "changed");

    struct stat st {};
    ASSERT_EQ(stat(keychain.itemPath("proxy", "settings").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Item names cannot lead out of the folder.
    EXPECT_EQ(fs::path(keychain.itemPath("../../etc", "/passwd")).parent_path(), fs::path(dir));

    // A damaged item reads as absent, and the complaint names no secret.
    {
        // The closing brace is left out, so the text breaks off inside the object while still
        // holding a password that a careless complaint could quote.
        std::ofstream(keychain.itemPath("usenet", "news.example.com"))
            << "{\"password\": \"other\"";
    }
    EXPECT_FALSE(keychain.password("usenet", "news.example.com"));

    EXPECT_TRUE(keychain.deletePassword("proxy", "settings"));
    EXPECT_FALSE(keychain.password("proxy", "settings"));

    for (auto& line : log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("changed"), std::string::npos) << line;
        EXPECT_EQ(line.find("other"), std::string::npos) << line;
    }
}
