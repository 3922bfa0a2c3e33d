// The player's timing rules in one place: the media clock and the due test, frame
// dropping, the scaler quality, rising presentation times and the audio master clock.
#pragma once

#include <cstddef>
#include <cstdint>

// Wall clock in microseconds.
int64_t wallClockMicros();

// How long until the frame at `nextPts` is due; ≤ 0 means due.
inline double frameDelay(int64_t startTime, double nextPts, int64_t now) {
    return static_cast<double>(startTime - now) + nextPts;
}
inline bool frameDue(int64_t startTime, double nextPts, int64_t now) {
    return frameDelay(startTime, nextPts, now) <= 0;
}
// The start time that makes the frame at `nextPts` due now.
inline int64_t anchoredStartTime(double nextPts, int64_t now) {
    return static_cast<int64_t>(static_cast<double>(now) - nextPts);
}

// A taken frame is dropped while the video trails the sound by more than 0.1 s, but never
// within 7 drawn frames of the last drop.
class FrameDropper {
public:
    static constexpr int kGuardFrames = 7;
    bool shouldDrop(float lag) const { return lag < -0.1f && dontSkip < 1; }
    void dropped() { dontSkip = kGuardFrames; }
    void drawn() {
        if (dontSkip > 0)
            --dontSkip;
    }
    int dontSkip = 0;
};

// FFmpeg's scaler flags.
constexpr int kScaleFastBilinear = 1;
constexpr int kScalePoint = 16;
// Few queued packets: nearest point; many: fast bilinear; in between: keep.
int chooseScalerQuality(size_t packetsLeft, int previous);

// Presentation times that keep rising when the timestamps jump back (joined files) and that
// close up a jump forward longer than the limit (a discontinuity, not a gap in the pictures):
// the picture after either follows the one before by the last step between pictures.
class VideoTimestamps {
public:
    // `dts`, `reordered`: INT64_MIN when unset. Time base num/den. Result in microseconds.
    double presentationTime(int64_t dts, int64_t reordered, int num, int den);
    void reset() { previous = offset = step = 0; }
    // The longest forward step taken as it comes, in seconds.
    void setJumpLimit(double seconds) { jumpLimit = seconds; }
    int64_t previous = 0;
    int64_t offset = 0;
    int64_t step = 0;
    double jumpLimit = 3600;
};

// One step of the audio master clock at a due frame.
struct AudioClockStep {
    bool known = false;  // the audio position is known (not waiting for a first packet)
    float position = 0;  // seconds
    bool report = false; // report `progress` to the delegate
    int progress = 0;
    float d = 0; // video ahead of sound, seconds
    bool pauseOutput = false;
    bool startOutput = false;
    int64_t startShift = 0; // added to the start time
};
constexpr float kSeekTimeUnknown = 9999;
AudioClockStep audioClockStep(double sampleTime, double sampleRate, float seekTime, double nextPts,
                              int lastProgress, bool lagCorrection);
