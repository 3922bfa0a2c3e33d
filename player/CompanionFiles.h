// The files that travel with a video: the sound track the optimiser writes beside an MP4 and
// the subtitle files named after it. Only the video's own last name component decides; the
// folders above it never do, so a folder named "Show.mp4" changes nothing.
#pragma once

#include <string>
#include <vector>

namespace kestrel::companions {

enum class Kind { Sound, SubRip, WebVtt };

struct File {
    Kind kind;
    std::string path;
};

// The sound file of a video whose name ends in ".mp4": that final ".mp4" replaced by ".aud"
// (Show/ep.mp4 → Show/ep.aud). Empty for every other name (x.mp4.mkv has none).
std::string soundOf(const std::string& video);

// The companions a video can have, one per kind, whether or not they exist; a kind whose
// name would be the video's own is left out.
std::vector<File> of(const std::string& video);

} // namespace kestrel::companions
