// The companion service: every path the application asks it for, next to the three
// addresses they are appended to (settings, see Config).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::companion {

// On the base address.
inline constexpr std::string_view kHistoryPage = "history";
inline constexpr std::string_view kDownloadsPage = "dlvideos";
inline constexpr std::string_view kSearchTablet = "Kestrel/search.php?s=%@";
inline constexpr std::string_view kSearchPhone = "Kestrel/searchmob.php?s=%@";
inline constexpr std::string_view kMarlinHome = "marlin/?";
inline constexpr std::string_view kVexmoorHome = "vexmoor/?";
inline constexpr std::string_view kSettingsPage = "Kestrel2";
inline constexpr std::string_view kPageScript = "videos/javascript2.txt";
inline constexpr std::string_view kBrowserSwitch = "videos/dropbox8.txt";
inline constexpr std::string_view kDefaultTheme = "Kestrel/themes/default.jpg";
inline constexpr std::string_view kMetadata = "videos/metadata.php?f=%@&t=%@";
inline constexpr std::string_view kMetaSearch = "videos/metasearch.php?f=%@&nov";
inline constexpr std::string_view kStationList = "radio/stations.txt";
// On the streaming address.
inline constexpr std::string_view kMediaCheck = "gfv/check.php";
// On the secure host: the Kindle converter over https, the backgrounds page over http.
inline constexpr std::string_view kKindle =
    "kindle/kindle/PHPePub-master/single.php?email=%@&url=%@";
inline constexpr std::string_view kBackgrounds = "backgrounds";

// Replaces each "%@" of the path, in order, with the next argument (taken as given:
// callers escape what they pass).
std::string fill(std::string_view path, std::initializer_list<std::string_view> args);

std::string baseURL(std::string_view path);
std::string streamingURL(std::string_view path);
std::string kindleURL(std::string_view path);
std::string backgroundsURL();

// The base address in both host forms the service answers to: as configured, and with
// the "www." label added or removed. Empty strings when no base address is set.
struct OwnAddresses {
    std::string configured;
    std::string other;
};
OwnAddresses ownAddresses();
// True when the address begins with the base address in either host form.
bool isOwnAddress(std::string_view url);

// The media address in the answer to a media check: with more than three lines, the third
// without its "Content-Location: " label (empty: the page has no media); nullopt for a
// shorter answer, which says nothing.
std::optional<std::string> mediaAddressInCheckAnswer(std::string_view answer);

// True when the Kindle converter's answer reports a failure.
bool kindleAnswerFailed(std::string_view answer);

// Percent-escapes everything but unreserved characters, byte by byte of the UTF-8 text.
std::string percentEscape(std::string_view text);

} // namespace kestrel::companion
