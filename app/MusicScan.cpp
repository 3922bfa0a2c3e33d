// The music scan (`refreshMp3s`): the documents folder's MP3 and M4A files into the metadata
// table, when they changed since the last full scan.
#include "app/MusicScan.h"

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/KestrelAppDelegate.h"
#include "controller/BrowseriPadViewController.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace kestrel {

using platform::klog;

namespace {

double seconds(const struct statx_timestamp& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

Mp3Census takeMp3Census(const std::vector<std::string>& files) {
    Mp3Census census;
    census.count = files.size();
    for (const auto& file : files) {
        klog("MP3: %@", file);
        struct statx st {};
        if (::statx(AT_FDCWD, file.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0)
            continue;
        double newest = seconds(st.stx_mtime);
        if ((st.stx_mask & STATX_BTIME) && seconds(st.stx_btime) > newest)
            newest = seconds(st.stx_btime);
        if (newest > census.newest)
            census.newest = newest;
        census.total += st.stx_size;
    }
    return census;
}

bool mp3LibraryChanged(const Mp3Census& now, const Mp3Bookkeeping& stored) {
    return now.newest > stored.latestFile || static_cast<std::int64_t>(now.count) != stored.count ||
           now.total != stored.totalSize;
}

namespace {

Mp3Bookkeeping readBookkeeping() {
    auto& defaults = platform::UserDefaults::standard();
    Mp3Bookkeeping stored;
    stored.count = defaults.integerForKey(kMp3CountKey);
    double latest = defaults.doubleForKey(kLatestFileKey);
    stored.latestFile = latest > 0 ? latest : 0;
    std::int64_t total = defaults.integerForKey(kTotalSizeKey);
    stored.totalSize = total >= 1 ? static_cast<std::uint64_t>(total) : 0;
    return stored;
}

} // namespace

void KestrelAppDelegate::refreshMp3s() {
    // 1. One scan at a time: whoever sets the flag first scans. A scan asked for meanwhile
    // (a track deleted) is made by the running one once it has finished.
    bool expected = false;
    if (!updating.compare_exchange_strong(expected, true)) {
        mp3RescanWanted_ = true;
        return;
    }
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{updating};
    do {
        mp3RescanWanted_ = false;
        scanMp3sOnce();
    } while (mp3RescanWanted_ && !stopMp3Scan_);
}

void KestrelAppDelegate::scanMp3sOnce() {
    Mp3Bookkeeping stored = readBookkeeping();

    // 2. Every MP3, then every M4A, at any depth.
    const std::string docs = platform::Application::shared().documentDirectories().front();
    std::vector<std::string> files = recursivePathsForResourcesOfTypeInDirectory("mp3", docs);
    for (auto& f : recursivePathsForResourcesOfTypeInDirectory("m4a", docs))
        files.push_back(std::move(f));

    // 3., 4. Their count, newest time and total size against the stored ones.
    Mp3Census census = takeMp3Census(files);
    if (!mp3LibraryChanged(census, stored)) {
        klog("no refrsh - same count");
        return;
    }

    // 5. A rescan: new files are read, gone ones marked, the rest left as they are. The
    // progress shows without covering the window, and the list fills in batch by batch.
    auto onMain = [this](std::function<void()> work) {
        auto guarded = whileAlive(std::move(work));
        if (platform::RunLoop::isMainThread())
            guarded();
        else
            platform::RunLoop::main().post(std::move(guarded));
    };
    onMain([this] {
        showBusyView();
        if (busyView)
            busyView->setUserInteractionEnabled(false);
    });
    auto& defaults = platform::UserDefaults::standard();
    if (census.newest > 0)
        defaults.setDouble(kLatestFileKey, census.newest);
    if (census.total > 0)
        defaults.setInteger(kTotalSizeKey, static_cast<std::int64_t>(census.total));
    defaults.synchronize();
    const double count = static_cast<double>(files.size());
    updateMp3s(
        files,
        [&](size_t done, bool committed) {
            const double progress = count > 0 ? static_cast<double>(done) / count : 1;
            onMain([this, progress, committed] {
                loadingProgress(progress);
                if (committed && viewController && viewController->isViewLoaded())
                    viewController->updateGrid();
            });
        },
        stopMp3Scan_);
    if (stopMp3Scan_) {
        // Cut short at exit: the next scan starts over.
        defaults.setInteger(kMp3CountKey, -1);
        defaults.synchronize();
        return;
    }
    defaults.setInteger(kMp3CountKey, static_cast<std::int64_t>(files.size()));
    defaults.synchronize();
    onMain([this] {
        hideBusyView();
        // The music list shows what the scan found.
        if (viewController && viewController->isViewLoaded())
            viewController->updateGrid();
    });
}

void KestrelAppDelegate::refreshMp3sInBackground() {
    if (updating) {
        mp3RescanWanted_ = true;
        return;
    }
    if (mp3Scan_.joinable())
        mp3Scan_.join();
    mp3Scan_ = std::thread([this] { refreshMp3s(); });
}

void KestrelAppDelegate::waitForMp3Scan() {
    if (mp3Scan_.joinable())
        mp3Scan_.join();
}

void KestrelAppDelegate::stopMp3Scan() {
    stopMp3Scan_ = true;
    if (mp3Scan_.joinable())
        mp3Scan_.join();
    stopMp3Scan_ = false;
}

} // namespace kestrel
