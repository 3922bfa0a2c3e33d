// The music table's row texts and the station, PLS and M3U bodies, as tables of cases.
#include <gtest/gtest.h>

#include "library/MusicLists.h"

namespace kestrel {
namespace {

// The four strings place the music table at a level: all empty is the menu, searchType alone a
// list, then artist and album narrow it. Initialisers are positional, so a field added or moved
// here shifts the values of each case.
struct FaceCase {
    const char* name;
    std::string searchType, artist, album, nowPlaying;
    // Rows mix plain strings, such as Back or an artist's name, with track entries. Row 0 is Back
    // at the levels below the menu, so those cases use row 1 to test anything else.
    std::vector<Mp3Entry> rows;
    int row;
    Mp3RowFace face;
};

// The number argument is a track number here, but the station cases below pass their bit rate in
// that same position of makeEntry.
Mp3Entry track(const std::string& file, const std::string& artist, const std::string& album,
               const std::string& number, const std::string& title) {
    return makeEntry(file, artist, album, number, title);
}

// The text of Back is the deepest level that is set: album, else artist, else Menu. A track gets
// the scrollplay picture when nowPlaying equals its file name, as with /a.mp3, and no picture
// otherwise.
TEST(MusicRows, EachLevelShowsItsRowsAsItsRulesSay) {
    // "Northwind Blue Harbour - 1 Lighthouse" is 37 characters, so the All Tracks row shortens it,
    // while "Abba Gold - 2 SOS" has 17 and stays whole. Inside an album the row leaves artist and
    // album out, so nothing is cut there.
    const Mp3Entry lighthouse = track("/a.mp3", "Northwind", "Blue Harbour", "1", "Lighthouse");
    const Mp3Entry shortOne = track("/s.mp3", "Abba", "Gold", "2", "SOS");
    // In the long station case the whole text, rate included, is 45 characters: the first 20 and
    // the last 20 remain around " ... ", and the font drops from 14 to 12. "Station One - 128bit"
    // has 20 characters and keeps both its text and size.
    const std::vector<FaceCase> cases = {
        {"menu rows are large with pictures",
         "",
         "",
         "",
         "",
         {std::string("Artists")},
         0,
         {"Artists", 22, "people_.png"}},
        {"menu radio",
         "",
         "",
         "",
         "",
         {std::string("Radio")},
         0,
         {"Radio", 22, "audio_microphone.png"}},
        {"menu now playing",
         "",
         "",
         "",
         "",
         {std::string("Now Playing")},
         0,
         {"Now Playing", 22, "scrollplay.jpg"}},
        {"all tracks",
         "",
         "",
         "",
         "",
         {std::string("All Tracks")},
         0,
         {"All Tracks", 22, "globe.png"}},
        {"back to the menu",
         "Artists",
         "",
         "",
         "",
         {std::string("Back")},
         0,
         {"Menu", 14, "thin_arrow_left.png"}},
        {"back to the artist",
         "Artists",
         "Northwind",
         "",
         "",
         {std::string("Back")},
         0,
         {"Northwind", 14, "thin_arrow_left.png"}},
        {"back to the album",
         "Artists",
         "Northwind",
         "Blue Harbour",
         "",
         {std::string("Back")},
         0,
         {"Blue Harbour", 14, "thin_arrow_left.png"}},
        {"an artist's name as it is",
         "Artists",
         "",
         "",
         "",
         {std::string("Back"), std::string("Northwind")},
         1,
         {"Northwind", 14, ""}},
        {"an album's track: number - title",
         "Artists",
         "Northwind",
         "Blue Harbour",
         "",
         {std::string("Back"), lighthouse},
         1,
         {"1 - Lighthouse", 14, ""}},
        {"what plays is marked",
         "Artists",
         "Northwind",
         "Blue Harbour",
         "/a.mp3",
         {std::string("Back"), lighthouse},
         1,
         {"1 - Lighthouse", 14, "scrollplay.jpg"}},
        {"37 characters lose the ends of artist and album",
         "All Tracks",
         "",
         "",
         "",
         {std::string("Back"), lighthouse},
         1,
         {"Northwi Blue Ha - 1 Lighthouse", 14, ""}},
        {"short texts stay whole",
         "Now Playing",
         "",
         "",
         "",
         {std::string("Back"), shortOne},
         1,
         {"Abba Gold - 2 SOS", 14, ""}},
        {"a station: title - rate bit",
         "Radio",
         "",
         "",
         "",
         {std::string("Back"), makeEntry("http://x/s", "", "", "128", "Station One")},
         1,
         {"Station One - 128bit", 14, ""}},
        {"over 30 characters keep both ends at 12 points",
         "Radio",
         "",
         "",
         "",
         {std::string("Back"),
          makeEntry("http://x/s", "", "", "320", "The Longest Station Name On The Dial")},
         1,
         {"The Longest Station  ... On The Dial - 320bit", 12, ""}},
    };
    for (const auto& k : cases) {
        // A fresh state for each case keeps a level or playing track from leaking into the next
        // one.
        MusicState m;
        m.searchType = k.searchType;
        m.artist = k.artist;
        m.album = k.album;
        m.nowPlaying = k.nowPlaying;
        m.mp3Array = k.rows;
        Mp3RowFace got = mp3RowFace(m, k.row);
        EXPECT_EQ(got.text, k.face.text) << k.name;
        EXPECT_EQ(got.fontSize, k.face.fontSize) << k.name;
        EXPECT_EQ(got.image, k.face.image) << k.name;
    }
}

TEST(MusicRows, LongTrackTextsCutArtistAndAlbumByTheirLengths) {
    struct Case {
        std::string artist, album, expected;
    };
    // The title alone is 30 characters, so even ABC with XY makes a text of 42 and is cut. In the
    // last case the seventh character of the artist is the space after "Mötley", hence two spaces
    // before "Dr."; counted in UTF-8 bytes, ö takes two and that space would be lost.
    const std::vector<Case> cases = {
        // Artist of 8 or more: 7 characters; album of 7 or more: 7.
        {"Northwind", "Blue Harbour", "Northwi Blue Ha - 12 Quite A Long Title For Testing"},
        // A short artist (n = 3): 2 characters; an album shorter than n loses its last one.
        {"ABC", "XY", "AB X - 12 Quite A Long Title For Testing"},
        // An album under 7 characters but not below n stays whole.
        {"ABC", "Album", "AB Album - 12 Quite A Long Title For Testing"},
        // Characters, not bytes: an accented name is cut between letters.
        {"Mötley Crüe", "Dr. Feelgood", "Mötley  Dr. Fee - 12 Quite A Long Title For Testing"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(trackListText(k.artist, k.album, "12", "Quite A Long Title For Testing"),
                  k.expected)
            << k.artist;
    // Lengths of artist and album matter only once the whole text is too long; at 13 characters
    // these stay whole.
    EXPECT_EQ(trackListText("A", "B", "1", "Short"), "A B - 1 Short");
}

TEST(StationList, LinesWithThreeFieldsBecomeStations) {
    // The two-field line and the empty one are skipped without ending the parse, so the station
    // after them is still read.
    auto list = stationsFromText("Station One,128,http://radio.example/one.pls\n"
                                 "too,few\n"
                                 "\n"
                                 "Two, 64 ,http://radio.example/two.m3u\r\n");
    // Back plus two stations; the check must stop the test on failure because the lines below
    // index up to 2.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(rowString(list[0]), "Back");
    EXPECT_EQ(entryValue(list[1], "title"), "Station One");
    // The bit rate is stored under "track", which is where a Radio row finds its "128bit".
    EXPECT_EQ(entryValue(list[1], "track"), "128");
    EXPECT_EQ(entryValue(list[1], "filename"), "http://radio.example/one.pls");
    EXPECT_EQ(entryValue(list[1], "artist"), "");
    // Spaces around a field are trimmed.
    EXPECT_EQ(entryValue(list[2], "track"), "64");
    // The carriage return before the newline must not end up in the address.
    EXPECT_EQ(entryValue(list[2], "filename"), "http://radio.example/two.m3u");
    // Empty text still gives the Back row.
    EXPECT_EQ(stationsFromText("").size(), 1u);
}

TEST(Playlists, PlsAndM3uBodiesGiveTheirStreamAddresses) {
    struct Case {
        const char* name;
        bool m3u;
        std::string body;
        std::vector<std::string> files;
    };
    // A PLS address runs from the first = to the line's end, so "x?b=1" survives whole, and its
    // other keys add no entry. A byte-order mark left in place would become part of the first M3U
    // address.
    const std::vector<Case> cases = {
        {"pls of four lines",
         false,
         "[playlist]\nFile1=http://s.example/live\nTitle1=x\nNumberOfEntries=1\n",
         {"http://s.example/live"}},
        {"pls with CRLF, two entries and an = in the address",
         false,
         "[playlist]\r\nFile1=http://a.example/x?b=1\r\nFile2=http://b.example/\r\nVersion=2",
         {"http://a.example/x?b=1", "http://b.example/"}},
        {"pls: lower-case file lines are no entries", false, "file1=http://a.example/\n", {}},
        {"m3u comments and empty lines are no streams",
         true,
         "#EXTM3U\n#EXTINF:-1,Live\nhttp://s.example/live\n\n",
         {"http://s.example/live"}},
        {"m3u with a byte-order mark and CRLF",
         true,
         "\xEF\xBB\xBFhttp://a.example/1\r\nhttp://a.example/2\r\n",
         {"http://a.example/1", "http://a.example/2"}},
        {"empty body", true, "", {}},
    };
    for (const auto& k : cases) {
        auto queue = k.m3u ? queueFromM3u(k.body) : queueFromPls(k.body);
        // Stops before queue[0] is read from an empty queue.
        ASSERT_GE(queue.size(), 1u) << k.name;
        EXPECT_EQ(rowString(queue[0]), "Back") << k.name;
        std::vector<std::string> files;
        // Starts at 1 to pass over the Back row.
        for (size_t i = 1; i < queue.size(); ++i) {
            files.push_back(entryValue(queue[i], "filename"));
            // Titles stay empty even where the body has one, as Title1=x in the first case.
            EXPECT_EQ(entryValue(queue[i], "title"), "") << k.name;
        }
        // Comparing whole vectors checks the order and number of the addresses too.
        EXPECT_EQ(files, k.files) << k.name;
    }
}

} // namespace
} // namespace kestrel
