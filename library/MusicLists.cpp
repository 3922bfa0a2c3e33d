/*
 * Decides what a music table row shows and turns station and playlist bodies into lists of
 * entries. The three body readers split their text into lines, drop those that don't fit the
 * format and build the rest with makeEntry. mp3RowFace reads entries back through entryValue and
 * picks text, picture and font size from the level the music state is at. Nothing is kept between
 * calls: the state comes in const and each result is a new value.
 */
#include "library/MusicLists.h"

#include <sstream>

#include "platform/Log.h"
#include "platform/Text.h"

namespace kestrel {

using platform::klog;

namespace {

// Lengths and cuts count characters, not bytes: a name in another script is cut between
// characters.
size_t characters(const std::string& s) {
    // In UTF-8 each byte after a character's first has the form 10xxxxxx; skipping those counts
    // "é", two bytes, as one.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// The byte offset of character `index` (the size when past the end).
size_t byteAt(const std::string& s, size_t index) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Tested before n grows, so the result is the offset of a lead byte: in "aéb"
            // character 2 starts at byte 3.
            if (n == index)
                return i;
            ++n;
        }
    }
    return s.size();
}

std::string firstChars(const std::string& s, size_t count) {
    return s.substr(0, byteAt(s, count));
}

std::string lastChars(const std::string& s, size_t count) {
    size_t len = characters(s);
    // The first test also keeps len - count from wrapping below zero, as both are unsigned.
    return count >= len ? s : s.substr(byteAt(s, len - count));
}

std::string trimmed(const std::string& s) {
    return platform::text::trim(s);
}

// Each separator character ends a line by itself, so with "\r\n" the body "a\r\nb" gives "a", ""
// and "b"; callers must skip the empty one.
std::vector<std::string> splitLines(const std::string& body, const std::string& separators) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : body) {
        if (separators.find(c) != std::string::npos) {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The last line needs no terminator, and an empty body still gives one empty line.
    lines.push_back(line);
    return lines;
}

bool isEntry(const Mp3Entry& e) {
    return std::holds_alternative<std::map<std::string, std::string>>(e);
}

} // namespace

Mp3Entry makeEntry(const std::string& filename, const std::string& artist, const std::string& album,
                   const std::string& track, const std::string& title) {
    // All five keys are set in every entry made here, with an empty value for what the caller left
    // out.
    return std::map<std::string, std::string>{{"filename", filename},
                                              {"artist", artist},
                                              {"album", album},
                                              {"track", track},
                                              {"title", title}};
}

std::string entryValue(const Mp3Entry& entry, const std::string& key) {
    if (auto* m = std::get_if<std::map<std::string, std::string>>(&entry)) {
        // A missing key reads as empty, just as a plain row does.
        auto it = m->find(key);
        return it == m->end() ? std::string() : it->second;
    }
    return {};
}

std::string rowString(const Mp3Entry& entry) {
    if (auto* s = std::get_if<std::string>(&entry))
        return *s;
    return {};
}

std::string trackListText(const std::string& artist, const std::string& album,
                          const std::string& track, const std::string& title) {
    // Track and title are never shortened, so the result can still be over 35 characters;
    // mp3RowFace then cuts its middle.
    auto join = [&](const std::string& a, const std::string& b) {
        return a + " " + b + " - " + track + " " + title;
    };
    std::string text = join(artist, album);
    if (characters(text) <= 35)
        return text;
    klog("subsctring 1");
    // A 13-character artist gives n = 8 and keeps 7 characters; a 12-character album beside it
    // keeps 7 as well.
    size_t n = std::min<size_t>(characters(artist), 8);
    std::string shortArtist = firstChars(artist, n > 0 ? n - 1 : 0);
    size_t albumLength = characters(album);
    std::string shortAlbum = album;
    if (albumLength < n)
        shortAlbum = firstChars(album, albumLength > 0 ? albumLength - 1 : 0);
    else if (albumLength >= 7)
        shortAlbum = firstChars(album, 7);
    klog("subsctring 1f");
    return join(shortArtist, shortAlbum);
}

// The steps run in order and later ones overwrite earlier ones: the "Back" arrow replaces the
// playing mark, and the cut at the end sets its small font over the menu's large one. An entry
// with an empty filename is not marked while nothing plays.
Mp3RowFace mp3RowFace(const MusicState& music, int row) {
    Mp3RowFace face;
    // A row outside the list gets the default face: no text, no picture, size 14.
    if (row < 0 || static_cast<size_t>(row) >= music.mp3Array.size())
        return face;
    const Mp3Entry& entry = music.mp3Array[static_cast<size_t>(row)];
    const std::string& section = music.searchType;
    // 1. The row's own string, or the entry's fields as the section shows them.
    if (section.empty() || row == 0 || (section == kArtists && music.album.empty()) ||
        !isEntry(entry)) {
        // rowString gives nothing for a track entry, so one at row 0 would show blank.
        face.text = rowString(entry);
    } else if (section == kArtists) {
        face.text = entryValue(entry, "track") + " - " + entryValue(entry, "title");
    } else if (section == kAllTracks || section == kNowPlaying) {
        // 2. Long texts lose the ends of the artist and album.
        face.text = trackListText(entryValue(entry, "artist"), entryValue(entry, "album"),
                                  entryValue(entry, "track"), entryValue(entry, "title"));
    } else if (section == kRadio) {
        // A station keeps its bit rate under "track", so "128" there ends the text with "128bit".
        face.text = entryValue(entry, "title") + " - " + entryValue(entry, "track") + "bit";
    }
    // 3. What plays is marked.
    if (isEntry(entry) && entryValue(entry, "filename") == music.nowPlaying &&
        !music.nowPlaying.empty())
        face.image = "scrollplay.jpg";
    // 4. "Back" names where it leads.
    if (face.text == kBack) {
        face.image = "thin_arrow_left.png";
        face.text = music.artist.empty()  ? "Menu"
                    : music.album.empty() ? music.artist
                                          : music.album;
    }
    // 5. The menu's rows are larger, with pictures.
    if (section.empty()) {
        face.fontSize = 22;
        if (face.text == kArtists)
            face.image = "people_.png";
        else if (face.text == kAllTracks)
            face.image = "globe.png";
        else if (face.text == kNowPlaying)
            face.image = "scrollplay.jpg";
        else if (face.text == kRadio)
            face.image = "audio_microphone.png";
    }
    // 6. What is still too long keeps its two ends.
    if (characters(face.text) > 30) {
        klog("subsctring 2");
        // A text of 50 characters becomes 45: 20 from the start, 5 for the dots and their spaces,
        // 20 from the end.
        face.text = firstChars(face.text, 20) + " ... " + lastChars(face.text, 20);
        face.fontSize = 12;
        klog("subsctring 2f");
    }
    return face;
}

std::vector<Mp3Entry> stationsFromText(const std::string& body) {
    // "Back" holds index 0, so the first station is at 1, and an empty body still gives this one
    // row.
    std::vector<Mp3Entry> list{std::string(kBack)};
    for (const auto& line : splitLines(body, "\n")) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ',');)
            fields.push_back(trimmed(field));
        // An empty field between commas counts, so "Jazz,,address" is kept with no bit rate.
        // Nothing is read after a final comma, so "Jazz,128," has two fields and is skipped.
        if (fields.size() < 3)
            continue;
        // The order turns round here: the third field is the address and goes first, as the
        // filename. Fields after the third are ignored.
        list.push_back(makeEntry(fields[2], "", "", fields[1], fields[0]));
    }
    return list;
}

std::vector<Mp3Entry> queueFromPls(const std::string& body) {
    std::vector<Mp3Entry> list{std::string(kBack)};
    for (const auto& line : splitLines(body, "\r\n")) {
        // The first "=" ends the key, so one inside the address stays part of it.
        auto eq = line.find('=');
        // The number after "File" is not read: entries keep the order of the body's lines.
        if (!line.starts_with("File") || eq == std::string::npos)
            continue;
        list.push_back(makeEntry(trimmed(line.substr(eq + 1))));
    }
    return list;
}

std::vector<Mp3Entry> queueFromM3u(const std::string& body) {
    std::vector<Mp3Entry> list{std::string(kBack)};
    for (const auto& raw : splitLines(body, "\r\n")) {
        // Trimming comes before the tests, and the byte-order mark must go before the "#" test, or
        // a marked "#EXTM3U" line would become an entry.
        std::string line = trimmed(raw);
        // A byte-order mark may open the file.
        if (line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        if (line.empty() || line.starts_with("#"))
            continue;
        list.push_back(makeEntry(line));
    }
    return list;
}

} // namespace kestrel
