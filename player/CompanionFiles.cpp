/*
 * Derives companion paths from the video's path text alone, without looking at the disk. The sound
 * rule is case-sensitive, so "ep.MP4" gets no sound file.
 */
#include "player/CompanionFiles.h"

#include <filesystem>

namespace kestrel::companions {

namespace fs = std::filesystem;

std::string soundOf(const std::string& video) {
    static const std::string mp4 = ".mp4";
    const std::string name = fs::path(video).filename().string();
    // ".mp4" alone is a hidden file's name, not a video with a name.
    if (name.size() <= mp4.size() || !name.ends_with(mp4))
        return {};
    return video.substr(0, video.size() - mp4.size()) + ".aud";
}

std::vector<File> of(const std::string& video) {
    std::vector<File> out;
    if (std::string sound = soundOf(video); !sound.empty())
        out.push_back({Kind::Sound, sound});
    for (auto [kind, ext] : {std::pair{Kind::SubRip, ".srt"}, std::pair{Kind::WebVtt, ".vtt"}}) {
        // Only the last extension is replaced: x.mp4.mkv gives x.mp4.srt, and a name without an
        // extension gains one.
        std::string subtitles = fs::path(video).replace_extension(ext).string();
        if (subtitles != video)
            out.push_back({kind, subtitles});
    }
    return out;
}

} // namespace kestrel::companions
