// What the players tell the one who plays them: the own player (Player) and the sound-only
// player (APlayer) report through these, from their threads as each method says.
#pragma once

class ZNPlayerDelegate {
public:
    virtual ~ZNPlayerDelegate() = default;
    // Decode thread: position and duration in whole seconds.
    virtual void setProgressDuration(int progress, int duration) = 0;
    // Main thread, inside seek(): the target as a fraction 0…1 of the duration.
    virtual float getSeekTo() = 0;
    // Decode thread: whether audio-lag correction is on.
    virtual bool audioLagPause() = 0;
    // Decode thread: playback has ended.
    virtual void stopPlaying() = 0;
};

class ZNMkvPlayerDelegate {
public:
    virtual ~ZNMkvPlayerDelegate() = default;
    virtual void stopPlaying() = 0;
    // Position in hundredths of a second; duration in whole seconds.
    virtual void setProgressDuration(int progress, int duration) = 0;
    virtual float getSeekTo() = 0;
    // The output has started (at first and after every resume).
    virtual void audioStart() = 0;
    // After stopPlaying, at the end of the input.
    virtual void vidEnded() = 0;
};
