// The controller's metadata lookup: a video's description comes from the companion service,
// is kept pending until the user confirms it, and then describes the video in the grid.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "controller/BrowseriPadViewController.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "core/Utilities.h"
#include "downloads/Desktop.h"
#include "downloads/Filing.h"
#include "platform/Application.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/ui/Alert.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

std::string privateDocuments() {
    return platform::Application::shared().folders().privateDocuments();
}

std::string textOf(const nlohmann::json& doc, const char* key) {
    return platform::jsonString(doc, key);
}

// Moves a sidecar; a taken target or a missing source leaves both as they are.
bool moveSidecar(const std::string& from, const std::string& to) {
    std::error_code ec;
    // The target is checked first because a rename may silently replace an existing file, and a
    // confirmed description would be lost.
    if (!fs::exists(from, ec) || fs::exists(to, ec)) {
        klog("Unable to move file: %@", to);
        return false;
    }
    fs::rename(from, to, ec);
    if (ec) {
        klog("Unable to move file: %@", to);
        return false;
    }
    return true;
}

// Collects each answer's body and hands it to the controller with the request's tag.
class MetaReceiver : public CustomURLConnectionDelegate {
public:
    explicit MetaReceiver(BrowseriPadViewController& c) : controller_(c) {}
    std::optional<platform::net::URLRequest>
    connectionWillSendRequest(CustomURLConnection&, const platform::net::URLRequest& request,
                              const platform::net::URLResponse&) override {
        // A redirect to an address ending in an escaped slash is followed unescaped.
        platform::net::URLRequest next = request;
        // The decoding covers the whole address, not just its last three characters. In the other
        // branch the decoded text is only logged and the request goes on unchanged.
        if (next.url.ends_with("%2F")) {
            klog("Replace percents");
            next.url = platform::text::percentDecode(next.url);
        } else {
            klog("%@", platform::text::percentDecode(next.url));
        }
        return next;
    }
    void connectionDidReceiveResponse(CustomURLConnection& c,
                                      const platform::net::URLResponse& response) override {
        klog("MIME: %@ Suggest: %@", response.mimeType, response.suggestedFilename);
        // Creates the entry or empties it, so the body holds only what came after the latest
        // response.
        bodies_[&c].clear();
        // A status of 400 or above is only noted here. The body is still collected, and
        // connectionDidFinishLoading drops it.
        if (response.statusCode >= 400)
            failed_[&c] = response.statusCode;
    }
    void connectionDidReceiveData(CustomURLConnection& c, std::string_view data) override {
        bodies_[&c].append(data);
    }
    // The controller is not told. Forgetting the request frees its address, so a later listing can
    // ask again.
    void connectionDidFailWithError(CustomURLConnection& c,
                                    const platform::net::URLError& error) override {
        klog("request fail: %@", platform::formatLog("Connection failed: %@", {error.message}));
        forget(c);
    }
    void connectionDidFinishLoading(CustomURLConnection& c) override {
        klog("did finish loading");
        // Body, failure mark and tag are taken out before forget, which clears both maps and may
        // release the last reference to the connection.
        std::string body = std::move(bodies_[&c]);
        bool failed = failed_.contains(&c);
        std::string tag = c.tag;
        forget(c);
        // An error page is no description; the next listing asks again.
        if (failed) {
            klog("request fail: %@", platform::formatLog("Connection failed: %@", {"HTTP error"}));
            return;
        }
        controller_.metadataAnswered(tag, body);
    }

private:
    // Every finished or failed request ends here. The key has to be built exactly as in
    // requestMetadata, or the address stays marked as asked and is never looked up again. It is
    // erased before the request is dropped, because dropping it may destroy the connection that
    // holds the tag and address.
    void forget(CustomURLConnection& c) {
        bodies_.erase(&c);
        failed_.erase(&c);
        controller_.downloads.metaAsked.erase(c.tag + "\n" + c.url);
        std::erase_if(controller_.downloads.metaRequests,
                      [&c](const auto& r) { return r.get() == &c; });
        // Comes last, when the finished request no longer counts towards the limit and its place
        // can go to a waiting one.
        controller_.startWaitingMetadata();
    }

    BrowseriPadViewController& controller_;
    // Both maps are keyed by the connection's address in memory. Entries must go with the
    // connection, or a later one at the same address would inherit an old body or failure.
    std::map<const CustomURLConnection*, std::string> bodies_;
    std::map<const CustomURLConnection*, int> failed_;
};

} // namespace

// Queues a lookup and starts it if there is room. The address stays in metaAsked both while it
// waits and while it is under way; only the receiver's forget takes it out. The line break keeps
// tag and address apart in the key.
void BrowseriPadViewController::requestMetadata(const std::string& url, const std::string& tag) {
    if (!downloads.metaReceiver)
        downloads.metaReceiver = std::make_unique<MetaReceiver>(*this);
    // One question at a time per address: a listing while the answer is on its way asks no
    // second time.
    if (!downloads.metaAsked.insert(tag + "\n" + url).second)
        return;
    downloads.metaWaiting.emplace_back(url, tag);
    startWaitingMetadata();
}

// Fills the free places in the order the questions were asked. With a limit of 4, 3 under way and
// 5 waiting, one starts and 4 go on waiting. It runs after each new question and after each
// finished request, so the queue needs no timer.
void BrowseriPadViewController::startWaitingMetadata() {
    while (downloads.metaRequests.size() < DownloadsState::kMetaLookupsAtOnce &&
           !downloads.metaWaiting.empty()) {
        // The pair is moved out before the pop, which destroys the queue's own element.
        auto [url, tag] = std::move(downloads.metaWaiting.front());
        downloads.metaWaiting.pop_front();
        downloads.metaRequests.push_back(
            CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
                platform::net::URLRequest(url), downloads.metaReceiver.get(), true, tag, url));
    }
}

// Looks for the sidecars on disk. A pending ".temp.json" counts as described too, so a video whose
// prompt is still open, or was answered "No", is not looked up again.
void BrowseriPadViewController::getMetaData(const std::string& name) {
    getMetaDataIfUndescribed(name, [this](const std::string& sidecarName) {
        const std::string base = privateDocuments() + "/" + sidecarName;
        std::error_code ec;
        return fs::exists(base + ".temp.json", ec) || fs::exists(base + ".json", ec);
    });
}

// Does the same from a set of file names the caller already has, without touching the disk. The
// names carry their extension but no folder. The set is captured by reference, which holds because
// the check runs before this call returns.
void BrowseriPadViewController::getMetaData(const std::string& name,
                                            const std::unordered_set<std::string>& sidecars) {
    getMetaDataIfUndescribed(name, [&sidecars](const std::string& sidecarName) {
        return sidecars.contains(sidecarName + ".temp.json") ||
               sidecars.contains(sidecarName + ".json");
    });
}

// Both overloads end here and differ only in how they test for a sidecar. The name is sanitised
// before that test, since sidecars are stored under sanitised names.
void BrowseriPadViewController::getMetaDataIfUndescribed(
    const std::string& name, const std::function<bool(const std::string&)>& described) {
    if (Edition::current().isZADezo() && name == "Welcome.mp4")
        return;
    const std::string sidecarName = Utilities::_sanitizeFileNameString(name);
    const std::string escaped = companion::percentEscape(sidecarName);
    // Subtitle files get no description. Lower case makes "Film.SRT" match as well; the test has
    // no dot, so any name ending in these three letters is passed over.
    if (platform::text::lower(escaped).ends_with("srt"))
        return;
    if (described(sidecarName))
        return;
    const std::string base = privateDocuments() + "/" + sidecarName;
    klog("No file at %@", base + ".json");
    // The escaped name is escaped once more with the whole address: its "%" travel as "%25".
    const std::string url = companion::baseURL(
        companion::fill(companion::kMetadata, {companion::percentEscape(escaped), "movie"}));
    // This tag makes metadataAnswered keep the answer pending and ask the user, where
    // "vidmetasearch" files it at once.
    requestMetadata(url, "vidmeta");
}

// The sidecar's name comes from the answer's own "request" field, decoded and sanitised, not from
// the connection. The body is stored as it came and parsed only to read fields from it.
void BrowseriPadViewController::metadataAnswered(const std::string& tag, const std::string& body) {
    klog("jsonresp: %@", body);
    // An answer nested deeper than any description reads as no JSON: it names no sidecar.
    const nlohmann::json doc = platform::parseJson(body);
    const std::string sidecarName =
        Utilities::_sanitizeFileNameString(platform::text::percentDecode(textOf(doc, "request")));
    klog("Written to file: %@", sidecarName);
    const std::string base = privateDocuments() + "/" + sidecarName;
    // Each answer is written as pending first. If that fails there is nothing to confirm, so no
    // prompt appears.
    if (!filing::writeAtomically(base + ".temp.json", body))
        return;
    if (tag == "vidmetasearch") {
        std::error_code ec;
        // The old description has to go first, because moveSidecar refuses a taken target. A
        // remove that finds no file also returns false, so the log line appears for a video that
        // had none.
        if (!fs::remove(base + ".json", ec))
            klog("Unable to delete file: %@", base + ".json");
        moveSidecar(base + ".temp.json", base + ".json");
        updateGrid();
        return;
    }
    klog("Written!");
    std::string title = textOf(doc, "title");
    // With title "Show", season "2" and episode "5" the prompt says "Show S2 E5". Without a season
    // the title stands alone.
    if (std::string season = textOf(doc, "season"); !season.empty())
        title += platform::formatLog(" S%@ E%@", {season, textOf(doc, "episode")});
    library.videoGrid->setHidden(false);
    library.videoGrid->setAlpha(1);
    auto alert = showPrompt(
        PromptTag::NewVideoInfo, "New video info found!",
        platform::formatLog("Is %@ %@?", {sidecarName, title}), {"No", "Yes", "Search for Artwork"},
        [this](ui::AlertView& a, int index) { newVideoInfoAnswered(a, index); });
    alert->setStyle(ui::AlertView::Style::PlainTextInput);
    // The text field carries the sidecar's name to newVideoInfoAnswered, which finds the pending
    // file by it.
    alert->setText(sidecarName);
}

// The index follows the order of the prompt's buttons: 0 is "No", 1 "Yes", 2 "Search for Artwork".
// "No" does nothing here, so the pending file stays and keeps getMetaData from asking again.
void BrowseriPadViewController::newVideoInfoAnswered(const ui::AlertView& alert, int index) {
    // The field may have been edited: it is a sidecar name, never a path.
    const std::string name = Utilities::_sanitizeFileNameString(alert.text());
    if (index == 1) {
        klog("Got URL: %@", name);
        const std::string base = privateDocuments() + "/" + name;
        // If the name was edited to one without a pending file, or one already described, nothing
        // is moved.
        moveSidecar(base + ".temp.json", base + ".json");
        library.videoGrid->reloadData();
    } else if (index == 2) {
        // The search gets the text as typed, since here it is a query and not a file name.
        searchMetadataInBrowser(alert.text());
    }
}

void BrowseriPadViewController::searchMetadataInBrowser(const std::string& name) {
    const std::string address = companion::baseURL(
        companion::fill(companion::kMetaSearch, {companion::percentEscape(name)}));
    if (downloads.gotoAddress)
        downloads.gotoAddress(address);
    else
        klog("no browser to search %@", address);
}

// Searches by the last part of the current video's path: "/videos/Film.mp4" is looked up as
// "Film.mp4".
void BrowseriPadViewController::searchArtwork() {
    hideInfoView();
    searchMetadataInBrowser(fs::path(playback.vidUrl.get()).filename().string());
}

// Reads one field of the selected video's confirmed sidecar; a pending one is not consulted. The
// result is empty when nothing valid is selected or the sidecar cannot be opened.
std::optional<std::string> BrowseriPadViewController::selectedSidecarText(const char* key) {
    // A negative selection means none. The upper bound guards the index into the names: with 3
    // names, 0 to 2 pass.
    if (library.gridSelection < 0 ||
        static_cast<size_t>(library.gridSelection) >= library.names.size())
        return std::nullopt;
    const std::string name = library.names[static_cast<size_t>(library.gridSelection)];
    // The selected video becomes the current one even if it turns out to have no sidecar, and
    // searchArtwork then works on it.
    playback.vidUrl = library.curDir + "/" + name;
    std::ifstream in(privateDocuments() + "/" + Utilities::_sanitizeFileNameString(name) + ".json",
                     std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = platform::parseJson(text.str());
    return textOf(doc, key);
}

void BrowseriPadViewController::infoFile() {
    auto detail = selectedSidecarText("detail");
    if (!detail)
        return;
    klog("Detail: %@", *detail);
    showPrompt(PromptTag::None, "", *detail, {"Close"});
}

// The link opens in the desktop's browser even where the edition has tabs of its own, unlike the
// Dropbox sign-in.
void BrowseriPadViewController::internetFile() {
    auto link = selectedSidecarText("link");
    if (!link)
        return;
    klog("LINK: %@", *link);
    openInDesktopBrowser(*link);
}

} // namespace kestrel
