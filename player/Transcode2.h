// The video optimiser: remuxes a video the movie player cannot open into an MP4 holding its
// video streams and a companion audio file holding its first audio stream. Packets are
// copied as they are; nothing is decoded or encoded.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kestrel {

class Transcode2 {
public:
    // How a run reports: both are called on the run's thread.
    struct Reporter {
        // Progress for the video file's path: 0 at the start, the fraction read, 100 at the end.
        std::function<void(float progress, const std::string& file)> progress;
        // The outputs now exist and the library should list them.
        std::function<void()> updateGrid;
    };

    // `documents` is the folder the outputs go to.
    Transcode2(std::string documents, Reporter reporter);

    // Logs both paths and starts `transcode` on a thread of its own; the nominal output path
    // is not written. The returned thread is detached unless the caller keeps it.
    std::thread test2WithOutFile(const std::string& input, const std::string& output);

    // One full run. False when the input could not be opened.
    bool transcode(const std::string& input);

    // Output paths for an input (escapes removed from an address's last component).
    static std::string videoOutputPath(const std::string& input, const std::string& documents);
    static std::string audioOutputPath(const std::string& input, const std::string& documents);
    // The last path component as a file name: percent escapes removed for an address.
    static std::string outputBaseName(const std::string& input);

    std::string inFile, outVideo, outAudio;
    // Why the last transcode() failed; its outputs are removed.
    std::string failure;
    bool fullRun = true;

private:
    void reportProgress(float progress);

    std::string documents_;
    Reporter reporter_;
};

} // namespace kestrel
