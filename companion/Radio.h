// "radio/stations.txt" and the radio service's "backend/nowjson.php".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/Config.h"

namespace companion {

// One station a line: "title,bitrate,address". Commas and line breaks inside a title become
// blanks, so every line splits into exactly three fields.
std::string stationsText(const std::vector<Station>& stations);

struct NowPlaying {
    std::string streamTitle; // the ICY "StreamTitle", empty when none came
    std::string name;        // the stream's "icy-name", empty when none
    std::string error;       // why nothing came, empty when the stream answered
};

// Connects to the stream with "Icy-MetaData: 1", skips "icy-metaint" bytes of audio and
// reads the first metadata block. Bounded by `timeoutMs`; the stream address comes from the
// operator's station list, never from a request.
NowPlaying readNowPlaying(const std::string& streamAddress, long timeoutMs);

// "StreamTitle='Artist - Song';StreamUrl='';" → "Artist - Song".
std::string streamTitleOf(const std::string& metadata);

// {"station", "stream", "title", "artist", "song", "name"}; "artist" and "song" split from
// "Artist - Song" when the title has that form.
nlohmann::ordered_json nowPlayingJson(const Station& station, const NowPlaying& now);

} // namespace companion
