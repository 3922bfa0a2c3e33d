// Subtitle files as the subtitle display reads them: UTF-8 text in the SubRip layout,
// whatever encoding and layout (SubRip or WebVTT) the file beside the video has.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::subtitles {

// The text as UTF-8: a byte-order mark is dropped (UTF-8) or followed (UTF-16); text that
// is not valid UTF-8 is converted from the encoding uchardet guesses (Windows-1251, KOI8-R,
// …), and from Windows-1252, the usual encoding of older Western files, when it has no
// better guess.
std::string toUtf8(std::string_view bytes);

// WebVTT cues in the SubRip layout: numbered, "HH:MM:SS.mmm --> HH:MM:SS.mmm" timings
// (cue settings dropped), the text lines, a blank line. The header and the NOTE, STYLE and
// REGION blocks are left out. Line ends may be CR LF or LF.
std::string webVttToSubRip(std::string_view vtt);

// The subtitle file beside a video: its ".srt", else its ".vtt"; empty when neither exists.
std::string sidecarFor(const std::string& videoPath);

// The file's text, ready for the display: UTF-8, SubRip layout. Empty when unreadable.
std::string load(const std::string& path);

} // namespace kestrel::subtitles
