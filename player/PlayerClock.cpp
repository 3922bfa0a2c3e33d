/*
 * Turns timestamps, queue lengths and sample counts into timing decisions, which the caller has to
 * carry out. Only the timestamp mapping keeps state between calls, so it needs pictures in display
 * order.
 */
#include "player/PlayerClock.h"

#include <chrono>
#include <cstdint>

int64_t wallClockMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int chooseScalerQuality(size_t packetsLeft, int previous) {
    if (packetsLeft < 30)
        return kScalePoint;
    // The gap from 30 to 90 stops the quality flickering around one threshold.
    if (packetsLeft > 90)
        return kScaleFastBilinear;
    return previous;
}

double VideoTimestamps::presentationTime(int64_t dts, int64_t reordered, int num, int den) {
    int64_t t = 0;
    if (dts != INT64_MIN)
        t = dts;
    else if (reordered != INT64_MIN)
        t = reordered;
    if (t < 0)
        t = 0;
    if (den == 0 || num == 0)
        return 0;
    // The limit in ticks: 3600 s at 1/1000 is 3600000.
    auto limit = static_cast<int64_t>(jumpLimit * den / num);
    if (previous > t) {
        offset += previous - t;
    } else if (previous > 0 && t - previous > limit) {
        // With previous 100, step 4 and t 5000 in whole seconds, offset drops by 4896 and the
        // result is 104 s.
        offset -= t - previous - step;
    } else if (t > previous) {
        step = t - previous;
    }
    previous = t;
    return static_cast<double>(t + offset) * num / den * 1000000.0;
}

AudioClockStep audioClockStep(double sampleTime, double sampleRate, float seekTime, double nextPts,
                              int lastProgress, bool lagCorrection) {
    AudioClockStep s;
    float pos0 = sampleRate > 0 ? static_cast<float>(sampleTime / sampleRate) : 0.0f;
    if (seekTime == kSeekTimeUnknown) {
        s.report = true;
        s.progress = static_cast<int>(pos0);
        return s;
    }
    s.known = true;
    s.position = pos0 + seekTime;
    int p = static_cast<int>(s.position);
    // After a backward seek nothing is reported until the caller lowers lastProgress.
    if (lastProgress < p) {
        s.report = true;
        s.progress = p;
    }
    s.d = static_cast<float>(nextPts / 1000000.0) - s.position;
    if (lagCorrection) {
        s.pauseOutput = s.d < -0.6f;
        s.startOutput = s.d > 0;
    }
    // Pictures 0.5 s ahead give +500000, so later frames fall due half a second later.
    s.startShift = static_cast<int64_t>(s.d * 1000000.0f);
    return s;
}
