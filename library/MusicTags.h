// What the music table takes from a file's tags beyond FFmpeg's reading: FFmpeg keeps only
// the first of an ID3v2.4 text frame's values, where a file may name several artists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The values of the text frame `frameId` ("TPE1") in the ID3v2 tag at the start of `bytes`,
// each converted to UTF-8; nullopt when there is no such tag or frame, or the tag is one
// this reader leaves to FFmpeg (unsynchronised, compressed or encrypted frames).
std::optional<std::vector<std::string>> id3v2TextValues(std::string_view bytes,
                                                        std::string_view frameId);

// The ID3v2 tag at the start of the file (nothing when it has none), read whole.
std::string readId3v2Tag(const std::string& path);

// Several values shown as one text, as tag editors show them ("A / B").
std::string joinTagValues(const std::vector<std::string>& values);

} // namespace kestrel
