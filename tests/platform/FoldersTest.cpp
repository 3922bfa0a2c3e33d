/*
 * Checks how the platform layer lays out its files and reads its surroundings: home folders and
 * their permissions, identifiers, the backup mark, bundle lookups, battery readings and the lock
 * on a home. The tests work on real directories under the test temp directory, with the process id
 * in the names so that runs side by side do not collide. Folder locations are steered through XDG
 * environment variables, which belong to the whole process and outlast a test unless it unsets
 * them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Folders.h"

namespace fs = std::filesystem;

TEST(Folders, HomePerIdentifierHoldsDocumentsAndLibrary) {
    std::string base = ::testing::TempDir() + "/home-" + std::to_string(::getpid());
    // The last argument replaces a value already set, so the user's own environment cannot change
    // the result. It has to come before defaultHomeFor, whose answer is checked against this base.
    setenv("XDG_DATA_HOME", base.c_str(), 1);
    std::string home = platform::defaultHomeFor("com.example.marlin");
    EXPECT_EQ(home, base + "/kestrel/com.example.marlin");
    // The bundle path does not exist, and creating the home folders must succeed all the same.
    platform::HostApplication app("com.example.marlin", "/nonexistent", home);
    ASSERT_TRUE(app.folders().create());
    for (auto dir :
         {"Documents", "Library/Private Documents", "Library/Preferences", "Library/Caches"})
        EXPECT_TRUE(fs::is_directory(home + "/" + dir)) << dir;
    EXPECT_EQ(app.documentDirectories().front(), home + "/Documents");
    EXPECT_EQ(app.libraryDirectories().front(), home + "/Library");
}

TEST(Folders, IdentifiersThatCouldNameAnotherFolderAreRefused) {
    // A valid identifier becomes one path component, as in the home path above. Dots inside it,
    // underscores and hyphens pass, while an empty name, separators, a leading dot and a space do
    // not.
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {{"com.example.marlin", true},
                 {"com.example.kestrel.uk", true},
                 {"a_b-c", true},
                 {"", false},
                 {"..", false},
                 {"../x", false},
                 {"a/b", false},
                 {".hidden", false},
                 {"sp ace", false}};
    for (auto& c : cases)
        EXPECT_EQ(platform::isValidIdentifier(c.id), c.valid) << c.id;
}

TEST(Folders, BackupExclusionAndFreeSpace) {
    std::string dir = ::testing::TempDir() + "/xattr-" + std::to_string(::getpid());
    fs::create_directories(dir);
    std::string file = dir + "/Welcome.m4v";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is marked.
    std::ofstream(file) << "x";
    // Marking can fail because of the file system rather than the code. The skip also leaves out
    // the free-space checks further down.
    if (!platform::setExcludedFromBackup(file, true))
        GTEST_SKIP() << "this file system keeps no user attributes";
    EXPECT_TRUE(platform::isExcludedFromBackup(file));
    EXPECT_TRUE(platform::setExcludedFromBackup(file, false));
    EXPECT_FALSE(platform::isExcludedFromBackup(file));
    EXPECT_TRUE(platform::setExcludedFromBackup(file, false)); // already clear: still fine
    EXPECT_FALSE(platform::setExcludedFromBackup(dir + "/missing", true));

    auto free = platform::freeSpace(dir);
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    // A path that cannot be measured gives no value, which keeps it apart from a full disk
    // reporting zero.
    EXPECT_FALSE(platform::freeSpace(dir + "/missing/deeper"));
}

TEST(Folders, BundleResourcesAreFoundByNameAndTypeButNeverOutsideTheBundle) {
    std::string bundle = ::testing::TempDir() + "/bundle-" + std::to_string(::getpid());
    fs::create_directories(bundle);
    std::ofstream(bundle + "/Welcome.m4v") << "x";
    platform::HostApplication app("com.example.marlin", bundle, bundle + "/home");
    EXPECT_EQ(app.pathForResource("Welcome", "m4v"), bundle + "/Welcome.m4v");
    EXPECT_EQ(app.pathForResource("Welcome.m4v"), bundle + "/Welcome.m4v");
    EXPECT_FALSE(app.pathForResource("Missing", "m4v"));
    // This name climbs out of the bundle and back into it, so it leads to the Welcome.m4v that
    // exists. The refusal therefore comes from the form of the name, not from a missing file.
    EXPECT_FALSE(
        app.pathForResource("../bundle-" + std::to_string(::getpid()) + "/Welcome", "m4v"));
}

TEST(Device, BatteryIsReadFromThePowerSupplyFolder) {
    std::string root = ::testing::TempDir() + "/power-" + std::to_string(::getpid());
    // The first device must find no folder at all, so anything left under this name has to go.
    fs::remove_all(root);
    platform::HostDevice none(platform::DeviceKind::Tablet, root);
    EXPECT_EQ(none.batteryLevel(), -1);
    EXPECT_EQ(none.batteryState(), platform::BatteryState::Unknown);
    EXPECT_EQ(none.kind(), platform::DeviceKind::Tablet);

    // The mains supply has no capacity or status file. The reading has to come from the folder
    // whose type says Battery.
    fs::create_directories(root + "/AC");
    std::ofstream(root + "/AC/type") << "Mains\n";
    fs::create_directories(root + "/BAT0");
    std::ofstream(root + "/BAT0/type") << "Battery\n";
    std::ofstream(root + "/BAT0/capacity") << "42\n";
    std::ofstream(root + "/BAT0/status") << "Charging\n";
    platform::HostDevice device(platform::DeviceKind::Phone, root);
    // The file holds a percentage and the level is a fraction: 42 becomes 0.42.
    EXPECT_FLOAT_EQ(device.batteryLevel(), 0.42f);
    EXPECT_EQ(device.batteryState(), platform::BatteryState::Charging);
    // The same device object gives a new answer after the file changes, so the level may not be
    // kept from the first call. Text that is not a number counts as unknown, -1.
    std::ofstream(root + "/BAT0/capacity") << "garbage\n";
    EXPECT_EQ(device.batteryLevel(), -1);
    EXPECT_FALSE(device.systemVersion().empty());
}

// One process per home folder: a second holder is refused (from another process as from
// this one), and the folder is free again once the holder is gone, however it ended.
TEST(Folders, TheHomeLockAdmitsOneHolderAtATime) {
    using platform::HomeLock;
    std::string home = ::testing::TempDir() + "/home-lock-" + std::to_string(::getpid());
    fs::remove_all(home);
    fs::create_directories(home);
    std::string error;
    {
        // The inner scope ends the life of first, so its hold has to be gone before the next
        // holder tries.
        HomeLock first;
        ASSERT_EQ(HomeLock::acquire(home, first, error), HomeLock::Result::Locked) << error;
        EXPECT_TRUE(first.held());
        HomeLock second;
        EXPECT_EQ(HomeLock::acquire(home, second, error), HomeLock::Result::HeldByAnother);
        EXPECT_NE(error.find("another Kestrel is running"), std::string::npos) << error;
        EXPECT_FALSE(second.held());
        // Another process is refused too.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HomeLock other;
            std::string e;
            // _exit runs no destructors, so the child neither releases the inherited first nor
            // goes on into the test framework. Its verdict travels in the exit status, 0 when it
            // was refused as expected.
            _exit(HomeLock::acquire(home, other, e) == HomeLock::Result::HeldByAnother ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // The exit status means something only if the child ended by itself, hence WIFEXITED
        // first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A holder killed outright leaves the folder free.
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // SIGKILL cannot be caught and no destructor runs, so the lock has to vanish with the
        // process itself.
        HomeLock held;
        std::string e;
        HomeLock::acquire(home, held, e);
        ::raise(SIGKILL);
    }
    // Without this wait the next acquire could run while the holder is still alive.
    waitpid(holder, nullptr, 0);
    HomeLock again;
    EXPECT_EQ(HomeLock::acquire(home, again, error), HomeLock::Result::Locked) << error;
    HomeLock missing;
    // A home that does not exist is Failed, told apart from one that somebody else holds.
    EXPECT_EQ(HomeLock::acquire(home + "/absent", missing, error), HomeLock::Result::Failed);
    fs::remove_all(home);
}

TEST(Folders, ConfigurationAndCachesCanLiveApartAndPrivateFoldersAreTheOwnersAlone) {
    std::string base = ::testing::TempDir() + "/xdg-" + std::to_string(::getpid());
    fs::remove_all(base);
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
    EXPECT_EQ(platform::defaultConfigHomeFor("id"), base + "/config/kestrel/id");
    EXPECT_EQ(platform::defaultCacheHomeFor("id"), base + "/cache/kestrel/id");
    setenv("XDG_CACHE_HOME", "relative/cache",
           1); // not absolute: ignored, as the base directories say
    EXPECT_EQ(platform::defaultCacheHomeFor("id"),
              std::string(std::getenv("HOME")) + "/.cache/kestrel/id");
    // Unset ahead of the ASSERT below, which can end the test early and would otherwise leave the
    // variables to later tests.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");

    platform::HostApplication app("id", "/nonexistent", base + "/data");
    // Set before create(), so that the preferences and caches folders are made under these homes.
    app.setConfigAndCacheHomes(base + "/config/kestrel/id", base + "/cache/kestrel/id");
    ASSERT_TRUE(app.folders().create());
    EXPECT_EQ(app.folders().preferences(), base + "/config/kestrel/id/Preferences");
    EXPECT_EQ(app.folders().keychain(), base + "/config/kestrel/id/Keychain");
    // The cache home is itself the caches directory, whereas preferences and keychain each get a
    // subfolder of the configuration home.
    EXPECT_EQ(app.cachesDirectories().front(), base + "/cache/kestrel/id");
    EXPECT_EQ(app.folders().privateDocuments(), base + "/data/Library/Private Documents");
    for (const auto& dir :
         {app.folders().privateDocuments(), app.folders().preferences(), app.folders().caches()})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    EXPECT_TRUE(fs::is_directory(base + "/data/Documents"));
    fs::remove_all(base);
}
