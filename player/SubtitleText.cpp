/*
 * Finds the subtitle file beside a video and brings its text into one encoding and one layout.
 * `load` reads the raw bytes, `toUtf8` settles the encoding, and only then does `webVttToSubRip`
 * rewrite the text if the file name calls for it. That order matters, because the rewriting
 * searches for single-byte line ends and markers, which UTF-16 bytes would not match. The
 * functions share no state, and ICU and uchardet handles are closed by their smart pointers on
 * every way out.
 */
#include "player/SubtitleText.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <type_traits>

#include <uchardet.h>
#include <unicode/ucnv.h>

#include "platform/Log.h"
#include "platform/Text.h"

namespace kestrel::subtitles {

namespace {

using platform::klog;

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterClose>;

bool startsWithBytes(std::string_view s, std::string_view prefix) {
    // `substr` stops at the end of the text, so input shorter than the prefix simply does not
    // match.
    return s.substr(0, prefix.size()) == prefix;
}

// True when every byte sequence is well-formed UTF-8.
bool isUtf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr utf8(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status))
        return false;
    // By default ICU replaces malformed bytes and reports success; stopping at them is what makes
    // this a test.
    ucnv_setToUCallBack(utf8.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // UTF-8 never yields more UTF-16 units than it has bytes, so a failure cannot come from a full
    // buffer. The extra unit holds the terminator.
    std::vector<UChar> out(bytes.size() + 1);
    ucnv_toUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                  static_cast<int32_t>(bytes.size()), &status);
    return U_SUCCESS(status);
}

// The bytes in the named encoding as UTF-8; characters it lacks become substitutes.
std::string convert(std::string_view bytes, const char* from) {
    UErrorCode status = U_ZERO_ERROR;
    // Each byte becomes at most three bytes of UTF-8 (one UTF-16 unit, one character).
    std::string out(bytes.size() * 3 + 1, '\0');
    int32_t n = ucnv_convert("UTF-8", from, out.data(), static_cast<int32_t>(out.size()),
                             bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) {
        klog("subtitles: cannot convert from %s: %s", from, u_errorName(status));
        return {};
    }
    // Cuts off the spare room, so no zero bytes trail the text.
    out.resize(static_cast<size_t>(n));
    return out;
}

// "MM:SS.mmm" (WebVTT leaves out zero hours) as "00:MM:SS.mmm".
std::string withHours(std::string stamp) {
    stamp = platform::text::trim(stamp, " \t");
    size_t colons = 0;
    for (char c : stamp)
        colons += c == ':';
    // "00:01.000" has one colon and gets the prefix; "01:00:01.000" has two and stays as it is.
    return colons == 1 ? "00:" + stamp : stamp;
}

// "00:01.000 --> 00:04.000 align:start" as "00:00:01.000 --> 00:00:04.000".
std::string subRipTiming(const std::string& line) {
    // The line must contain the arrow, which `webVttToSubRip` checks before calling.
    size_t arrow = line.find("-->");
    std::string end = platform::text::trim(line.substr(arrow + 3), " \t");
    // The trim has to come first: with the blank after the arrow still there, the cut would leave
    // an empty end time.
    end = end.substr(0, end.find_first_of(" \t"));
    return withHours(line.substr(0, arrow)) + " --> " + withHours(end);
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // Text ending in a line feed yields a last empty line: "a\n" gives "a" and "". Empty text
    // gives one empty line.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        std::string line(text.substr(at, end == std::string_view::npos ? end : end - at));
        // Without this, a blank CR LF line would not be empty and would not end a cue.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return lines;
}

struct DetectorClose {
    void operator()(uchardet_t d) const { uchardet_delete(d); }
};
using DetectorPtr = std::unique_ptr<std::remove_pointer_t<uchardet_t>, DetectorClose>;

// The encoding uchardet sees in text that is not UTF-8, as ICU names it; Windows-1252 when
// it sees none or one ICU does not convert. Latin-1 is read as Windows-1252, its superset
// in the printable range (quotes and the euro sign are where Latin-1 has controls).
std::string guessEncoding(std::string_view bytes) {
    DetectorPtr detector(uchardet_new());
    std::string guess;
    if (detector && uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) == 0) {
        // Tells uchardet that the input is complete, so that it settles on a result before being
        // asked for the name.
        uchardet_data_end(detector.get());
        if (const char* name = uchardet_get_charset(detector.get()))
            guess = name;
    }
    const std::string lowered = platform::text::lower(guess);
    // `toUtf8` asks for a guess only after the UTF-8 test has failed, so a guess of UTF-8, or of
    // ASCII, its subset, is not followed.
    if (guess.empty() || lowered == "ascii" || lowered == "iso-8859-1" || lowered == "utf-8")
        return "windows-1252";
    UErrorCode status = U_ZERO_ERROR;
    // Opened only to learn whether ICU knows the name; `convert` opens its own converter.
    ConverterPtr probe(ucnv_open(guess.c_str(), &status));
    if (U_FAILURE(status)) {
        klog("subtitles: no converter for the guessed encoding %s", guess);
        return "windows-1252";
    }
    return guess;
}

} // namespace

std::string toUtf8(std::string_view bytes) {
    // Byte-order marks are looked at before the UTF-8 test, since a marked UTF-8 text would pass
    // it and keep its mark.
    if (startsWithBytes(bytes, "\xEF\xBB\xBF"))
        return std::string(bytes.substr(3));
    if (startsWithBytes(bytes, "\xFF\xFE"))
        return convert(bytes.substr(2), "UTF-16LE");
    if (startsWithBytes(bytes, "\xFE\xFF"))
        return convert(bytes.substr(2), "UTF-16BE");
    if (isUtf8(bytes))
        return std::string(bytes);
    return convert(bytes, guessEncoding(bytes).c_str());
}

std::string webVttToSubRip(std::string_view vtt) {
    std::string out;
    int number = 0;
    bool inCue = false, skipping = false;
    // A blank line ends whatever block is open. "WEBVTT", "", "intro", "00:01.000 --> 00:04.000",
    // "Hi", "" skips the header, ignores the identifier and gives "1", "00:00:01.000 -->
    // 00:00:04.000", "Hi" and a blank line.
    for (const std::string& line : linesOf(vtt)) {
        if (line.empty()) {
            if (inCue)
                out += "\n";
            inCue = skipping = false;
            continue;
        }
        // Stands before the arrow test, so an arrow inside a NOTE block starts no cue.
        if (skipping)
            continue;
        // Within a cue, a line with an arrow counts as text.
        if (!inCue && line.find("-->") != std::string::npos) {
            out += std::to_string(++number) + "\n" + subRipTiming(line) + "\n";
            inCue = true;
        } else if (inCue) {
            out += line + "\n";
        } else if (line.starts_with("WEBVTT") || line.starts_with("NOTE") ||
                   line.starts_with("STYLE") || line.starts_with("REGION")) {
            skipping = true; // a block that shows nothing
        }
        // Otherwise a cue's identifier: the timing line follows.
    }
    // Closes a last cue that no blank line or final line feed has ended.
    if (inCue)
        out += "\n";
    return out;
}

std::string sidecarFor(const std::string& videoPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* ext : {".srt", ".vtt"}) {
        // Replaces only the last extension: "a.b.mkv" becomes "a.b.srt".
        std::string path = fs::path(videoPath).replace_extension(ext).string();
        // With `ec` passed, a path that cannot be examined counts as absent instead of throwing.
        if (fs::is_regular_file(path, ec))
            return path;
    }
    return {};
}

std::string load(const std::string& path) {
    // Binary mode keeps the bytes unaltered for the encoding checks.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string text = toUtf8(bytes);
    // The name alone decides the layout; other files keep their text and line ends as they are.
    if (platform::text::endsWithIgnoringCase(path, ".vtt"))
        return webVttToSubRip(text);
    return text;
}

} // namespace kestrel::subtitles
