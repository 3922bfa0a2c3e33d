// What the downloads side owns: the download panel with its bars, the metadata requests
// under way, the Dropbox panel and its buttons, and the subtitle search buttons of the info
// panel. Main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "downloads/CustomURLConnection.h"
#include "downloads/DownloadBar.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace kestrel {

class ZNDropboxDownloader;
class ZNDropboxDownloaderDelegate;

struct DownloadsState {
    DownloadsState() = default;
    DownloadsState(const DownloadsState&) = delete;
    DownloadsState& operator=(const DownloadsState&) = delete;
    // What is under way stops with the controller: nothing answers into it afterwards.
    ~DownloadsState() {
        for (auto& request : metaRequests)
            request->cancel();
        // A download under way is kept for the next start when it can be resumed.
        for (auto& download : active)
            download.bar->suspend();
    }

    std::shared_ptr<platform::ui::Button> dropboxButton, dropboxButton2;
    std::shared_ptr<platform::ui::Button> subSearchButton, ccSearchButton;

    // ---- Download manager ----
    // The download panel and the area its bars stack in.
    std::shared_ptr<platform::ui::View> uiDownloadView, uiProgressView;
    std::shared_ptr<platform::ui::Button> hideDownloadsButton;
    // One per download started: its bar (on the screen until the file is filed; a failed
    // one stays to say why until the panel is hidden), and for a download from a page its
    // description, written beside the file under the name it is filed under.
    // `sidecar` is the description written before the transfer began, removed again if the
    // download fails.
    struct Download {
        std::shared_ptr<DownloadBar> bar;
        std::string description;
        std::string sidecar;
    };
    std::vector<Download> active;
    std::unique_ptr<DownloadBarDelegate> barReceiver;
    // Set by the browser: opens an address in a new foreground tab (the downloaded-videos
    // page once a download is filed) and hides the browser (before an optimised download).
    std::function<void(const std::string& address)> openInNewTab;
    std::function<void()> hideBrowser;
    // Set by the browser: puts an address into the address bar and enters it (the companion
    // service's metadata search).
    std::function<void(const std::string& address)> gotoAddress;

    // ---- Metadata lookup ----
    // Lookups and "setmeta" answers under way; each removes itself when answered.
    std::vector<std::shared_ptr<CustomURLConnection>> metaRequests;
    std::unique_ptr<CustomURLConnectionDelegate> metaReceiver;
    // A listing of a large folder asks about many files at once: a few go out at a time and
    // the others wait, in order, as (address, tag). Every question waiting or under way is
    // in `metaAsked` (tag, newline, address), so none is asked twice meanwhile.
    static constexpr size_t kMetaLookupsAtOnce = 4;
    std::deque<std::pair<std::string, std::string>> metaWaiting;
    std::unordered_set<std::string> metaAsked;

    // ---- Dropbox ----
    std::shared_ptr<ZNDropboxDownloader> dbd;
    std::shared_ptr<ZNDropboxDownloaderDelegate> dbdReceiver;
};

} // namespace kestrel
