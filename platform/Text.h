// Small text helpers shared by every subsystem. They work on bytes: letters are ASCII,
// anything else passes through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// ASCII letters lowered; other bytes unchanged.
std::string lower(std::string s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// True when `s` ends with `suffix`, ASCII case ignored (".MP4" ends with ".mp4").
bool endsWithIgnoringCase(std::string_view s, std::string_view suffix);

// Order for names people read: ASCII case ignored, and runs of digits compared as numbers
// ("Episode 9" before "Episode 10"; "a01" before "a1" only as a tie-break by length).
bool naturalLess(std::string_view a, std::string_view b);

// `s` without the leading and trailing bytes found in `chars`.
std::string trim(std::string_view s, std::string_view chars = " \t\r\n");

// Every occurrence of `from` replaced by `to`, scanning left to right; the replacement is
// never scanned again. An empty `from` leaves the text as it is.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// "%XY" with two hexadecimal digits becomes that byte; a "%" without two digits after it
// stays as it is. With `plusIsSpace` (form bodies and query strings), "+" becomes " ".
// The result may hold any byte, "/" and NUL included: callers that build paths from it
// must check the result, not the input.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

// Every byte outside RFC 3986's unreserved set (letters, digits, "-", ".", "_", "~") as
// "%XY" with upper-case digits: safe as a query value or a single path segment.
std::string percentEncode(std::string_view s);
// The same, keeping the bytes of `alsoKept` as they are too ("/" for a path, the reserved
// delimiters for a whole address).
std::string percentEncodeExcept(std::string_view s, std::string_view alsoKept);

// Each byte as two lower-case hexadecimal digits.
std::string toHex(std::string_view bytes);

// The whole text as a decimal integer: an optional "-" or "+", then digits and nothing else.
// Nullopt for an empty text, anything before or after the digits ("12abc", " 12", "1e3") and
// a value out of range.
std::optional<long long> parseInteger(std::string_view s);

// The five characters that matter in HTML text and quoted attribute values as entities.
std::string escapeHtml(std::string_view s);

// `s` read in the encoding `charset` (an ICU converter name: "ISO-8859-1", "UTF-16" with its
// byte-order mark, "UTF-16BE") as UTF-8; a sequence the encoding lacks becomes U+FFFD.
// nullopt when the encoding is unknown.
std::optional<std::string> convertToUtf8(std::string_view s, const char* charset);

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);
// `s` itself when it is well-formed UTF-8; otherwise its bytes read in the `fallback`
// encoding (an ICU converter name) and converted, so what comes out is always UTF-8 (a byte
// the encoding lacks becomes U+FFFD).
std::string validUtf8(std::string_view s, const char* fallback = "ISO-8859-1");

} // namespace platform::text
