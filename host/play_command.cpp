/*
 * Plays one input from start to end on the main run loop and prints progress, alerts and a closing
 * line of figures. The options choose the audio backend, the display and one of two players:
 * APlayer for sound only, Player for picture and sound. Either one reports to a PlayDelegate,
 * which may ask once for a seek; the request is posted to the run loop, which runUntilDone keeps
 * turning. The player has to be let go before its delegate, as it holds the delegate's address.
 */
#include "host/play_command.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/AudioQueue.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/display/Display.h"
#include "platform/ui/Window.h"
#include "player/APlayer.h"
#include "player/Player.h"

namespace {

struct PlayOptions {
    bool hd = false;
    bool audioOnly = false;
    bool sync = true;
    // Empty when no seek was asked for; seekAt has a meaning only together with it.
    std::optional<float> seekFraction;
    int seekAt = 0;
    std::string display = "none";
    std::string audio = "auto";
    std::string input;
};

void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "kestrel play: %s\n"
                 "usage: kestrel play [--hd] [--audio-only] [--seek FRACTION@SECONDS] [--no-sync]\n"
                 "                    [--display none|window|png:DIR] [--audio auto|null|pulse] "
                 "FILE|URL\n",
                 problem.c_str());
}

std::optional<PlayOptions> parse(const std::vector<std::string>& args) {
    PlayOptions o;
    bool plainOnly = false; // after "--"
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!plainOnly && a == "--") {
            plainOnly = true;
            continue;
        }
        // Prints the usage itself when no word follows, so the callers only have to return. On
        // success it moves i past the value.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                usage(a + " needs a value");
                return std::nullopt;
            }
            return args[++i];
        };
        if (plainOnly) {
            if (!o.input.empty()) {
                usage("one input only");
                return std::nullopt;
            }
            o.input = a;
        } else if (a == "--hd") {
            o.hd = true;
        } else if (a == "--audio-only") {
            o.audioOnly = true;
        } else if (a == "--no-sync") {
            o.sync = false;
        } else if (a == "--seek") {
            auto v = value();
            if (!v)
                return std::nullopt;
            float f = 0;
            int at = 0;
            char extra = 0;
            // The %c catches trailing text: "0.5@10" converts 2 items, "0.5@10s" converts 3 and
            // "0.5" only 1, so just the first passes. Writing the range as !(f >= 0 && f <= 1)
            // also refuses NaN, for which both comparisons are false.
            if (std::sscanf(v->c_str(), "%f@%d%c", &f, &at, &extra) != 2 || !(f >= 0 && f <= 1) ||
                at < 0) {
                usage("--seek takes FRACTION@SECONDS, a fraction from 0 to 1");
                return std::nullopt;
            }
            o.seekFraction = f;
            o.seekAt = at;
        } else if (a == "--display") {
            auto v = value();
            if (!v)
                return std::nullopt;
            // The length test refuses "png:" without a folder after it.
            if (*v != "none" && *v != "window" && !(v->rfind("png:", 0) == 0 && v->size() > 4)) {
                usage("--display takes none, window or png:DIR");
                return std::nullopt;
            }
            o.display = *v;
        } else if (a == "--audio") {
            auto v = value();
            if (!v)
                return std::nullopt;
            if (*v != "auto" && *v != "null" && *v != "pulse") {
                usage("--audio takes auto, null or pulse");
                return std::nullopt;
            }
            o.audio = *v;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            usage("unknown option " + a);
            return std::nullopt;
        } else if (o.input.empty()) {
            // A lone "-" arrives here too, because the option test above lets it pass as an input.
            o.input = a;
        } else {
            usage("one input only");
            return std::nullopt;
        }
    }
    if (o.input.empty()) {
        usage("no input given");
        return std::nullopt;
    }
    return o;
}

// Prints every report; asks for the seek once the position reaches its second.
class PlayDelegate : public ZNPlayerDelegate, public ZNMkvPlayerDelegate {
public:
    // Keeps a reference to the options, which must therefore outlive the delegate.
    PlayDelegate(const PlayOptions& o, std::function<void()> requestSeek)
        : options_(o), requestSeek_(std::move(requestSeek)) {}

    void setProgressDuration(int progress, int duration) override {
        std::printf("progress %d/%d\n", progress, duration);
        std::fflush(stdout);
        // Audio-only progress is divided by 100 to get seconds, so a report of 1250 counts as
        // second 12. The printed line keeps the number as it came.
        int seconds = options_.audioOnly ? progress / 100 : progress;
        if (options_.seekFraction && !seekAsked_ && seconds >= options_.seekAt) {
            // Set before the request goes out, so that a later report, also past the chosen
            // second, does not ask again.
            seekAsked_ = true;
            requestSeek_();
        }
    }
    float getSeekTo() override { return options_.seekFraction.value_or(0); }
    bool audioLagPause() override { return true; }
    void stopPlaying() override { stopped_ = true; }
    void audioStart() override {}
    void vidEnded() override {}

private:
    const PlayOptions& options_;
    std::function<void()> requestSeek_;
    std::atomic<bool> seekAsked_{false};
    std::atomic<bool> stopped_{false};
};

// Nearest-rank percentile: the smallest value with at least the share q of all values at or below
// it. Five values with q = 0.5 give ceil(2.5) = 3, the third in order; ten with q = 0.95 give the
// tenth. The vector is taken by value because it gets sorted.
double percentile(std::vector<float> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[i == 0 ? 0 : std::min(i, v.size()) - 1];
}

// Runs the main loop until the player ends or shows its "Could not open media." alert.
template <class P> bool runUntilDone(P& player) {
    platform::RunLoop& loop = platform::RunLoop::main();
    bool refused = false;
    // After the player has finished, the loop goes on while runOnce(0) still returns true. A
    // posted seek refers to the caller's player variable, so it should run while that variable
    // exists.
    while (!player.finished() || loop.runOnce(0)) {
        loop.runOnce(0.05);
        // An alert is printed as one line and answered with button 0, without waiting for a click.
        if (auto alert = platform::ui::Window::shared().frontAlert()) {
            std::printf("alert \"%s\" \"%s\"\n", alert->title().c_str(), alert->message().c_str());
            refused = true;
            alert->dismissWithButtonIndex(0);
        }
    }
    return !refused;
}

} // namespace

int runPlayCommand(const std::vector<std::string>& args) {
    auto options = parse(args);
    if (!options)
        return 2;
    // The device is a local that has to outlive the player. Device, audio backend and display are
    // all set before either kind of player is created.
    platform::HostDevice device;
    platform::Device::setCurrent(&device);
    platform::AudioQueue::setBackend(options->audio);
    platform::Display::setShared(platform::Display::make(options->display));

    int code = 0;
    if (options->audioOnly) {
        std::shared_ptr<APlayer> player;
        // The player is captured by reference because it does not exist yet: create needs the
        // delegate's address first. Posting makes the seek run from the main loop and not inside
        // the player's own progress report.
        PlayDelegate delegate(
            *options, [&player] { platform::RunLoop::main().post([&player] { player->seek(); }); });
        player = APlayer::create(options->input, &delegate);
        runUntilDone(*player);
        // The line has the same fields as the one for video, with zeros for the picture, so both
        // modes can be read the same way.
        if (!player->opened())
            code = 1;
        else
            std::printf("played presented=0 dropped=0 seeks=%llu av_offset_median_ms=0 "
                        "av_offset_p95_ms=0\n",
                        static_cast<unsigned long long>(player->seeks()));
        // The delegate was declared after the player and would be destroyed first; the explicit
        // reset ends this hold on the player while the delegate still exists.
        player.reset();
    } else {
        // A landscape-held phone (or tablet for HD) screen: portrait surface, quarter-turned
        // picture.
        platform::ui::Rect frame =
            options->hd ? platform::ui::Rect(0, 0, 768, 1024) : platform::ui::Rect(0, 0, 320, 480);
        std::shared_ptr<Player> player;
        PlayDelegate delegate(
            *options, [&player] { platform::RunLoop::main().post([&player] { player->seek(); }); });
        // Unlike APlayer::create, the result is tested for null before use, which stands for a
        // missing drawing surface.
        player = Player::create(frame, options->input, options->hd ? 512 : 256, &delegate,
                                options->sync);
        if (!player) {
            std::fprintf(stderr, "kestrel play: no drawing surface\n");
            return 1;
        }
        player->setClockEnabled(options->sync);
        runUntilDone(*player);
        if (!player->opened()) {
            code = 1;
        } else {
            PlayerStats s = player->stats();
            std::vector<float> ms;
            // The sign is dropped, so sound running early and running late count alike: an offset
            // of -0.04 becomes 40 ms.
            for (float d : s.avOffsets)
                ms.push_back(std::fabs(d) * 1000);
            std::printf("played presented=%llu dropped=%llu seeks=%llu av_offset_median_ms=%.1f "
                        "av_offset_p95_ms=%.1f\n",
                        static_cast<unsigned long long>(s.presented),
                        static_cast<unsigned long long>(s.dropped),
                        static_cast<unsigned long long>(s.seeks), percentile(ms, 0.5),
                        percentile(ms, 0.95));
        }
        player.reset();
    }
    std::fflush(stdout);
    platform::Display::setShared(nullptr);
    platform::Device::setCurrent(nullptr);
    return code;
}
