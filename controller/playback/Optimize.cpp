// The controller's side of the video optimiser: when to offer it, the codec and free-space
// checks, and starting a run.
#include <filesystem>

#include <sys/statvfs.h>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Editions.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "player/FFLinkChecker.h"
#include "player/Transcode2.h"

namespace kestrel {

namespace fs = std::filesystem;
using platform::klog;

// Returns the free bytes of the volume that holds the first documents directory, which must exist
// in the list. A failed query returns 0, which optimizeChosen takes as too little room for any
// file that is not empty.
std::uint64_t BrowseriPadViewController::getFreeDiskspace() {
    const std::string docs = platform::Application::shared().documentDirectories().front();
    std::uint64_t total = 0, free = 0;
    bool ok = false;
    // A query set in the playback state replaces the system call and reports success through its
    // result.
    if (playback.fileSystemSpace) {
        ok = playback.fileSystemSpace(docs, total, free);
    } else {
        struct statvfs st {};
        if (::statvfs(docs.c_str(), &st) == 0) {
            // Block counts are in units of f_frsize. They are widened before the multiplication,
            // since 2,000,000 blocks of 4096 bytes are 8,192,000,000, more than 32 bits hold.
            total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
            // f_bavail counts the blocks open to ordinary processes, without those reserved for
            // the superuser.
            free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
            ok = true;
        }
    }
    if (!ok) {
        klog("Error Obtaining System Memory Info: Domain = %@, Code = %@", "statvfs",
             std::to_string(errno));
        return 0;
    }
    klog("Memory Capacity of %llu MiB with %llu MiB Free memory available.",
         static_cast<unsigned long long>(total / 1048576),
         static_cast<unsigned long long>(free / 1048576));
    return free;
}

void BrowseriPadViewController::transCode() {
    const std::string out = library.curDir + "/out2.mp4";
    std::error_code ec;
    // remove also returns false when there was no such file, so this message is normal on a first
    // run and does not stop the work. The path is only cleared and logged here; the run is given
    // the documents directory instead.
    if (!fs::remove(out, ec))
        klog("Unable to delete file: %@", out);
    updateGrid();
    hideInfoView();
    library.videoGrid->setHidden(false);
    klog("transcode %@ to %@", playback.vidUrl.get(), out);
    Transcode2 run(platform::Application::shared().documentDirectories().front(),
                   transcodeReporter());
    // A new attempt forgets the file's earlier failure; optimizeFailed records it again if this
    // one fails too.
    library.optimizeFailures.erase(playback.vidUrl.get());
    klog("in: %@", playback.vidUrl.get());
    klog("out: %@", out);
    // The run's own copy tells, at its end, why it failed.
    playback.transcodeRuns.emplace_back([this, run, input = playback.vidUrl.copy()]() mutable {
        // The input was copied when the run was set up, so choosing another file meanwhile does
        // not change what is converted or which file a failure is reported for.
        if (run.transcode(input))
            return;
        std::string why = run.failure.empty() ? "The file cannot be opened." : run.failure;
        // optimizeFailed changes the grid and shows an alert, so it is posted and not called from
        // within the run.
        postWhileAlive([this, input, why] { optimizeFailed(input, why); });
    });
}

// A failed run has removed what it wrote: the grid loses the unfinished tile, the file's own
// tile says it failed, and an alert says why.
void BrowseriPadViewController::optimizeFailed(const std::string& input, const std::string& why) {
    klog("optimize failed: %@: %@", input, why);
    library.optimizeFailures[input] = why;
    // Failures are keyed by the input, unfinished work by the output path. That path is worked out
    // again from the same directory transCode gives the run; a different one would leave the entry
    // behind. Both changes precede updateGrid so that the refresh sees them.
    library.inProduction.erase(Transcode2::videoOutputPath(
        input, platform::Application::shared().documentDirectories().front()));
    updateGrid();
    showPrompt(PromptTag::None, "Optimizing Failed",
               fs::path(input).filename().string() + " could not be optimized: " + why, {"Close"});
}

void BrowseriPadViewController::transcodeVideo() {
    const Edition e = Edition::current();
    // The general codec check applies to every edition, the DTS check only to Marlin editions that
    // are not Vexmoor. Failing either one refuses the file before anything is deleted or started.
    if (!FFLinkChecker::canPlayCodec(playback.vidUrl.get(), FFLinkChecker::audioGate(e)) ||
        (e.isMarlin() && !e.isVexmoor() &&
         !FFLinkChecker::canPlayCodecDTS(playback.vidUrl.get(), FFLinkChecker::audioGate(e)))) {
        showPrompt(
            PromptTag::None, "Audio Codec Unavailable",
            "This file cannot be played as it contains audio encoded with a proprietary codec.",
            {"Close"});
        return;
    }
    transCode();
}

void BrowseriPadViewController::transcodeAction() {
    klog("transcode action");
    transcodeVideo();
}

void BrowseriPadViewController::optimizeChosen() {
    browser.browserView->setHidden(true);
    std::error_code ec;
    std::uint64_t size = fs::file_size(playback.vidUrl.get(), ec);
    // On an error file_size returns the largest possible value, which would always look like too
    // little space. With 0 the check passes, and the run itself reports a file it cannot open.
    if (ec)
        size = 0;
    std::uint64_t free = getFreeDiskspace();
    // The source's size serves as the estimate of the room needed; exactly that much free space is
    // enough.
    if (free < size) {
        // Whole mebibytes, rounded down: 1,500,000,000 bytes show as 1430.
        int mb = static_cast<int>(size / 1048576);
        showPrompt(
            PromptTag::None, "Error",
            platform::formatLog("You do not have enough disk space. This requires %d MB", {mb}),
            {"Close"});
        // The shortage does not forbid the run: "Continue", index 1, starts it anyway, and
        // "Cancel" leaves everything as it was.
        showPrompt(PromptTag::DiskSpaceWarning, "Disk Space Warning",
                   platform::formatLog("Optimizing this file  %d MB free space", {mb}),
                   {"Cancel", "Continue"}, [this](platform::ui::AlertView&, int index) {
                       if (index == 1)
                           transCode();
                   });
        return;
    }
    transCode();
}

Transcode2::Reporter BrowseriPadViewController::transcodeReporter() {
    Transcode2::Reporter reporter;
    // The run reaches the grid only through the delegate's forwarders, on the main thread.
    reporter.progress = [this](float progress, const std::string& file) {
        // The shared services may be absent, in which case the controller's own method is called
        // directly.
        if (auto* app = ControllerServices::shared())
            app->setTransProgressForFile(progress, file);
        else
            setTransProgressForFile(progress, file);
    };
    // Without the services the refresh is posted, because the run may report from a thread that
    // must not touch the views.
    reporter.updateGrid = [this] {
        if (auto* app = ControllerServices::shared())
            app->updateGrid();
        else
            postWhileAlive([this] { updateGrid(); });
    };
    return reporter;
}

} // namespace kestrel
