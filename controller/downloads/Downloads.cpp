// The controller's download operations: the prompts' "Download" buttons start a download
// bar, and a finished bar's file is filed into the library.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "core/Utilities.h"
#include "downloads/Filing.h"
#include "library/Listing.h"
#include "platform/Application.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "player/Transcode2.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

// Downloads of media ask for no cached copy and give up after this long without data.
constexpr double kDownloadTimeout = 15;
constexpr double kBarHeight = 12;
// Where the bar of a download from a page lies: across the main view, below its top.
constexpr double kPageBarTop = 35;
// A download broken off is offered again for this long after it last received data.
constexpr auto kPartialDownloadLife = std::chrono::hours(24 * 7);
// A page title is cut to this many characters, as a tab name is.
constexpr size_t kTabNameLength = 60;

std::string documentsFolder() {
    return platform::Application::shared().documentDirectories().front();
}

std::string privateDocuments() {
    return platform::Application::shared().folders().privateDocuments();
}

std::string sidecarPath(const std::string& fileName) {
    return privateDocuments() + "/" + Utilities::_sanitizeFileNameString(fileName) + ".json";
}

class BarReceiver : public DownloadBarDelegate {
public:
    explicit BarReceiver(BrowseriPadViewController& c) : controller_(c) {}
    void downloadBarFinished(DownloadBar& bar, const std::string& suggestedName) override {
        controller_.downloadFinished(bar, suggestedName);
    }
    void downloadBarFailed(DownloadBar& bar, const platform::net::URLError& error) override {
        controller_.downloadFailed(bar, error);
    }

private:
    BrowseriPadViewController& controller_;
};

} // namespace

void BrowseriPadViewController::buildDownloadViews() {
    const double w = view_->frame().width();
    downloads.uiDownloadView = std::make_shared<ui::View>(ui::Rect(0, 72, w, 80));
    view_->addSubview(downloads.uiDownloadView);
    downloads.uiDownloadView->setHidden(true);
    downloads.uiProgressView = std::make_shared<ui::View>(ui::Rect(10, 10, w - 120, 60));
    downloads.uiDownloadView->addSubview(downloads.uiProgressView);
    downloads.hideDownloadsButton =
        std::make_shared<ui::Button>(ui::Rect(w - 100, 10, 90, 30), "Hide Downloads");
    downloads.uiDownloadView->addSubview(downloads.hideDownloadsButton);
    downloads.hideDownloadsButton->setAction([this](ui::Button&) { hideDownloads(); });

    downloads.dropboxButton->setAction([this](ui::Button&) { showDropboxMenu(); });
    downloads.dropboxButton2->setAction([this](ui::Button&) { showDropboxMenu(); });
    downloads.subSearchButton->setAction([this](ui::Button&) { subsearch(); });
    downloads.ccSearchButton->setAction([this](ui::Button&) { subsearch(); });
    library.uiInfoFile->setAction([this](ui::Button&) { infoFile(); });
    library.uiInternetFile->setAction([this](ui::Button&) { internetFile(); });
    // The player editions keep the Dropbox panel, hidden, from the start.
    if (Edition::current().isMarlin())
        dropboxPanel();
}

std::shared_ptr<DownloadBar> BrowseriPadViewController::startDownloadBar(const std::string& url,
                                                                         ui::View& parent,
                                                                         ui::Rect frame) {
    if (!downloads.barReceiver)
        downloads.barReceiver = std::make_unique<BarReceiver>(*this);
    // Bars of failed downloads have said what they had to say.
    std::erase_if(downloads.active, [](const DownloadsState::Download& d) {
        if (d.bar->state() == DownloadBar::State::Loading)
            return false;
        d.bar->removeFromSuperview();
        return true;
    });
    auto bar = DownloadBar::create(url, frame, kDownloadTimeout, downloads.barReceiver.get(),
                                   documentsFolder());
    if (!bar) {
        showPrompt(PromptTag::None, "Download Failed",
                   "The download could not be started: no file can be written in the library.",
                   {"Close"});
        return nullptr;
    }
    parent.addSubview(bar);
    downloads.active.push_back({bar, {}, {}});
    return bar;
}

void BrowseriPadViewController::layoutDownloadBars() {
    if (!downloads.uiProgressView)
        return;
    double y = 0;
    for (auto& d : downloads.active)
        if (d.bar->superview() == downloads.uiProgressView.get()) {
            d.bar->setFrame(ui::Rect(0, y, downloads.uiProgressView->frame().width(), kBarHeight));
            y += kBarHeight + 4;
        }
}

std::shared_ptr<DownloadBar> BrowseriPadViewController::downloadVideo(const std::string& url) {
    klog("download video %@", url);
    auto bar =
        startDownloadBar(url, *downloads.uiProgressView,
                         ui::Rect(0, 0, downloads.uiProgressView->frame().width(), kBarHeight));
    layoutDownloadBars();
    downloads.uiDownloadView->setHidden(false);
    downloads.uiDownloadView->setAlpha(1);
    view_->bringSubviewToFront(downloads.uiDownloadView.get());
    return bar;
}

std::shared_ptr<DownloadBar> BrowseriPadViewController::downloadTheme(const std::string& url) {
    klog("download theme %@", url);
    return downloadVideo(url);
}

std::shared_ptr<DownloadBar>
BrowseriPadViewController::downloadMedia(const std::string& url, const std::string& pageTitle,
                                         const std::string& screenshotPath) {
    // The description first, under the name the file will be filed under.
    const std::string name = filing::visibleFileName(
        filing::savedFileName(DownloadBar::suggestedNameOf(url)), listingHides);
    std::string title = pageTitle;
    // Cut to the tab name length, in characters, never inside one.
    size_t chars = 0, at = 0;
    while (at < title.size() && chars < kTabNameLength) {
        unsigned char c = static_cast<unsigned char>(title[at]);
        at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    title = title.substr(0, std::min(at, title.size()));
    const std::string description = filing::mediaSidecarJson(title, url, screenshotPath);
    // A file of that name may be there already: the description is written once the name
    // the file is filed under is known, so that it never replaces another file's.
    std::error_code ec;
    std::string sidecar;
    if (!fs::exists(documentsFolder() + "/" + name, ec) &&
        filing::writeAtomically(sidecarPath(name), description))
        sidecar = sidecarPath(name);

    const double w = view_->frame().width();
    auto bar = startDownloadBar(url, *view_, ui::Rect(0, kPageBarTop, w, kBarHeight));
    if (bar) {
        bar->setDescription(description);
        downloads.active.back().description = description;
        downloads.active.back().sidecar = sidecar;
    } else if (!sidecar.empty()) {
        fs::remove(sidecar, ec);
    }
    return bar;
}

void BrowseriPadViewController::downloadHDVideo(const std::string& url) {
    if (downloads.hideBrowser)
        downloads.hideBrowser();
    else
        browser.browserView->setHidden(true);
    const std::string docs = documentsFolder();
    const std::string out = docs + "/out2.mp4";
    std::error_code ec;
    if (!fs::remove(out, ec))
        klog("Unable to delete file: %@", out);
    Transcode2 run(docs, transcodeReporter());
    klog("in: %@", url);
    klog("out: %@", out);
    // The optimiser reads the address itself; a run that fails says why, like any other.
    playback.transcodeRuns.emplace_back([this, run, url]() mutable {
        if (run.transcode(url))
            return;
        std::string why = run.failure.empty() ? "The address cannot be opened." : run.failure;
        postWhileAlive([this, url, why] { optimizeFailed(url, why); });
    });
}

void BrowseriPadViewController::downloadFinished(DownloadBar& bar, const std::string& suggested) {
    klog("download finished: %@", suggested);
    const Edition edition = Edition::current();
    auto it =
        std::find_if(downloads.active.begin(), downloads.active.end(),
                     [&bar](const DownloadsState::Download& d) { return d.bar.get() == &bar; });
    if (it == downloads.active.end())
        return;
    DownloadsState::Download download = *it;
    downloads.active.erase(it);

    // 1. The saved name, as the library will show it.
    const std::string saved = filing::savedFileName(suggested);
    const std::string name = filing::visibleFileName(saved, listingHides);
    // 2. A theme video of the player editions goes to the themes and becomes the theme.
    if (edition.isMarlin() && name.ends_with("theme.mp4")) {
        const std::string themes = privateDocuments() + "/themes";
        std::error_code ec;
        fs::create_directories(themes, ec);
        const std::string target = themes + "/" + name;
        fs::rename(bar.tempPath(), target, ec);
        bar.removeFromSuperview();
        if (ec) {
            klog("Unable to move file:%@ to %@", bar.tempPath(), target);
            fs::remove(bar.tempPath(), ec);
        } else {
            klog("file downloaded and moved to %@", target);
            setVidTheme(target);
        }
    } else {
        // 3. Into the library, under a free name; the description follows the file.
        const std::string filed =
            filing::fileUnderFreeName(bar.tempPath(), documentsFolder(), name);
        if (filed.empty()) {
            std::error_code ec;
            fs::remove(bar.tempPath(), ec);
            if (!download.sidecar.empty())
                fs::remove(download.sidecar, ec);
        } else if (!download.description.empty()) {
            filing::writeAtomically(sidecarPath(filed), download.description);
        }
        klog("filed %@ as %@", suggested, filed);
        if (!filed.empty() && name != saved) {
            // The name asked for is one the library hides: the bar stays to say where the
            // file went, until the panel is hidden or the next download starts.
            bar.setFiledAs(filed);
            downloads.active.push_back(download);
        } else {
            bar.removeFromSuperview();
        }
    }
    // 4. The panel goes once nothing in it is under way.
    layoutDownloadBars();
    bool panelBusy = std::any_of(downloads.active.begin(), downloads.active.end(),
                                 [this](const DownloadsState::Download& d) {
                                     return d.bar->superview() == downloads.uiProgressView.get();
                                 });
    if (!panelBusy)
        downloads.uiDownloadView->setHidden(true);
    // 5. The browser editions show what was downloaded.
    if (!edition.isMarlin()) {
        const std::string page = companion::baseURL(companion::kDownloadsPage);
        if (downloads.openInNewTab)
            downloads.openInNewTab(page);
        else
            klog("no browser to show %@", page);
    }
    // 6. The library lists the file.
    updateGrid();
}

void BrowseriPadViewController::downloadFailed(DownloadBar& bar,
                                               const platform::net::URLError& error) {
    klog("download failed: %@ (%@)", error.message, bar.url());
    // Nothing was filed, so nothing is described.
    for (auto& d : downloads.active)
        if (d.bar.get() == &bar && !d.sidecar.empty()) {
            std::error_code ec;
            fs::remove(d.sidecar, ec);
            d.sidecar.clear();
        }
    // The bar stays and says why; the panel stays shown.
    if (bar.superview() == downloads.uiProgressView.get())
        downloads.uiDownloadView->setHidden(false);
}

void BrowseriPadViewController::offerPartialDownloads() {
    const std::string docs = documentsFolder();
    const auto now = fs::file_time_type::clock::now();
    std::vector<PartialDownload> offers;
    std::vector<fs::path> partials;
    std::error_code ec;
    for (fs::directory_iterator it(docs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("tempFile") && !name.ends_with(".json"))
            partials.push_back(it->path());
    }
    for (const auto& path : partials) {
        const std::string record = PartialDownload::recordPathOf(path.string());
        auto partial = PartialDownload::read(record);
        std::error_code e;
        auto age = now - fs::last_write_time(path, e);
        if (!partial || e || age > kPartialDownloadLife) {
            // Nothing writes these at start: a file without its record, or one left too long,
            // is never coming back.
            klog("removing the partial download %@", path.string());
            fs::remove(path, e);
            fs::remove(record, e);
            continue;
        }
        offers.push_back(*partial);
    }
    // Records whose file is gone.
    for (fs::directory_iterator it(docs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code e;
        if (name.starts_with("tempFile") && name.ends_with(".json") &&
            !fs::exists(it->path().string().substr(0, it->path().string().size() - 5), e))
            fs::remove(it->path(), e);
    }
    for (const auto& partial : offers) {
        std::string name = filing::visibleFileName(
            filing::savedFileName(DownloadBar::suggestedNameOf(partial.url)), listingHides);
        auto alert = showPrompt(PromptTag::None, "Resume Download",
                                platform::formatLog("%@ was broken off after %@ bytes.",
                                                    {name, std::to_string(partial.size)}),
                                {"Discard", "Resume"});
        alert->setDismissal([this, partial](ui::AlertView&, int index) {
            if (index == 1 && resumeDownload(partial))
                return;
            std::error_code e;
            fs::remove(partial.tempPath, e);
            fs::remove(PartialDownload::recordPathOf(partial.tempPath), e);
        });
    }
}

std::shared_ptr<DownloadBar>
BrowseriPadViewController::resumeDownload(const PartialDownload& partial) {
    klog("resume download %@", partial.url);
    if (!downloads.barReceiver)
        downloads.barReceiver = std::make_unique<BarReceiver>(*this);
    auto bar = DownloadBar::resume(
        partial, ui::Rect(0, 0, downloads.uiProgressView->frame().width(), kBarHeight),
        kDownloadTimeout, downloads.barReceiver.get());
    if (!bar)
        return nullptr;
    downloads.uiProgressView->addSubview(bar);
    downloads.active.push_back({bar, partial.description, {}});
    layoutDownloadBars();
    downloads.uiDownloadView->setHidden(false);
    downloads.uiDownloadView->setAlpha(1);
    view_->bringSubviewToFront(downloads.uiDownloadView.get());
    return bar;
}

void BrowseriPadViewController::hideDownloads() {
    std::erase_if(downloads.active, [](const DownloadsState::Download& d) {
        if (d.bar->state() == DownloadBar::State::Loading)
            return false;
        d.bar->removeFromSuperview();
        return true;
    });
    layoutDownloadBars();
    downloads.uiDownloadView->setHidden(true);
}

} // namespace kestrel
