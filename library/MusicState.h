// What the music and radio lists own. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

struct MusicState {
    std::vector<std::string> mp3Array;
    // The radio stations, the grid's entries in the radio edition.
    std::vector<std::string> radioArray;
    std::string artist, album, nowPlaying;
};

} // namespace kestrel
