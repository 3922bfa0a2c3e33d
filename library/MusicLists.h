// The music table's row faces and the station and playlist bodies read into queue entries:
// pure functions over the music state, so each rule is tested by itself.
#pragma once

#include <string>
#include <vector>

#include "library/MusicState.h"

namespace kestrel {

// How one row of the music table looks.
struct Mp3RowFace {
    std::string text;
    double fontSize = 14;
    std::string image;
    bool operator==(const Mp3RowFace&) const = default;
};

// The row at that index of `music.mp3Array`, at the level the state shows.
Mp3RowFace mp3RowFace(const MusicState& music, int row);

// The "All Tracks" and "Now Playing" text, "%@ %@ - %@ %@", shortened to fit when it is
// longer than 35 characters (artist and album cut).
std::string trackListText(const std::string& artist, const std::string& album,
                          const std::string& track, const std::string& title);

// A track, station or playlist entry.
Mp3Entry makeEntry(const std::string& filename, const std::string& artist = {},
                   const std::string& album = {}, const std::string& track = {},
                   const std::string& title = {});
// The entry's value for the key; empty for a plain row.
std::string entryValue(const Mp3Entry& entry, const std::string& key);
// A plain row's text; empty for an entry.
std::string rowString(const Mp3Entry& entry);

// The station list "title,bit rate,address" a line: "Back", then one entry per line with at
// least three fields ("title", "track" := bit rate, "filename" := address).
std::vector<Mp3Entry> stationsFromText(const std::string& body);
// A PLS body: "Back", then an entry for every "File…=" line, its address after the "=".
std::vector<Mp3Entry> queueFromPls(const std::string& body);
// An M3U body: "Back", then an entry for every line that is an address: comment lines
// ("#EXTM3U", "#EXTINF:…") and empty lines are no streams and are skipped.
std::vector<Mp3Entry> queueFromM3u(const std::string& body);

} // namespace kestrel
