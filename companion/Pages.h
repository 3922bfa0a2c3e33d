// The service's own web pages. `host` is this service's host (and port) as the client
// reached it, for links that lead back here; it is escaped where it is used.
#pragma once

#include <string>
#include <vector>

#include "companion/Config.h"
#include "companion/Metadata.h"

namespace companion {

// "history": the browser editions' home page.
std::string historyPage();
// "marlin/?" and "vexmoor/?": the player editions' home pages.
std::string playerHomePage(bool hd);
// "Kestrel2": themes ("settheme" links), the toolbar colour and clearing the history.
std::string settingsPage(const std::string& host);
// "backgrounds": theme videos (files ending in "theme.mp4" in the data folder's themes/).
std::string backgroundsPage(const std::string& host, const std::vector<std::string>& videos);
// "Kestrel/search.php?s=": links to the configured search engines for the text.
std::string searchPage(const std::string& text, const std::vector<SearchEngine>& engines,
                       bool phone);
// "videos/metasearch.php?f=": candidates for a file, each a "setmeta" link back here.
std::string metaSearchPage(const std::string& host, const std::string& fileName,
                           const std::vector<NameGuess>& candidates);
// "dlvideos" and unknown paths.
std::string downloadsPage();
std::string notFoundPage(const std::string& path);

} // namespace companion
