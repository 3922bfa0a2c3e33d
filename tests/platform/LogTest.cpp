/*
 * Checks how log messages are formatted and how they travel from klog to the shared log's file and
 * to a capturing listener. formatLog is tested by a table, without a log. The file tests write
 * through a StderrLog and then read the file back line by line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "platform/Log.h"

using platform::formatLog;

TEST(Log, FormatsLikePrintfWithStringsForAt) {
    std::string owned = "owned";
    // In the row with "%5.1f", 2.0 is padded to five characters, so two spaces of padding follow
    // the one in the format.
    struct Case {
        std::string got, want;
    } cases[] = {
        {formatLog("launched!", {}), "launched!"},
        {formatLog("SEEKTO %@", {std::string("12.5")}), "SEEKTO 12.5"},
        {formatLog("result: %d", {1}), "result: 1"},
        {formatLog("%@ and %s", {"literal", owned}), "literal and owned"},
        {formatLog("%ld %lld %u %x", {-3L, 1LL << 40, 7u, 255}), "-3 1099511627776 7 ff"},
        {formatLog("%.2f %5.1f", {3.14159, 2.0}), "3.14   2.0"},
        {formatLog("100%% sure", {}), "100% sure"},
        {formatLog("%05d|%-4d|", {42, 7}), "00042|7   |"},
        // too few arguments or a wrong kind never read garbage
        {formatLog("%d %@", {5}), "5 (missing)"},
        {formatLog("%d", {"text"}), "0"},
        {formatLog("%@", {static_cast<const char*>(nullptr)}), "(null)"},
        {formatLog("trailing %", {}), "trailing %"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Log, WritesOneLinePerCallToTheFileAndToListeners) {
    std::string path = ::testing::TempDir() + "/log-test.txt";
    // Lines from an earlier run must not mix with those compared below.
    std::remove(path.c_str());
    platform::StderrLog log(path, false);
    platform::Log::setShared(&log);
    {
        platform::LogCapture capture;
        platform::klog("first %d", 1);
        // The line break inside the message must reach the file as a space, or one call would make
        // two lines.
        platform::klog("two\nlines");
        std::thread other([] { platform::klog("from %@", std::string("worker")); });
        // Joining here fixes the order: the worker's line is third, and it is logged before the
        // counts are checked.
        other.join();
        EXPECT_EQ(capture.lines().size(), 3u);
        EXPECT_TRUE(capture.contains("from worker"));
        EXPECT_EQ(capture.count("first"), 1u);
    }
    // The shared log is a local of this test, so the pointer is cleared before that object is
    // destroyed.
    platform::Log::setShared(nullptr);
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"first 1", "two lines", "from worker"}));
}

TEST(Log, AFileLogCarriesTheTimeOfEachLine) {
    std::string path = ::testing::TempDir() + "/log-stamped.txt";
    std::remove(path.c_str());
    {
        platform::StderrLog log(path, false);
        log.setTimestamps(true);
        ASSERT_TRUE(log.hasFile());
        log.write("launched!");
        log.write("app will terminate");
    }
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // regex_match has to cover the whole line, so the group holds exactly the message after the
    // stamp and its milliseconds.
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, stamped)) << lines[0];
    EXPECT_EQ(m[1], "launched!");
    ASSERT_TRUE(std::regex_match(lines[1], m, stamped)) << lines[1];
    EXPECT_EQ(m[1], "app will terminate");
}
