/*
 * Checks how an application identifier selects an edition and its features. Edition is given an
 * identifier and the maker's prefix, derives a short key from them, and answers yes-or-no
 * questions that a table of identifiers pins down, edge cases included. Further tests hold the
 * order of the answers, the rule for registering the proxy protocol and the Usenet switch, which
 * comes from the configuration and not from the identifier.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/Config.h"
#include "core/Editions.h"

using kestrel::Edition;

namespace {

// Has no trailing dot, so the dot must come from the identifier: the table's last row joins the
// two without one and selects nothing. It must stay above kRows, which is built from it in order
// of definition.
const std::string P = "net.kestrelapp";

// Holds an identifier and the predicates expected to be true for it, spelled as predicates()
// reports them. An empty set means that no edition is recognised.
struct Row {
    std::string identifier;
    std::set<std::string> trueOnes;
};

// Every predicate except playMkv (true everywhere) must be false unless listed.
const Row kRows[] = {
    {P + ".marlin", {"isMarlin"}},
    {P + ".marlin.pro", {"isMarlin"}},
    {P + ".marlin.cc", {"isMarlin", "isZADezo"}},
    {P + ".vexmoor", {"isMarlin", "isVexmoor"}},
    {P + ".vexmoor.pro", {"isMarlin", "isVexmoor"}},
    {P + ".znplay", {"isMarlin", "isVexmoor", "isZNPLAY"}},
    {P + ".mp3", {"isMarlin", "isMp3"}},
    {P + ".mp3.free", {"isMarlin", "isMp3"}},
    {P + ".mp3.wavora", {"isMarlin", "isMp3", "isWavora"}},
    {P + ".kestrel", {"isKestrel"}},
    {P + ".kestrel.pro", {"isKestrel"}},
    {P + ".kestrel.uk", {"isKestrel", "isUKBrowse"}},
    {P + ".kestrel.us", {"isKestrel", "isUSBrowse"}},
    {P + ".kestrel.hide", {"isKestrel", "isHideBrowse"}},
    {P + ".kestrel.kindle", {"isKestrel", "isKindleBrowse"}},
    {P + ".kestrel.proxy", {"isKestrel", "isProxyBrowse"}},
    {P + ".unblock", {"isUnblock"}},
    // Edge cases of the prefix and suffix rules.
    {P + ".kestrel.ukextra", {"isKestrel", "isUKBrowse"}},
    {P + ".kestrel.us2", {"isKestrel"}},
    {P + ".unblock.social", {"isUnblock", "isSocial"}},
    {P + ".unblock.twitter", {"isUnblock"}},
    {P + ".unblock.facebook", {"isUnblock"}},
    {P + ".kestrel.cc", {"isKestrel"}},
    {P + ".marlin.pro.cc", {}},
    {P + ".mp3cc", {"isMarlin", "isMp3", "isZADezo"}},
    {P + ".marlin2", {}},
    {P + ".kestrel.social", {"isKestrel", "isSocial"}},
    // Another maker's prefix, or none, selects nothing (suffix rules still read the end).
    {"com.other.marlin", {}},
    {"com.other.unblock.social", {"isSocial"}},
    {"marlin", {}},
    {"", {}},
    {P + "marlin", {}},
};

} // namespace

TEST(Editions, EveryPredicateAnswersAsTabled) {
    for (const auto& row : kRows) {
        Edition e(row.identifier, P);
        for (const auto& [name, value] : e.predicates()) {
            // Features are not listed in the table, so they must be false. For example,
            // "kestrel.ukextra" still counts as the UK browser because that rule looks at the
            // start of the key, while "kestrel.us2" is not the US one because that rule wants the
            // whole key.
            bool expected = name == "playMkv" || row.trueOnes.count(name) > 0;
            EXPECT_EQ(value, expected) << row.identifier << " " << name;
        }
    }
}

// Compares the whole list, so adding, renaming or moving a predicate means changing this test too.
TEST(Editions, PredicatesAreListedInTheirDocumentedOrder) {
    std::vector<std::string> names;
    for (const auto& [name, value] : Edition(P + ".marlin", P).predicates())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "isMarlin", "isVexmoor", "isZNPLAY", "isMp3", "isWavora", "isZADezo",
                         "isKestrel", "isUKBrowse", "isUSBrowse", "isHideBrowse", "isKindleBrowse",
                         "isProxyBrowse", "isUnblock", "isSocial", "isNzb", "playMkv"}));
}

// "kestrel.ukextra" answers true to isUKBrowse in the table above, yet must not register here. The
// unblock editions do match by their beginning, so "unblockfoo" registers.
TEST(Editions, ProcessEntryMatchesTheUkBrowserByEqualityOnly) {
    struct Case {
        std::string key;
        bool registers;
    } cases[] = {
        {"unblock", true},          {"unblock.social", true}, {"unblockfoo", true},
        {"kestrel.us", true},       {"kestrel.uk", true},     {"kestrel.hide", true},
        {"kestrel.ukextra", false}, {"kestrel.us2", false},   {"kestrel", false},
        {"kestrel.proxy", false},   {"marlin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Edition(P + "." + c.key, P).registersProxyProtocolAtEntry(), c.registers)
            << c.key;
}

TEST(Editions, KeyIsTheIdentifierWithoutPrefix) {
    EXPECT_EQ(Edition(P + ".mp3.free", P).key(), "mp3.free");
    EXPECT_EQ(Edition("com.other.mp3", P).key(), "");
}

// No edition offers Usenet downloads; the configuration's switch offers them in any edition,
// and a value that is not true or false is refused rather than read as either.
TEST(Editions, UsenetIsOffInEveryEditionUnlessTheConfigurationSwitchesItOn) {
    // The third argument is the configuration's switch. Left out, it means off; set to true, it
    // turns the feature on whatever the key.
    for (const auto& key : Edition::keys()) {
        EXPECT_FALSE(Edition(P + "." + key, P).isNzb()) << key;
        EXPECT_TRUE(Edition(P + "." + key, P, true).isNzb()) << key;
    }
    // The closing brace is left off so that each case can add its own member, starting with a
    // comma, before parse() is given the complete text.
    const std::string base = R"({"identifierPrefix":"a","companionBaseAddress":"b",)"
                             R"("companionStreamingAddress":"c","companionSecureHost":"d")";
    struct Case {
        std::string extra;
        std::optional<bool> usenet; // nullopt: the file is refused
    } cases[] = {{"", false},
                 {R"(,"usenet":false)", false},
                 {R"(,"usenet":true)", true},
                 {R"(,"usenet":"true")", std::nullopt},
                 {R"(,"usenet":1)", std::nullopt}};
    for (const auto& c : cases) {
        auto config = kestrel::Config::parse(base + c.extra + "}", "t");
        // A refused file gives no value, so this first compares accepted with refused. The setting
        // itself is looked at only when a configuration came back.
        ASSERT_EQ(config.has_value(), c.usenet.has_value()) << c.extra;
        if (config) {
            EXPECT_EQ(config->usenet, *c.usenet) << c.extra;
        }
    }
    auto shipped =
        kestrel::Config::load(std::string(KESTREL_SOURCE_DIR) + "/resources/config.json");
    ASSERT_TRUE(shipped);
    EXPECT_FALSE(shipped->usenet);
}
