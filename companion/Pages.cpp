/*
 * Builds the service's HTML pages as strings; nothing here reads files or the network. Each
 * function puts together a body and hands it to page() with a title, and the server passes in
 * whatever varies: the host, the file names, the search engines and the guesses. Links lead either
 * to paths that the server answers or to schemes of the application's own, such as "settheme" and
 * "setmeta". Text from outside is percent-escaped where it becomes part of an address and then
 * HTML-escaped where it enters the markup.
 */
#include "companion/Pages.h"

#include "companion/Html.h"
#include "companion/ThemeImage.h"
#include "platform/Text.h"

namespace companion {

namespace {

// Shared by the browser home page and both player home pages, so a change here shows on all three.
const char* kAddFiles =
    "<h2>Adding files</h2>\n<ul>\n"
    "<li><b>Wi-Fi transfer</b>: choose Wi-Fi in the library, then open the address it shows "
    "in a browser on your computer and upload files, or connect with an FTP client.</li>\n"
    "<li><b>From the web</b>: open a page with a video; when Kestrel finds the media, "
    "the media button lights up and offers to play or download it.</li>\n"
    "<li><b>From other applications</b>: open a file with Kestrel and it lands in the "
    "library.</li>\n</ul>\n";

// `action` enters the attribute as it is, so callers pass fixed paths. The field must stay named
// "s", the key the server reads for both search paths.
std::string searchForm(const char* action) {
    return std::string("<form action=\"") + action +
           "\" method=\"get\"><input name=\"s\" size=\"30\" placeholder=\"Search the web\"> "
           "<input type=\"submit\" value=\"Search\"></form>\n";
}

} // namespace

std::string historyPage() {
    std::string body =
        "<p>Kestrel plays what other players refuse (MKV, AVI, FLV, WMV and more), "
        "finds the video on the pages you browse, and keeps your media in one library.</p>\n";
    body += searchForm("/Kestrel/search.php");
    body += kAddFiles;
    body += "<p><a class=\"tile\" href=\"/Kestrel2\">Settings</a></p>\n";
    return page("Welcome to Kestrel", body);
}

// `hd` changes the wording and the page title; the help and the tips are the same for both
// editions.
std::string playerHomePage(bool hd) {
    std::string body =
        std::string("<p>") +
        (hd ? "Kestrel HD plays your videos in full resolution, " : "Kestrel plays your videos, ") +
        "whatever their format, with subtitles and resume.</p>\n";
    body += kAddFiles;
    body += "<h2>Tips</h2>\n<ul>\n"
            "<li>Tap a video for its details; <b>Optimize</b> turns a video this device "
            "cannot decode into one it plays smoothly.</li>\n"
            "<li>A subtitle file with the video's name and \".srt\" is shown with it.</li>\n"
            "</ul>\n";
    return page(hd ? "Kestrel HD" : "Kestrel Player", body);
}

std::string settingsPage(const std::string& host) {
    // Escaped once here, as the loop below writes it into the link of each theme.
    std::string h = escapeHtml(host);
    std::string body = "<h2>Toolbar theme</h2>\n<p>\n";
    for (const Theme& t : themes()) {
        // The path has to match the one the server serves theme pictures from: it cuts off
        // "/Kestrel/themes/" and ".jpg" and looks up what is left, so the link carries the theme's
        // name and not its label.
        body += "<a class=\"tile\" href=\"settheme://" + h + "/Kestrel/themes/" +
                escapeHtml(percentEncode(t.name)) + ".jpg\">" + escapeHtml(t.label) + "</a>\n";
    }
    body += "</p>\n<h2>Toolbar colour</h2>\n"
            "<p><a class=\"tile\" href=\"seticoncolour://colour\">Choose the icon colour</a></p>\n"
            "<h2>History</h2>\n"
            "<p><a class=\"tile\" href=\"clearhist://history\">Clear the history</a></p>\n";
    return page("Settings", body);
}

// Each entry of `videos` must end in "theme.mp4", as that many characters are cut off without a
// test. The server's own listing picks its files by this ending.
std::string backgroundsPage(const std::string& host, const std::vector<std::string>& videos) {
    std::string body;
    if (videos.empty()) {
        body = "<p>No background videos are offered here yet.</p>\n";
    } else {
        body = "<p>Choose a video to play behind the library:</p>\n<ul>\n";
        for (const std::string& v : videos) {
            // "night_sky_theme.mp4" is cut to "night_sky_", then becomes "night sky". A file
            // called just "theme.mp4" leaves nothing, and its full name is shown instead.
            std::string label = v.substr(0, v.size() - std::string("theme.mp4").size());
            label = platform::text::trim(platform::text::replaceAll(label, "_", " "), " -_.");
            // The order of the two escapes matters: percent-escaping makes the name fit an
            // address, and HTML-escaping then makes that address fit the attribute.
            body += "<li><a href=\"settheme://" + escapeHtml(host) + "/themes/" +
                    escapeHtml(percentEncode(v)) + "\">" + escapeHtml(label.empty() ? v : label) +
                    "</a></li>\n";
        }
        body += "</ul>\n";
    }
    return page("Backgrounds", body);
}

// `phone` decides only where the form leads, so that a further search stays with the same edition.
// No search is made here: the page offers one link per configured engine.
std::string searchPage(const std::string& text, const std::vector<SearchEngine>& engines,
                       bool phone) {
    std::string body = searchForm(phone ? "/Kestrel/searchmob.php" : "/Kestrel/search.php");
    std::string query = platform::text::trim(text);
    if (query.empty()) {
        body += "<p>Type what you are looking for.</p>\n";
        return page("Search", body);
    }
    body += "<p>Results for <b>" + escapeHtml(query) + "</b>:</p>\n<ul>\n";
    for (const SearchEngine& e : engines) {
        // The query is escaped before it goes into the engine's template, and the finished address
        // is escaped again for HTML, since templates commonly hold "&".
        std::string address = platform::text::replaceAll(e.address, "%s", percentEncode(query));
        body += "<li><a href=\"" + escapeHtml(address) + "\">Search " + escapeHtml(e.name) +
                " for \xE2\x80\x9C" + escapeHtml(query) + "\xE2\x80\x9D</a></li>\n";
    }
    body += "</ul>\n";
    return page("Search: " + query, body);
}

// Each link carries the chosen title, year, season and episode, which the metadata path takes in
// place of its own guess. "f" still holds the file name, from which that answer's "request" is
// made. Fields a candidate lacks are sent empty, and that is how the title-only choice clears a
// guessed year or episode.
std::string metaSearchPage(const std::string& host, const std::string& fileName,
                           const std::vector<NameGuess>& list) {
    std::string body = "<p>Which video is <b>" + escapeHtml(fileName) + "</b>?</p>\n<ul>\n";
    for (const NameGuess& g : list) {
        // The application escapes the whole link once more before it asks for it, and the
        // metadata path undoes both.
        std::string query = "f=" + percentEncode(fileName) +
                            "&t=movie&q=" + percentEncode(g.title) + "&y=" + percentEncode(g.year) +
                            "&se=" + percentEncode(g.season) + "&ep=" + percentEncode(g.episode);
        body += "<li><a href=\"setmeta://" + escapeHtml(host) + "/videos/metadata.php?" +
                escapeHtml(query) + "\">" + escapeHtml(g.displayTitle()) + "</a></li>\n";
    }
    body += "</ul>\n";
    return page("Find video info", body);
}

std::string downloadsPage() {
    return page("Downloads", "<p>Your downloaded videos are shown by Kestrel itself.</p>\n");
}

// The path comes from the request, so it is escaped before it is shown.
std::string notFoundPage(const std::string& path) {
    return page("Not found", "<p>Nothing is served at <code>" + escapeHtml(path) +
                                 "</code>.</p>\n<p><a href=\"/history\">Start page</a></p>\n");
}

} // namespace companion
