// "videos/metadata.php" and "videos/metasearch.php": what a video is, guessed from its file
// name, optionally completed by a configured metadata source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/Fetcher.h"

namespace companion {

struct NameGuess {
    std::string title;   // "The Movie"
    std::string year;    // "2019", or empty
    std::string season;  // "2", or empty; present together with episode
    std::string episode; // "5", or empty
    // The title with what tells it apart: "The Movie (2019)", "Show S02E05".
    std::string displayTitle() const;
};

// Reads a release-style file name: the extension, release-group brackets, quality and codec
// tags are dropped; a year, an "S02E05", "2x05", "Season 2 Episode 5" or a lone episode
// number after " - " are picked out; dots and underscores become blanks.
NameGuess guessFromName(const std::string& fileName);

// The JSON answer for a file name: "request" (the name percent-escaped), "title", "year",
// "season" and "episode" (only for episodes), "displayTitle", and "image", "text",
// "detail", "link", "runtime", "date" (empty unless a source filled them).
nlohmann::ordered_json describe(const std::string& fileName, const NameGuess& guess);

// Asks the metadata source (an address template: "%s" the title, "%y" the year) and merges
// the string fields of its JSON object into `answer`. Answers are cached as files in
// `cacheDir` (when not empty). False when the source gave nothing usable.
bool completeFromSource(nlohmann::ordered_json& answer, const NameGuess& guess,
                        const std::string& sourceTemplate, const FetchLimits& limits,
                        const std::string& cacheDir);

// Merges the string fields of a source's answer (a JSON object, nesting bounded) into
// `answer`. False when the text is no such object or gave nothing.
bool mergeSourceAnswer(nlohmann::ordered_json& answer, std::string_view sourceText);

// Titles to offer on the search page: the guess, its title alone, and the whole cleaned name.
std::vector<NameGuess> candidates(const std::string& fileName);

} // namespace companion
