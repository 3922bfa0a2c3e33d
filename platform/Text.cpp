/*
 * Compares, trims, escapes and converts text, with no shared mutable state, so each result depends
 * on the arguments alone. The functions that ignore case go through lowerByte, and so agree on
 * which letters are equal whatever the locale. naturalLess walks two names in step, cutting number
 * runs with digitRun and ranking them with compareNumbers. The percent, hexadecimal and HTML
 * functions build their output in one pass over the input and do not look at it again. ICU does
 * the charset work: validUtf8 first tests with isValidUtf8, then tries convertToUtf8, and repairs
 * the text piece by piece only if both fail.
 */
#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

namespace platform::text {

namespace {

// Plain range tests instead of std::tolower keep the locale out and leave bytes from 0x80 up
// alone, so multi-byte UTF-8 characters survive.
char lowerByte(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives 0 to 15, or -1 for a byte that is no hexadecimal digit; callers must test the sign before
// combining two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), lowerByte);
    return s;
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The run of digits at `at`, without its leading zeros; `at` moves past the run.
std::string_view digitRun(std::string_view s, size_t& at, size_t& length) {
    size_t start = at;
    while (at < s.size() && isDigit(s[at]))
        ++at;
    length = at - start;
    // The last digit is kept even when it is a zero, so "000" yields "0" and not an empty run,
    // while "007" yields "7".
    size_t first = start;
    while (first + 1 < at && s[first] == '0')
        ++first;
    return s.substr(first, at - first);
}

// <0, 0, >0 as the numbers the two runs spell compare; equal numbers compare equal.
int compareNumbers(std::string_view x, std::string_view y) {
    // Without leading zeros the longer run is the larger number, and runs of equal length order as
    // text. Nothing is converted, so runs of any length compare without overflow: "10" beats "9"
    // by length.
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

} // namespace

bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    int tieBreak = 0; // "a1" and "a01" differ only in their zeros: the shorter first
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t lengthA = 0, lengthB = 0;
            std::string_view x = digitRun(a, i, lengthA), y = digitRun(b, j, lengthB);
            if (int c = compareNumbers(x, y))
                return c < 0;
            // Only the first difference in zeros is remembered, and it counts only if nothing
            // later decides: "a01b" still comes before "a1c" because b is less than c.
            if (tieBreak == 0 && lengthA != lengthB)
                tieBreak = lengthA < lengthB ? -1 : 1;
            // digitRun has already moved both positions past their runs, so the single-byte step
            // below must be skipped.
            continue;
        }
        char x = lowerByte(a[i]), y = lowerByte(b[j]);
        // Compared as unsigned so that bytes from 0x80 up sort after ASCII on platforms where char
        // is signed too.
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first: "a01" precedes
    // "a1b" although its zeros would place it later.
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return tieBreak < 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The lengths are compared first because std::equal reads as many bytes from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerByte(x) == lowerByte(y);
           });
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a longer suffix the subtraction would wrap round to a
    // huge offset and compare would throw.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           equalsIgnoringCase(s.substr(s.size() - suffix.size()), suffix);
}

std::string trim(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    // Text made up wholly of `chars`, or empty, ends here; past this point find_last_not_of is
    // sure to find a byte.
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty())
        return s;
    // The search resumes after the inserted text, so replacing "a" by "aa" ends instead of
    // matching its own output.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: "%4" at the end falls through and is copied as it
        // stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int high = hexValue(s[i + 1]), low = hexValue(s[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Together with the loop's own step this passes all three bytes. Decoded bytes are
                // not examined again, so "%2541" gives "%41", and "%2B" stays a plus even with
                // plusIsSpace.
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
    }
    return out;
}

std::string percentEncode(std::string_view s) {
    return percentEncodeExcept(s, {});
}

std::string percentEncodeExcept(std::string_view s, std::string_view alsoKept) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Read as unsigned so that the shift below gives an index from 0 to 15 for bytes above 0x7F as
    // well.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' ||
            alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // A "%" in the input becomes "%25" unless alsoKept holds it, so text that is already
            // encoded gets encoded a second time.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::optional<long long> parseInteger(std::string_view s) {
    // from_chars takes a "-" but not a "+": one sign, either, then a digit.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-')
            return std::nullopt;
    }
    if (s.empty() || s.front() == '+')
        return std::nullopt;
    long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first byte it cannot use, so the end must be checked too: "12abc"
    // parses 12 but leaves "abc". A value too large for long long sets ec.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

std::string escapeHtml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each input byte is handled once, so the "&" of an entity written here is not escaped again,
    // while an entity already in the input is: "&lt;" becomes "&amp;lt;".
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i forward by at least one byte even on malformed input, which ends the
        // loop, and reports such input as a negative c.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::optional<std::string> convertToUtf8(std::string_view s, const char* charset) {
    // Empty text succeeds without the charset name being looked at.
    if (s.empty())
        return std::string();
    const int32_t length = static_cast<int32_t>(s.size());
    // A UTF-8 byte sequence is never more than three times the bytes it came from (one byte
    // of a single-byte encoding, or two of UTF-16, give at most three).
    std::string out(static_cast<size_t>(length) * 3 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = ucnv_convert("UTF-8", charset, out.data(), static_cast<int32_t>(out.size()),
                                   s.data(), length, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // The buffer was sized for the worst case, so it is cut to the bytes ICU wrote.
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string validUtf8(std::string_view s, const char* fallback) {
    if (isValidUtf8(s))
        return std::string(s);
    // The converted text is tested again before it is returned; a failed conversion falls through
    // to the repair below.
    if (auto converted = convertToUtf8(s, fallback); converted && isValidUtf8(*converted))
        return *converted;
    // An unknown encoding: keep what is valid, mark the rest.
    std::string kept;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        // After this call, start to i spans one character or one malformed stretch, which becomes
        // a single U+FFFD.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            kept += "\xEF\xBF\xBD";
        else
            kept.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return kept;
}

} // namespace platform::text
