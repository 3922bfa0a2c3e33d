/*
 * Pins down the helpers of platform::text with literal inputs and expected outputs. The longer
 * tests walk a table of cases and put the input into the failure message, so a broken row can be
 * found without a debugger. Strings are treated as bytes throughout: NUL, Latin-1 and cut UTF-8
 * sequences are among the inputs, which is why several literals carry the s suffix or an explicit
 * length. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

using namespace platform::text;
using namespace std::string_literals;

// Malformed escapes are no error: they come through as text. In "%%41" the first "%" is followed
// by "%4", which is not two hex digits, so it is kept and decoding goes on one byte later, where
// "%41" gives "A".
TEST(Text, PercentDecodingTakesOnlyTwoHexDigitsAndKeepsEveryOtherByte) {
    struct Case {
        std::string in;
        // An encoded plus, "%2B", gives "+" under both settings. A decoder must therefore turn
        // bare pluses into spaces before or while it decodes, since doing it afterwards would also
        // change the decoded ones.
        bool plusIsSpace;
        std::string out;
    } cases[] = {
        {"my%20clip.mp4", false, "my clip.mp4"},
        {"pct%41.mp4", false, "pctA.mp4"},
        {"%2e%2E%2f", false, "../"},         // decoded traversal: callers check the result
        {"a%00b", false, "a\0b"s},           // NUL survives, so a C string would be cut
        {"%ff%FE", false, "\xff\xfe"},       // any byte, UTF-8 or not
        {"my%2520clip", false, "my%20clip"}, // one pass only
        {"100%", false, "100%"},             // "%" at the end
        {"%4", false, "%4"},                 // one digit at the end
        {"%4g%zz%", false, "%4g%zz%"},       // not hexadecimal
        {"%%41", false, "%A"},
        {"a+b%2B", false, "a+b+"},
        {"a+b%2B", true, "a b+"},
        {"", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.out) << c.in;
}

TEST(Text, CaseFoldingTouchesAsciiLettersOnly) {
    EXPECT_EQ(lower("MOVIE.MKV"), "movie.mkv");
    EXPECT_EQ(lower("Caf\xc9.AVI"), "caf\xc9.avi"); // a Latin-1 byte stays as it is
    EXPECT_TRUE(equalsIgnoringCase("Content-Length", "content-length"));
    EXPECT_FALSE(equalsIgnoringCase("abc", "abcd"));
    EXPECT_TRUE(endsWithIgnoringCase("clip.MP4", ".mp4"));
    // The text is shorter than the suffix. Subtracting the sizes before comparing them would wrap
    // around, as 3 - 4 does in size_t.
    EXPECT_FALSE(endsWithIgnoringCase("mp4", ".mp4"));
    EXPECT_TRUE(startsWith("http://x", "http://"));
    EXPECT_FALSE(startsWith("ht", "http"));
    EXPECT_TRUE(endsWith("a.srt", ".srt"));
    EXPECT_FALSE(endsWith("srt", "a.srt"));
}

TEST(Text, TrimAndReplace) {
    EXPECT_EQ(trim("  \t value \r\n"), "value");
    EXPECT_EQ(trim(" \t\r\n"), "");
    // The second argument is a set of characters, not a sequence: the space and then the quote go
    // from the end, the quote alone from the start.
    EXPECT_EQ(trim("\"quoted\" ", " \""), "quoted");
    EXPECT_EQ(replaceAll("a.mp4.mp4", ".mp4", ".aud"), "a.aud.aud");
    // The replacement is not scanned again, so one that contains the pattern ends.
    EXPECT_EQ(replaceAll("aa", "a", "aa"), "aaaa");
    // An empty pattern leaves the text alone. A plain find-and-replace loop would match it at
    // every position.
    EXPECT_EQ(replaceAll("text", "", "x"), "text");
    EXPECT_EQ(replaceAll("", "a", "b"), "");
}

TEST(Text, EncodingForAddressesAndPagesRoundTripsEveryByte) {
    EXPECT_EQ(percentEncode("a b/c?d=e&f#g"), "a%20b%2Fc%3Fd%3De%26f%23g");
    EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncode("caf\xc3\xa9\r\n"), "caf%C3%A9%0D%0A");
    std::string every;
    // The counter is an int because an unsigned char never reaches 256 and the loop would not end.
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    EXPECT_EQ(percentDecode(percentEncode(every)), every);
    // The ampersands that belong to the new entities must not be escaped again, or "<" would end
    // up as "&amp;lt;".
    EXPECT_EQ(escapeHtml("<a href=\"x\" title='y'>Tom & Jerry</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;Tom &amp; Jerry&lt;/a&gt;");
    EXPECT_EQ(escapeHtml("plain"), "plain");
}

TEST(Text, NaturalOrderReadsNumbersAsNumbersAndIgnoresCase) {
    struct Case {
        const char *a, *b;
        bool less;
    };
    // Pairs listed both ways round show that the order is strict, as std::sort needs: "abc" and
    // "ABC" are less in neither direction. For "a01b" and "a1c" both numbers are 1, so "b" before
    // "c" decides and the extra zero is never consulted.
    const Case cases[] = {
        {"9.mkv", "10.mkv", true},
        {"10.mkv", "9.mkv", false},
        {"Episode 2", "episode 10", true},
        {"S01E09", "S01E10", true},
        {"S2E1", "S10E1", true},
        {"a.mkv", "B.mkv", true},
        {"B.mkv", "a.mkv", false},
        {"abc", "ABC", false}, // equal either way
        {"ABC", "abc", false},
        {"a", "a1", true},
        {"a1", "a01", true}, // same number: fewer zeros first
        {"a01", "a1", false},
        {"a01b", "a1c", true}, // the zeros matter only when all else is equal
        {"x99999999999999999999", "x100000000000000000000", true}, // beyond 64 bits
        {"", "a", true},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Text, IntegersAreTheWholeTextOrNothing) {
    struct Case {
        const char* text;
        // An empty optional keeps "not a number" apart from a real 0. One past the largest long
        // long is refused, not clamped. A leading plus is accepted, though std::from_chars refuses
        // it, and skipping it must not let "+-1" through.
        std::optional<long long> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"+7", 7},
        {"9223372036854775807", 9223372036854775807LL},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"12abc", std::nullopt},
        {"12 ", std::nullopt},
        {" 12", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"3.5", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::text::parseInteger(c.text), c.value);
    }
}

TEST(Text, HexAndPercentEncodingKeepWhatTheyAreAskedTo) {
    // The length is given because the literal starts with NUL and would otherwise make an empty
    // string. Every byte gives two digits, so 0x0f becomes "0f".
    EXPECT_EQ(platform::text::toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(platform::text::toHex(""), "");
    // The second argument lists the characters to leave as they are. The "ü" is two bytes in UTF-8
    // and each is escaped.
    EXPECT_EQ(platform::text::percentEncodeExcept("/a b/ü?", "/"), "/a%20b/%C3%BC%3F");
    EXPECT_EQ(platform::text::percentEncodeExcept("a/b", ""), platform::text::percentEncode("a/b"));
}

// Input that is not valid UTF-8 is read in the fallback encoding as a whole. The surrogate's three
// bytes thus become three Latin-1 characters of two bytes each.
TEST(Text, TextFromOutsideIsAlwaysValidUtf8) {
    struct Case {
        std::string in;
        const char* fallback;
        std::string out;
    } cases[] = {
        {"Ni\xC3\xB1o Band", "ISO-8859-1", "Ni\xC3\xB1o Band"}, // valid UTF-8 stays as it is
        {"Ni\xF1o Band", "ISO-8859-1", "Ni\xC3\xB1o Band"},     // Latin-1 n with tilde
        {"Caf\xE9 \xA9", "ISO-8859-1", "Caf\xC3\xA9 \xC2\xA9"},
        {"\x80uro", "windows-1252", "\xE2\x82\xACuro"},             // the euro sign of Windows
        {"\xC3", "ISO-8859-1", "\xC3\x83"},                         // a cut sequence is Latin-1
        {"\xED\xA0\x80", "ISO-8859-1", "\xC3\xAD\xC2\xA0\xC2\x80"}, // a surrogate is no UTF-8
        {"ok \xFF", "no-such-encoding", "ok \xEF\xBF\xBD"},         // unknown: marked, not kept
        {"", "ISO-8859-1", ""},
        {"a\0b"s, "ISO-8859-1", "a\0b"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validUtf8(c.in, c.fallback), c.out) << c.in;
        // Checked apart from the table, so a wrong expected string cannot hide invalid output.
        EXPECT_TRUE(isValidUtf8(validUtf8(c.in, c.fallback))) << c.in;
    }
}

TEST(Text, ConversionsNameTheirEncoding) {
    // FF FE is the little-endian byte order mark: it sets the order and is not part of the result.
    // The literal is split because the "A" would otherwise be read as a further hex digit of
    // "\xFE".
    EXPECT_EQ(convertToUtf8("\xFF\xFE"
                            "A\0\xF1\0"s,
                            "UTF-16"),
              "A\xC3\xB1");
    EXPECT_EQ(convertToUtf8("\0A\0\xF1"s, "UTF-16BE"), "A\xC3\xB1");
    EXPECT_EQ(convertToUtf8("\xE9", "ISO-8859-1"), "\xC3\xA9");
    // Unlike validUtf8, which marks bad bytes, this reports an unknown encoding by returning
    // nothing.
    EXPECT_EQ(convertToUtf8("x", "no-such-encoding"), std::nullopt);
}
