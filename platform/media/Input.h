// Opening an input for one of the FFmpeg players and the media probe.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/media/FFmpegPtr.h"
#include "platform/media/NetworkProxy.h"

namespace platform::media {

// A network read that gets no byte for this long fails with AVERROR(ETIMEDOUT): a stalled
// station is noticed instead of playing silence for ever.
inline constexpr std::chrono::seconds kNetworkReadTimeout{8};
// Opening a network input (connecting, headers, the first packets) ends after this long.
inline constexpr std::chrono::seconds kNetworkOpenTimeout{12};


// What ends a blocking wait inside FFmpeg: the owner's quit flag, or a deadline passed. It is
// looked at from the thread that reads, and must outlive the context it is installed in.
class InputInterrupt {
public:
    using Clock = std::chrono::steady_clock;

    explicit InputInterrupt(const std::atomic<bool>* quit = nullptr) : quit_(quit) {}
    InputInterrupt(const InputInterrupt&) = delete;
    InputInterrupt& operator=(const InputInterrupt&) = delete;

    // The waits in progress and to come give up at `deadline`.
    void expireAt(Clock::time_point deadline) { deadline_ = deadline.time_since_epoch().count(); }
    void expireIn(Clock::duration d) { expireAt(Clock::now() + d); }
    void noDeadline() { deadline_ = 0; }
    bool interrupted() const;
    // Installs this as the context's interrupt callback.
    void installIn(AVFormatContext* ctx) const;

private:
    const std::atomic<bool>* quit_;
    std::atomic<Clock::rep> deadline_{0};
};

// Opens the container (no stream information read yet) with the interrupt installed and,
// for a network address, the read timeout. Null with `error` set on failure.
FormatContextPtr openFormat(const std::string& url, const InputInterrupt& interrupt, int& error);

// The step at which opening an input failed.
enum class OpenFailure { None, Open, StreamInfo };

struct OpenedInput {
    FormatContextPtr input; // null when a step failed
    OpenFailure failure = OpenFailure::None;
    int error = 0; // FFmpeg's code for the failed step
};

// Opens a path or address and reads its stream information; a network address gets the read
// timeout. With `interrupt`, a blocking read gives up once the flag is set.
OpenedInput openInput(const std::string& url, const std::atomic<bool>* interrupt = nullptr);
// The same with an interrupt of the caller's, which must outlive the context: the opening
// of a network address as a whole also ends after kNetworkOpenTimeout.
OpenedInput openInput(const std::string& url, InputInterrupt& interrupt);

// The picture and sound streams FFmpeg judges best (-1 where there is none); cover art is
// not a picture stream, and the sound is the one that goes with the chosen picture.
struct BestStreams {
    int video = -1;
    int audio = -1;
};
BestStreams bestStreams(AVFormatContext* input);

} // namespace platform::media
