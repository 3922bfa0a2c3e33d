/*
 * Turns a release-style file name into a title, year, season and episode, and builds the JSON
 * answer around them. guessFromName() cuts the name into words, looks for the first word that ends
 * the title, then searches backwards from there for a year. describe() lays the guess out as JSON
 * with the descriptive fields blank, and completeFromSource() may then overwrite some of them from
 * a cached file or a fetched answer, both read through mergeSourceAnswer(). candidates() reuses
 * the same word splitting to offer looser readings of the name.
 */
#include "companion/Metadata.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "companion/Html.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace companion {

namespace {

using platform::text::lower;

// An empty string is not a number here, so callers may go on to convert or store the text without
// a separate check.
bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "05" becomes "5", and a string of zeros becomes "0" rather than an empty string, which would
// read as "no season".
std::string withoutLeadingZeros(const std::string& s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string::npos ? "0" : s.substr(i);
}

// Tags of releases that never belong to a title.
bool isReleaseTag(const std::string& token) {
    // Tokens arrive already split at dots, which is why "ddp5" and "aac2" stand here: "DDP5.1"
    // reaches this test as "DDP5" and "1". A hyphen does not split, so "web-dl" and "blu-ray" are
    // matched whole. Entries must be lower case, as the token is lowered before the lookup.
    static const std::set<std::string> tags = {
        "480p",    "576p",       "720p",      "1080p",   "1080i",  "2160p",  "4k",      "uhd",
        "hd",      "fhd",        "bluray",    "blu-ray", "brrip",  "bdrip",  "bdremux", "remux",
        "webrip",  "web-dl",     "webdl",     "web",     "hdtv",   "pdtv",   "dvdrip",  "dvdscr",
        "dvd",     "hdrip",      "cam",       "ts",      "x264",   "x265",   "h264",    "h265",
        "h.264",   "h.265",      "hevc",      "avc",     "xvid",   "divx",   "aac",     "aac2",
        "ac3",     "dts",        "ddp5",      "dd5",     "eac3",   "flac",   "mp3",     "atmos",
        "hdr",     "hdr10",      "dv",        "10bit",   "8bit",   "proper", "repack",  "extended",
        "unrated", "internal",   "limited",   "multi",   "subbed", "dubbed", "dual",    "complete",
        "imax",    "remastered", "directors", "yify",    "yts",    "rarbg",  "amzn",    "nf",
    };
    return tags.contains(lower(token));
}

// "S02E05", "s2e5", "S02E05E06": season and episode.
bool seasonEpisode(const std::string& token, std::string& season, std::string& episode) {
    // The shortest form accepted has four characters, "s2e5". The digit required after the "s"
    // turns away ordinary words such as "series" early.
    std::string t = lower(token);
    if (t.size() < 4 || t[0] != 's' || !std::isdigit(static_cast<unsigned char>(t[1])))
        return false;
    size_t e = t.find('e', 1);
    if (e == std::string::npos || e + 1 >= t.size())
        return false;
    std::string s = t.substr(1, e - 1);
    // Digits are read up to the first other character and the rest is ignored, so "S02E05E06"
    // yields season 2, episode 5.
    size_t endEp = e + 1;
    while (endEp < t.size() && std::isdigit(static_cast<unsigned char>(t[endEp])))
        ++endEp;
    std::string ep = t.substr(e + 1, endEp - e - 1);
    // Both parts must be digits all through: in "s2 e5"-like or "s2xe5" tokens the season part
    // fails this test. The length limits keep long digit runs from passing as numbers.
    if (!allDigits(s) || !allDigits(ep) || s.size() > 3 || ep.size() > 4)
        return false;
    season = withoutLeadingZeros(s);
    episode = withoutLeadingZeros(ep);
    return true;
}

// "2x05": season and episode.
bool crossForm(const std::string& token, std::string& season, std::string& episode) {
    // An "x" in first place is refused, so "x264" is no episode, and the two-digit limit on the
    // season turns away picture sizes such as "1920x1080".
    std::string t = lower(token);
    size_t x = t.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= t.size())
        return false;
    std::string s = t.substr(0, x), ep = t.substr(x + 1);
    if (!allDigits(s) || !allDigits(ep) || s.size() > 2 || ep.size() > 3)
        return false;
    season = withoutLeadingZeros(s);
    episode = withoutLeadingZeros(ep);
    return true;
}

// The length and digit tests come first so that std::stoi can neither throw nor overflow. The
// range keeps bare picture heights such as 1080 and 2160 from counting as years.
bool isYear(const std::string& token) {
    if (token.size() != 4 || !allDigits(token))
        return false;
    int y = std::stoi(token);
    return y >= 1900 && y <= 2099;
}

// Removes a final ".ext" of one to five letters and digits. At least one letter is required, so
// "Movie.2019" keeps its year, while "Movie.mkv" loses its ending. A name whose only dot comes
// first is left whole.
std::string stripExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 6)
        return name;
    std::string ext = name.substr(dot + 1);
    bool word =
        std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); });
    bool letters =
        std::any_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalpha(c); });
    return word && letters ? name.substr(0, dot) : name;
}

// The name split into words: brackets, dots, underscores and blanks separate; a bracketed
// group at the start (the release group) and bracketed tags elsewhere are dropped, but a
// bracketed year is kept. A lone "-" is kept as a word: it may announce an episode number.
std::vector<std::string> words(const std::string& name) {
    std::string s = stripExtension(name);
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty())
            out.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // An opening bracket without its partner swallows the rest of the name. Round brackets are
        // mere separators further down, so "(2019)" leaves the word "2019" behind.
        if (c == '[' || c == '{') {
            char close = c == '[' ? ']' : '}';
            size_t end = s.find(close, i);
            if (end == std::string::npos)
                end = s.size();
            std::string inner = s.substr(i + 1, end - i - 1);
            flush();
            if (isYear(inner))
                out.push_back(inner);
            i = end;
        } else if (c == '.' || c == '_' || c == ' ' || c == '(' || c == ')' || c == '\t') {
            flush();
        } else {
            cur += c;
        }
    }
    flush();
    return out;
}

// Joins words [from, to) with blanks; `to` may lie past the end, as candidates() passes npos for
// "all of them". A dash at either edge of the range is left out, since it separates nothing there.
std::string join(const std::vector<std::string>& w, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < w.size(); ++i) {
        if (w[i] == "-" && (out.empty() || i + 1 == to))
            continue;
        if (!out.empty())
            out += ' ';
        out += w[i];
    }
    // With `to` past the end, the test in the loop cannot recognise the last word, so a closing
    // dash is taken off here.
    while (out.ends_with(" -"))
        out.resize(out.size() - 2);
    return platform::text::trim(out, " -");
}

} // namespace

// A season wins over a year, which is then not shown. Numbers are padded to two digits: season "2"
// and episode "5" give "S02E05".
std::string NameGuess::displayTitle() const {
    if (!season.empty()) {
        auto two = [](const std::string& n) { return n.size() < 2 ? "0" + n : n; };
        return title + " S" + two(season) + "E" + two(episode);
    }
    return year.empty() ? title : title + " (" + year + ")";
}

NameGuess guessFromName(const std::string& fileName) {
    // Without a separator find_last_of() gives npos, and npos + 1 wraps to 0, so the whole name is
    // taken.
    std::string base = fileName.substr(fileName.find_last_of("/\\") + 1);
    std::vector<std::string> w = words(base);
    NameGuess g;
    // The title ends at the first episode mark or release tag; the last year before that
    // is the year, and years before it belong to the title ("Blade Runner 2049 2017").
    size_t end = w.size();
    // `end` still equal to the word count means that no mark was found yet; the first mark sets it
    // lower and so ends the loop.
    for (size_t i = 0; i < w.size() && end == w.size(); ++i) {
        std::string s, e;
        const std::string lw = lower(w[i]);
        if (seasonEpisode(w[i], s, e) || crossForm(w[i], s, e)) {
            g.season = s;
            g.episode = e;
            end = i;
        } else if ((lw == "season" || lw == "series") && i + 1 < w.size() && allDigits(w[i + 1])) {
            g.season = withoutLeadingZeros(w[i + 1]);
            // "Season 2" without an episode word counts as its episode 1, because season and
            // episode must be present together.
            g.episode = "1";
            for (size_t j = i + 2; j + 1 < w.size(); ++j) {
                std::string lj = lower(w[j]);
                if ((lj == "episode" || lj == "ep" || lj == "e") && allDigits(w[j + 1])) {
                    g.episode = withoutLeadingZeros(w[j + 1]);
                    break;
                }
            }
            // A tag in first place is not taken as one, so a title that begins with such a word is
            // not emptied.
            end = i;
        } else if (i > 0 && isReleaseTag(w[i])) {
            // At least one word must stand before the dash. "[Group] Some Anime - 03 [1080p].mkv"
            // gives the words Some, Anime, -, 03; the match is at index 3, so `end` becomes 2 and
            // the title "Some Anime".
            end = i;
        } else if (i > 1 && w[i - 1] == "-" && allDigits(w[i]) && w[i].size() <= 3) {
            // "Some Anime - 03": a short number right after a dash is an episode.
            g.season = "1";
            g.episode = withoutLeadingZeros(w[i]);
            end = i - 1;
        }
    }
    // Runs from end - 1 down to 1. Word 0 is not tried, so "2012.2009.mkv" is the title "2012" of
    // the year 2009, and a name that is just a year keeps it as its title.
    for (size_t i = end; i-- > 1;) {
        if (isYear(w[i])) {
            g.year = w[i];
            end = i;
            break;
        }
    }
    g.title = join(w, 0, end);
    // "S02E05.mkv" has no word before its mark; the whole name then serves as title, so there is
    // something to show and to search for.
    if (g.title.empty())
        g.title = join(w, 0, w.size());
    return g;
}

// The descriptive keys are present even when blank, so a client can read them without testing.
// "date" starts as the guessed year and stays so unless a source supplies its own.
nlohmann::ordered_json describe(const std::string& fileName, const NameGuess& guess) {
    nlohmann::ordered_json j;
    j["request"] = percentEncode(fileName);
    j["title"] = guess.title;
    j["year"] = guess.year;
    if (!guess.season.empty()) {
        j["season"] = guess.season;
        j["episode"] = guess.episode;
    }
    j["displayTitle"] = guess.displayTitle();
    j["type"] = guess.season.empty() ? "movie" : "episode";
    for (const char* key : {"image", "text", "detail", "link", "runtime"})
        j[key] = "";
    j["date"] = guess.year;
    return j;
}

// Whenever this returns false, `answer` is as it was before the call, so the caller can still send
// the plain guess.
bool completeFromSource(nlohmann::ordered_json& answer, const NameGuess& guess,
                        const std::string& sourceTemplate, const FetchLimits& limits,
                        const std::string& cacheDir) {
    if (sourceTemplate.empty() || guess.title.empty())
        return false;
    namespace fs = std::filesystem;
    // Season and episode are part of the key, which gives each episode its own file. "The Movie"
    // of 2019 makes "the movie_2019__" before escaping.
    std::string key = percentEncode(lower(guess.title) + "_" + guess.year + "_" + guess.season +
                                    "_" + guess.episode);
    fs::path cached = cacheDir.empty() ? fs::path() : fs::path(cacheDir) / (key + ".json");
    std::error_code ec;
    if (!cached.empty() && fs::exists(cached, ec)) {
        std::ifstream in(cached, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A cached file that cannot be merged is no failure: the source is asked again and its
        // answer replaces the file.
        if (mergeSourceAnswer(answer, text.str()))
            return true;
    }
    std::string address =
        platform::text::replaceAll(sourceTemplate, "%s", percentEncode(guess.title));
    address = platform::text::replaceAll(address, "%y", percentEncode(guess.year));
    FetchLimits l = limits;
    // The configured limit is lowered to at most 1 MiB here, and a smaller configured limit still
    // holds.
    l.maxBytes = std::min<std::size_t>(limits.maxBytes, 1024 * 1024);
    FetchResult r = fetch(address, l);
    if (r.error != FetchError::None || r.status >= 400)
        return false;
    if (!mergeSourceAnswer(answer, r.body))
        return false;
    if (!cached.empty()) {
        // Only an answer that was read is kept, so the cache never holds what we refuse.
        fs::create_directories(cached.parent_path(), ec);
        fs::path temp = cached;
        temp += ".part";
        // The text goes to a ".part" file first, and the temporary stream closes at the end of
        // this statement, before the rename, so a half-written file does not appear under the
        // final name. Errors are ignored: the answer is already merged, and the next lookup merely
        // asks again.
        std::ofstream(temp, std::ios::binary) << r.body;
        fs::rename(temp, cached, ec);
    }
    return true;
}

bool mergeSourceAnswer(nlohmann::ordered_json& answer, std::string_view sourceText) {
    const nlohmann::json source = platform::parseJson(sourceText);
    if (!source.is_object())
        return false;
    bool any = false;
    // Only these keys can be overwritten; "request", "year", "type" and "displayTitle" stay as
    // describe() set them. Blank values are passed over, so a sparse source does not erase the
    // guess.
    for (const char* k : {"title", "image", "text", "detail", "link", "runtime", "date"}) {
        std::string value = platform::jsonString(source, k);
        if (!value.empty()) {
            answer[k] = value;
            any = true;
        }
    }
    return any;
}

// "Blade.Runner.2049.2017.1080p.mkv" gives three entries: "Blade Runner 2049" with the year 2017,
// the same title without a year, and "Blade Runner 2049 2017 1080p". The second is left out when
// the guess had neither year nor season, the third when it equals the guessed title.
std::vector<NameGuess> candidates(const std::string& fileName) {
    std::vector<NameGuess> out;
    NameGuess g = guessFromName(fileName);
    out.push_back(g);
    if (!g.year.empty() || !g.season.empty()) {
        NameGuess plain;
        plain.title = g.title;
        out.push_back(plain);
    }
    NameGuess whole;
    std::string base = fileName.substr(fileName.find_last_of("/\\") + 1);
    whole.title = join(words(base), 0, std::string::npos);
    if (whole.title != g.title)
        out.push_back(whole);
    return out;
}

} // namespace companion
