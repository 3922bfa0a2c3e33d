// The controller's playback operations: which player plays a file, resume positions, the
// progress display and slider, pause and play, subtitles, closing, and the background video.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "controller/BrowseriPadViewController.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "platform/Application.h"
#include "platform/AudioQueue.h"
#include "platform/Log.h"
#include "platform/MoviePlayer.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "player/APlayer.h"
#include "player/CompanionFiles.h"
#include "player/FFLinkChecker.h"
#include "player/Player.h"
#include "player/SubtitleText.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;
using platform::MoviePlayer;

namespace {

using platform::text::lower;

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool isPhone() {
    return platform::Device::current().kind() != platform::DeviceKind::Tablet;
}

constexpr const char* kCodecTitle = "Audio Codec Unavailable";
constexpr const char* kCodecMessage =
    "This file cannot be played as it contains audio encoded with a proprietary codec.";
constexpr const char* kPictureTap = "Picture";

// The own player's container: it learns when the player removes itself.
class PlayerHost : public ui::View {
public:
    PlayerHost(ui::Rect frame, std::function<void(ui::View&)> gone)
        : ui::View(frame), gone_(std::move(gone)) {}
    void willRemoveSubview(ui::View& subview) override {
        if (gone_ && !dynamic_cast<ui::TapArea*>(&subview))
            gone_(subview);
    }

private:
    std::function<void(ui::View&)> gone_;
};

// A file here, not an address: worth opening before a player is made for it.
bool isLocalFile(const std::string& url) {
    return url.find("://") == std::string::npos && !url.starts_with("http");
}

} // namespace

std::string BrowseriPadViewController::clockText(double seconds) {
    int hours = static_cast<int>(std::floor(seconds / 3600));
    int minutes = static_cast<int>(std::floor((seconds - hours * 3600.0) / 60));
    int rest = static_cast<int>(std::lround(seconds - hours * 3600.0 - minutes * 60.0));
    return platform::formatLog("%02d:%02d:%02d", {hours, minutes, rest});
}

void BrowseriPadViewController::buildPlayerViews() {
    auto& root = *view_;
    double w = root.frame().width(), h = root.frame().height();
    auto make = [](ui::View& parent, auto v) {
        parent.addSubview(v);
        return v;
    };
    playback.videoViewI = make(root, std::make_shared<ui::View>(ui::Rect(0, 0, w, h)));
    playback.backgroundImage =
        make(*playback.videoViewI, std::make_shared<ui::ImageView>(ui::Rect(0, 0, w, h)));
    root.insertSubview(playback.videoViewI, 0);
    playback.vidTopBar = make(root, std::make_shared<ui::View>(ui::Rect(0, 0, w, 70)));
    playback.vidToolBar = make(root, std::make_shared<ui::View>(ui::Rect(0, h - 60, w, 60)));
    playback.vidSlider =
        make(*playback.vidToolBar,
             std::make_shared<ui::Slider>(ui::Rect(80, 0, w - 160, 30), "Position"));
    playback.vidProgress = make(*playback.vidToolBar,
                                std::make_shared<ui::ProgressView>(ui::Rect(80, 30, w - 160, 4)));
    playback.playerPos =
        make(*playback.vidToolBar, std::make_shared<ui::Label>(ui::Rect(0, 0, 80, 30)));
    playback.playerDuration =
        make(*playback.vidToolBar, std::make_shared<ui::Label>(ui::Rect(w - 80, 0, 80, 30)));
    playback.uiPlayPause =
        make(*playback.vidTopBar, std::make_shared<ui::Button>(ui::Rect(10, 10, 44, 44), "Pause"));
    playback.uiPlayPause->setImageName("pause64.png");
    playback.stopButton =
        make(*playback.vidTopBar, std::make_shared<ui::Button>(ui::Rect(60, 10, 44, 44), "Stop"));
    playback.uiZoom =
        make(*playback.vidTopBar, std::make_shared<ui::Button>(ui::Rect(110, 10, 44, 44), "Zoom"));
    playback.uiAspect = make(*playback.vidTopBar,
                             std::make_shared<ui::Button>(ui::Rect(160, 10, 44, 44), "Aspect"));
    playback.subLabel = make(*playback.vidTopBar,
                             std::make_shared<ui::Label>(ui::Rect(210, 10, 80, 30), "Subtitles"));
    playback.subSwitch = make(*playback.vidTopBar,
                              std::make_shared<ui::Switch>(ui::Rect(290, 10, 60, 30), "Subtitles"));
    playback.audioSync = make(
        *playback.vidTopBar, std::make_shared<ui::Switch>(ui::Rect(360, 10, 60, 30), "Audio sync"));
    // Every switch carries its label, as "Subtitles" does.
    auto syncLabel = make(*playback.vidTopBar,
                          std::make_shared<ui::Label>(ui::Rect(422, 10, 56, 30), "Audio sync"));
    syncLabel->setFontSize(12);
    // Over the picture and the dark bars, texts are light.
    for (auto* label : {playback.playerPos.get(), playback.playerDuration.get(),
                        playback.subLabel.get(), syncLabel.get()})
        label->setTextColor(ui::Color::white());
    playback.playerPos->setAlignment(ui::TextAlignment::Center);
    playback.playerDuration->setAlignment(ui::TextAlignment::Center);
    playback.vidSeeking =
        make(root, std::make_shared<ui::Label>(ui::Rect(w / 2 - 80, h / 2 - 15, 160, 30)));
    playback.subtitleView =
        make(root, std::make_shared<ui::Label>(ui::Rect(20, h - 100, w - 40, 40)));
    // Settings is one of the library's buttons: beneath the browser when that shows.
    playback.settingsButton =
        std::make_shared<ui::Button>(ui::Rect(w - 350, 24, 44, 44), "Settings");
    {
        const auto& views = root.subviews();
        size_t at = views.size();
        for (size_t i = 0; i < views.size(); ++i)
            if (views[i] == shell.wifiButton2)
                at = i + 1;
        root.insertSubview(playback.settingsButton, at);
    }
    for (auto* v : std::initializer_list<ui::View*>{
             playback.vidTopBar.get(), playback.vidToolBar.get(), playback.vidSeeking.get(),
             playback.subtitleView.get(), playback.subLabel.get(), playback.subSwitch.get()})
        v->setHidden(true);
    playback.uiPlayPause->setAction([this](ui::Button&) { togglePlayPause(); });
    playback.stopButton->setAction([this](ui::Button&) { toggleVideo(); });
    playback.uiZoom->setAction([this](ui::Button&) { toggleZoom(); });
    playback.uiAspect->setAction([this](ui::Button&) { toggleAspect(); });
    playback.subSwitch->onChange = [this](ui::Switch&) { changeSubs(); };
    // The own player asks for the switch from its thread: it reads this copy.
    playback.audioSync->onChange = [this](ui::Switch& s) { playback.audioSyncOn = s.isOn(); };
    playback.vidSlider->onChange = [this](ui::Slider&) {
        dragStart();
        sliderChanged();
    };
    playback.settingsButton->setAction([this](ui::Button&) { showSettingsMenu(); });
}

// ---- Choosing the player -------------------------------------------------------------

// Chooses and starts a player for vidUrl, in the steps below.
void BrowseriPadViewController::playVideo() {
    library.videoGrid->setAlpha(1);
    klog("chck AUDIOOOOO");
    klog("vidurl: %@", playback.vidUrl.get());
    // 1. What cannot play is refused while the grid is still there. A network address is
    //    probed off the main thread: the server may be slow or say nothing at all.
    if (!isLocalFile(playback.vidUrl.get()) && !Edition::current().isMp3()) {
        probeThenPlay();
        return;
    }
    if (refusedBeforePlaying())
        return;
    startPlaying();
}

// The codec gate for a network address on a thread of its own; the answer comes back to the
// main loop, and playing goes on unless another address was chosen meanwhile.
void BrowseriPadViewController::probeThenPlay() {
    const Edition e = Edition::current();
    const std::string url = playback.vidUrl.get();
    const auto gate = FFLinkChecker::audioGate(e);
    const bool checkDts = e.isMarlin() && !e.isVexmoor();
    const unsigned generation = ++playback.probeGeneration;
    std::thread([this, alive = std::weak_ptr<char>(lifetime_), url, gate, checkDts, generation] {
        const bool playable = FFLinkChecker::canPlayCodec(url, gate) &&
                              (!checkDts || FFLinkChecker::canPlayCodecDTS(url, gate));
        postWhileAlive([this, alive, url, playable, generation] {
            if (alive.expired() || generation != playback.probeGeneration ||
                playback.vidUrl.get() != url)
                return;
            if (!playable) {
                refusePlayback(kCodecTitle, kCodecMessage);
                return;
            }
            klog("audio checked");
            startPlaying();
        });
    }).detach();
}

// Steps 2 to 5 of playVideo, once the file or address may play.
void BrowseriPadViewController::startPlaying() {
    // 2. The player's views start over; subtitles are offered when a file lies beside.
    playback.playerPos->setText("");
    playback.playerDuration->setText("");
    playback.vidProgress->setProgress(0);
    library.videoGrid->setHidden(true);
    playback.vidSlider->setValue(0);
    offerSubtitles();
    // 3. The HD edition optimises an H.264 MKV instead of playing it.
    const Edition e = Edition::current();
    if (e.isVexmoor() && !e.isMp3() && lower(playback.vidUrl.get()).ends_with(".mkv") &&
        FFLinkChecker::canIosPlay(playback.vidUrl.get())) {
        transcodeVideo();
        return;
    }
    // 4. A stored position is offered first.
    if (askedToResume())
        return;
    // 5. The background loop gives way; the player starts.
    stopBackground();
    playback.resumeAsked = false;
    playback.vidToolBar->setHidden(true);
    choosePlayer();
}

// The codec gate, and files no player can open (they would leave a black screen).
bool BrowseriPadViewController::refusedBeforePlaying() {
    const Edition e = Edition::current();
    const std::string url = playback.vidUrl.get();
    if (!e.isMp3()) {
        if (!FFLinkChecker::canPlayCodec(url, FFLinkChecker::audioGate(e)) ||
            (e.isMarlin() && !e.isVexmoor() &&
             !FFLinkChecker::canPlayCodecDTS(url, FFLinkChecker::audioGate(e)))) {
            refusePlayback(kCodecTitle, kCodecMessage);
            return true;
        }
        klog("audio checked");
    }
    if (isLocalFile(url) && !FFLinkChecker::hasDecodableStream(url)) {
        refusePlayback("Error", "Could not open media.");
        return true;
    }
    return false;
}

void BrowseriPadViewController::offerSubtitles() {
    playback.subUrl = subtitles::sidecarFor(playback.vidUrl.get());
    const bool offered = !playback.subUrl.empty();
    playback.subLabel->setHidden(!offered);
    playback.subSwitch->setHidden(!offered);
    if (!offered) {
        playback.showSubs = false;
        playback.subSwitch->setOn(false);
    }
}

// True when the resume prompt is up: its answer runs playVideo again.
bool BrowseriPadViewController::askedToResume() {
    auto& defaults = platform::UserDefaults::standard();
    const std::string url = playback.vidUrl.get();
    if (!defaults.hasKey(url) || playback.resumeAsked || url.starts_with("http"))
        return false;
    playback.resume = false;
    long long v = defaults.integerForKey(url);
    if (v < 11 || v > 59999)
        return false;
    showResumePrompt(static_cast<int>(v));
    return true;
}

// The own player for what the movie player cannot play; the movie player (with APlayer for
// a companion sound) for MP4, M4A and MP3 as the edition and the switch say.
void BrowseriPadViewController::choosePlayer() {
    const Edition e = Edition::current();
    const std::string url = playback.vidUrl.get();
    const std::string name = lower(url);
    if (e.isMp3()) {
        playInt();
        return;
    }
    klog("check format");
    const std::string streaming = companion::streamingURL("");
    if ((!name.ends_with("mp4") && !name.ends_with("m4a") && !name.ends_with("mp3")) ||
        (!streaming.empty() && url.starts_with(streaming))) {
        playFF();
        return;
    }
    if (!name.ends_with(".mp4") && !name.ends_with("m4a") && !name.ends_with("mp3")) {
        playInt();
        return;
    }
    klog("supported by ios?");
    const std::string aud = companions::soundOf(url);
    if (!aud.empty() && exists(aud)) {
        if (!FFLinkChecker::hasDecodableStream(aud))
            closeRefused("Error", "Could not open media.");
        else if (FFLinkChecker::canPlayCodec(aud, FFLinkChecker::audioGate(e)) &&
                 (!e.isMarlin() || e.isVexmoor() ||
                  FFLinkChecker::canPlayCodecDTS(aud, FFLinkChecker::audioGate(e))))
            playInt();
        else
            closeRefused(kCodecTitle, kCodecMessage);
        return;
    }
    if (library.intSwitch->isOn())
        playInt();
    else
        playFF();
}

void BrowseriPadViewController::refusePlayback(const std::string& title,
                                               const std::string& message) {
    if (library.vidPlaylist.empty()) {
        showPrompt(PromptTag::None, title, message, {"Close"});
        return;
    }
    klog("Play All skips %@: %@", playback.vidUrl.get(), message);
    postWhileAlive([this] { playNextListEntry(); });
}

// A refusal once the grid has gone: closing brings it back and goes on with Play All.
void BrowseriPadViewController::closeRefused(const std::string& title, const std::string& message) {
    if (library.vidPlaylist.empty())
        showPrompt(PromptTag::None, title, message, {"Close"});
    else
        klog("Play All skips %@: %@", playback.vidUrl.get(), message);
    toggleVideo();
}

void BrowseriPadViewController::showResumePrompt(int seconds) {
    showPrompt(PromptTag::Resume, "Resume", "Resume playing from " + clockText(seconds),
               {"No", "Yes"}, [this](ui::AlertView&, int index) {
                   playback.resumeAsked = true;
                   playback.resume = index == 1;
                   playVideo();
               });
}

void BrowseriPadViewController::playFF() {
    ++playback.playGeneration;
    playback.playerKind = PlayerKind::Own;
    playback.playing = true;
    playback.videoView->setHidden(false);
    auto f = playback.videoView->frame();
    klog("playFF x %f y %f h %f w %f", f.x(), f.y(), f.height(), f.width());
    const int generation = playback.playGeneration;
    auto container = std::make_shared<PlayerHost>(
        ui::Rect(0, 0, f.width(), f.height()),
        [this, generation](ui::View& gone) { ownPlayerGone(gone, generation); });
    container->setBackgroundColor(ui::Color::black());
    klog("player");
    playback.vidSlider->setValue(0);
    playback.lastProgress = -1;
    playback.player =
        Player::create(container->frame(), playback.vidUrl.get(), playback.frameSize, this);
    if (playback.player)
        container->addSubview(playback.player);
    auto tap = std::make_shared<ui::TapArea>(container->bounds(), kPictureTap);
    tap->onTap = [this](ui::TapArea&) { toggleDisplay2(); };
    container->addSubview(tap);
    playback.videoView->addSubview(container);
    showDisplay();
}

// Posted: the player may leave from inside a run of the main loop that is closing it.
void BrowseriPadViewController::ownPlayerGone(const ui::View& player, int generation) {
    const ui::View* gone = &player;
    postWhileAlive([this, gone, generation] {
        if (playback.playGeneration != generation || playback.player.get() != gone)
            return;
        klog("player left by itself");
        playback.closingFromPlayer = true;
        toggleVideo();
        playback.closingFromPlayer = false;
    });
}

void BrowseriPadViewController::playInt() {
    const Edition e = Edition::current();
    const std::string name = lower(playback.vidUrl.get());
    playback.playerKind = PlayerKind::None;
    playback.playing = true;
    klog("Internal Player %@", playback.vidUrl.get());
    ++playback.playGeneration;
    playback.videoViewJ->setHidden(false);
    platform::AudioSession::shared().setCategory(platform::AudioSession::Category::MediaPlayback);
    platform::AudioSession::shared().setActive(true);
    if (playback.internalPlayer)
        playback.internalPlayer->stop();
    playback.internalPlayer = MoviePlayer::create(
        name.starts_with("http") ? playback.vidUrl.get() : "file://" + playback.vidUrl.get());
    playback.internalPlayer->controlStyle = MoviePlayer::ControlStyle::None;
    playback.internalPlayer->scalingMode =
        e.isMp3() ? MoviePlayer::ScalingMode::AspectFill : MoviePlayer::ScalingMode::AspectFit;
    playback.internalPlayer->onPlaybackFinished = [this](MoviePlayer& p) {
        // The end of a movie alone is found by the position handling; the music list
        // moves on from here.
        if (Edition::current().isMp3() && &p == playback.internalPlayer.get())
            playerPlaybackDidFinish(p.finishReason());
    };
    if (e.isMp3()) {
        playback.internalPlayer->onPlaybackStateChanged = [this](MoviePlayer& p) {
            if (&p == playback.internalPlayer.get())
                publishNowPlaying();
        };
        playback.internalPlayer->onStreamTitleChanged = [this](MoviePlayer& p) {
            if (&p == playback.internalPlayer.get())
                streamTitleChanged(p);
        };
        // The length is known once the input is open.
        playback.internalPlayer->onReadyToPlay = [this](MoviePlayer& p) {
            if (&p == playback.internalPlayer.get())
                publishNowPlaying();
        };
    }
    klog("** Vid size 2");
    playback.internalPlayer->view()->setFrame(playback.videoViewJ->bounds());
    playback.videoViewJ->addSubview(playback.internalPlayer->view());
    playback.lastProgress = -1;
    const std::string aud = companions::soundOf(playback.vidUrl.get());
    if (!aud.empty() && exists(aud)) {
        // Set before APlayer starts: its first report already steers the picture.
        playback.playerKind = PlayerKind::MovieWithAPlayer;
        playback.aplayer = APlayer::create(aud, this);
        playback.internalPlayer->shouldAutoplay = false;
    } else {
        playback.playerKind = PlayerKind::Movie;
        playback.internalPlayer->useApplicationAudioSession = false;
        std::weak_ptr<MoviePlayer> weak = playback.internalPlayer;
        playback.vidProgressTimer = platform::RunLoop::main().schedule(
            1.0,
            [this, weak] {
                if (auto p = weak.lock())
                    setProgressDuration(static_cast<int>(p->currentPlaybackTime()),
                                        static_cast<int>(p->duration()));
            },
            true);
    }
    playback.moviePictureTap =
        std::make_shared<ui::TapArea>(playback.videoViewJ->bounds(), kPictureTap);
    playback.moviePictureTap->onTap = [this](ui::TapArea&) { toggleDisplay2(); };
    playback.videoViewJ->addSubview(playback.moviePictureTap);
    showDisplay();
    setProgressDuration(static_cast<int>(playback.internalPlayer->currentPlaybackTime()),
                        static_cast<int>(playback.internalPlayer->duration()));
    if (playback.playerKind == PlayerKind::Movie) {
        playback.internalPlayer->shouldAutoplay = true;
        playback.internalPlayer->play();
    } else {
        playback.internalPlayer->prepareToPlay();
    }
}

// ---- Position handling ---------------------------------------------------------------

float BrowseriPadViewController::getSeekTo() {
    return playback.seekTo.load();
}

bool BrowseriPadViewController::audioLagPause() {
    return playback.audioSyncOn;
}

void BrowseriPadViewController::stopPlaying() {
    klog("STOP PLAAYING");
    platform::RunLoop::main().postAndWait([this] {
        // A player the controller closed itself reports its stop too; by then the next
        // Play All entry may be playing, which must not be closed in its place.
        if (playback.stopsToIgnore > 0) {
            --playback.stopsToIgnore;
            return;
        }
        playback.closingFromPlayer = true;
        toggleVideo();
        playback.closingFromPlayer = false;
    });
}

void BrowseriPadViewController::audioStart() {
    klog("audiostart");
    postWhileAlive([this] {
        if (playback.internalPlayer) {
            playback.internalPlayer->shouldAutoplay = true;
            playback.internalPlayer->play();
        }
    });
}

void BrowseriPadViewController::vidEnded() {
    klog("togvid3");
    playback.vidEndedFlag = true;
    // APlayer has told stopPlaying first, which closed its playback already; close only
    // when that playback is somehow still the current one.
    const int generation = playback.playGeneration;
    postWhileAlive([this, generation] {
        if (playback.playerKind != PlayerKind::MovieWithAPlayer ||
            playback.playGeneration != generation)
            return;
        stopBackground();
        toggleVideo();
    });
}

// A player's report of its position and the file's duration. The own player and APlayer
// report from their threads, the movie player's timer from the main thread; every step
// below is safe on any of them.
void BrowseriPadViewController::setProgressDuration(int p, int d) {
    // The main thread may choose another file meanwhile: the steps work on one copy.
    const std::string url = playback.vidUrl.copy();
    // 1. The end of a movie closes its playback.
    if (showsMovie(playback.playerKind) && closeAtMovieEnd(p, d, url))
        return;
    // 2. Nothing moves while the slider is held.
    if (playback.inDrag)
        return;
    // 3. After "Yes" to the resume prompt, the first report that knows the duration seeks
    //    to the stored position; no report is shown until then.
    if (playback.resume) {
        if (d >= 11) {
            resumeFromStoredPosition(url, d);
            playback.resume = false;
        }
        return;
    }
    // 4. APlayer's report steers both players, so its alignment runs where they live.
    if (playback.playerKind == PlayerKind::MovieWithAPlayer) {
        postWhileAlive([this, p, d] {
            if (playback.playerKind == PlayerKind::MovieWithAPlayer)
                alignPicture(p, d);
        });
        return;
    }
    // 5. Keep and show the position.
    keepPosition(p, d);
}

// Reaching the end is past 97 %: a file whose last whole second never got there must not
// offer to resume at its end. APlayer counts hundredths of a second.
bool BrowseriPadViewController::closeAtMovieEnd(int p, int d, const std::string& url) {
    const bool withAPlayer = playback.playerKind == PlayerKind::MovieWithAPlayer;
    if (withAPlayer ? !(p >= 1100 && d == p / 100) : !(p >= 11 && p == d))
        return false;
    auto& defaults = platform::UserDefaults::standard();
    if (defaults.hasKey(url)) {
        defaults.removeObjectForKey(url);
        defaults.synchronize();
    }
    // The last picture stays a second before the playback closes. That second is a timer
    // of the main loop, which never waits, and one per playback however often its end is
    // reported; a timer left over from a playback already closed closes nothing.
    const int generation = playback.playGeneration;
    if (playback.closingAtEnd.exchange(generation) == generation)
        return true;
    if (withAPlayer || !Edition::current().isMp3()) {
        klog(withAPlayer ? "togvid1" : "togvid2");
        platform::RunLoop::main().schedule(
            1.0, [this, alive = std::weak_ptr<char>(lifetime_), generation] {
                if (!alive.expired() && playback.playGeneration == generation && playback.playing)
                    toggleVideo();
            });
    }
    return true;
}

void BrowseriPadViewController::resumeFromStoredPosition(const std::string& url, int d) {
    klog("resummeeeee");
    long long v = platform::UserDefaults::standard().integerForKey(url);
    float value = static_cast<float>(v) / static_cast<float>(d);
    postWhileAlive([this, value, v] {
        playback.vidSlider->setValue(value);
        seekPlayers(static_cast<double>(v), true);
    });
}

// Moves the playback to the slider's place. The own player and APlayer read seekTo; the
// movie player alone goes to `seconds`; with APlayer the picture waits, paused, until the
// sound has settled there (alignPicture).
void BrowseriPadViewController::seekPlayers(double seconds, bool resuming) {
    playback.inDrag = false;
    klog("Slider Val %f", playback.vidSlider->value());
    std::string t = platform::formatLog("%f", {playback.vidSlider->value()});
    if (playback.showSubs)
        restartSubtitles(playback.vidSlider->value() * playback.durationNum);
    playback.seekTo = std::stof(t);
    switch (playback.playerKind.load()) {
    case PlayerKind::MovieWithAPlayer:
        if (auto& movie = playback.internalPlayer) {
            movie->pause();
            if (resuming) {
                movie->shouldAutoplay = true;
            } else {
                std::weak_ptr<MoviePlayer> weak = movie;
                platform::RunLoop::main().schedule(0.1, [weak] {
                    if (auto p = weak.lock())
                        p->pause();
                });
            }
        }
        if (playback.aplayer)
            playback.aplayer->seek();
        playback.inSeek = true;
        playback.vidSeeking->setHidden(false);
        playback.vidSeeking->setText("Seeking . . .");
        playback.seekCount = 0;
        break;
    case PlayerKind::Movie:
        if (auto& movie = playback.internalPlayer) {
            movie->pause();
            movie->setCurrentPlaybackTime(seconds);
            movie->play();
        }
        break;
    case PlayerKind::Own:
    case PlayerKind::None:
    case PlayerKind::Background:
        if (playback.player)
            playback.player->seek();
        break;
    }
}

// The picture follows the sound: APlayer's position p is in hundredths of a second.
void BrowseriPadViewController::alignPicture(int p, int d) {
    {
        double dsec = p / 100.0;
        if (dsec > 5)
            postWhileAlive([this] { vidSyncMessage(); });
        else
            postWhileAlive([this] { playback.vidSeeking->setHidden(true); });
        double movieTime = playback.moviePlayerClock ? playback.moviePlayerClock()
                           : playback.internalPlayer
                               ? playback.internalPlayer->currentPlaybackTime()
                               : 0;
        playback.syncoffset = static_cast<float>(movieTime - dsec);
        auto moviePlaying = [this] {
            return playback.internalPlayer &&
                   playback.internalPlayer->playbackState() == MoviePlayer::PlaybackState::Playing;
        };
        if (playback.inSeek) {
            if (moviePlaying())
                playback.internalPlayer->pause();
            int count = ++playback.seekCount;
            if (count < 61)
                return;
            if (dsec < playback.durationNum) {
                klog("video seek to %f", dsec);
                if (playback.internalPlayer)
                    playback.internalPlayer->setCurrentPlaybackTime(dsec);
                playback.inSeek = false;
                postWhileAlive([this] { playback.vidSeeking->setHidden(true); });
                return;
            }
        }
        float off = playback.syncoffset;
        if (off > -0.1f && off < 0.1f)
            postWhileAlive([this] { playback.vidSeeking->setHidden(true); });
        if (off > 0.1f) {
            if (playback.internalPlayer)
                playback.internalPlayer->pause();
            if (playback.aplayer)
                playback.aplayer->fplay();
        } else {
            postWhileAlive([this] { playback.vidSeeking->setHidden(true); });
            if (playback.playing && playback.internalPlayer &&
                playback.internalPlayer->playbackState() != MoviePlayer::PlaybackState::Playing) {
                playback.internalPlayer->shouldAutoplay = true;
                playback.internalPlayer->play();
                klog("playafterdelay");
            }
            if (off < 0) {
                postWhileAlive([this] {
                    playback.vidSeeking->setText("Seeking . . .");
                    playback.vidSeeking->setHidden(false);
                });
                if (playback.aplayer)
                    playback.aplayer->fpause();
            }
        }
        p = static_cast<int>(dsec);
    }
    keepPosition(p, d);
}

// The resume position and the progress shown, for a position in whole seconds.
void BrowseriPadViewController::keepPosition(int p, int d) {
    auto& defaults = platform::UserDefaults::standard();
    if (p == playback.lastProgress)
        return;
    // Any thread: the own player's reports come here from its thread.
    const std::string url = playback.vidUrl.copy();
    // The last whole second counts as the end too: with positions in whole seconds a track
    // under 34 s never reports 97 % before it ends.
    if (d >= 11 && static_cast<double>(p) / d < 0.97 && d - p > 1) {
        defaults.setInteger(url, p);
    } else if (defaults.hasKey(url)) {
        defaults.removeObjectForKey(url);
    }
    defaults.synchronize();
    playback.lastProgress = p;
    if (playback.inDrag || playback.playerKind == PlayerKind::Background)
        return;
    playback.progressNum = p;
    playback.durationNum = d;
    if (playback.showSubs)
        postWhileAlive([this] { displaySubtitle(); });
    if (playback.displayShown)
        postWhileAlive([this] { updateProgressView(); });
}

void BrowseriPadViewController::vidSyncMessage() {
    if (playback.playerKind != PlayerKind::MovieWithAPlayer) {
        playback.vidSeeking->setHidden(true);
        return;
    }
    if (std::fabs(playback.syncoffset.load()) >= 1) {
        playback.vidSeeking->setText("Syncing audio . . .");
        playback.vidSeeking->setHidden(false);
    } else {
        playback.vidSeeking->setHidden(true);
    }
}

void BrowseriPadViewController::updateProgressView() {
    if (!playback.playing)
        return;
    const PlayerKind kind = playback.playerKind;
    if (kind == PlayerKind::MovieWithAPlayer &&
        !(playback.internalPlayer &&
          playback.internalPlayer->playbackState() == MoviePlayer::PlaybackState::Playing))
        return;
    if (playback.inDrag || kind == PlayerKind::Background)
        return;
    double pn = playback.progressNum, dn = playback.durationNum;
    double r = dn > 0 ? pn / dn : 0;
    if (!(r > 0.01 && r < 1))
        r = 0;
    playback.vidProgress->setProgress(static_cast<float>(r));
    if (pn > 0 && pn <= dn) {
        playback.playerPos->setText(clockText(pn));
        playback.playerDuration->setText(clockText(dn));
    }
    if (r > 0.9) {
        playback.vidProgress->setHidden(true);
    } else {
        playback.uiZoom->setHidden(Edition::current().isMp3());
        playback.uiAspect->setHidden(showsMovie(kind));
        shell.wifiButton->setHidden(true);
        shell.wifiButton2->setHidden(true);
        playback.settingsButton->setHidden(true);
    }
    playback.vidSlider->setValue(static_cast<float>(r));
}

// ---- Slider --------------------------------------------------------------------------

void BrowseriPadViewController::dragStart() {
    klog("inDRAG %f", playback.vidSlider->value());
    if (!playback.inDrag && playback.internalPlayer &&
        playback.internalPlayer->playbackState() == MoviePlayer::PlaybackState::Playing)
        playback.internalPlayer->pause();
    playback.inDrag = true;
    if (playback.playerKind == PlayerKind::MovieWithAPlayer)
        playback.vidSeeking->setHidden(false);
    playback.vidSeeking->setText("Seeking . . .");
    playback.progressNum = static_cast<int>(playback.durationNum * playback.vidSlider->value());
    if (playback.progressNum > 0 && playback.progressNum <= playback.durationNum)
        playback.playerPos->setText(clockText(playback.progressNum));
    keepDisplay();
}

std::vector<ui::Command> BrowseriPadViewController::playerCommands() {
    // A video of the own or the system player is on screen (not the library's background).
    auto playing = [this] {
        const PlayerKind kind = playback.playerKind.load();
        return kind == PlayerKind::Own || kind == PlayerKind::Movie ||
               kind == PlayerKind::MovieWithAPlayer;
    };
    return {
        {"Pause or Play", {"space"}, playing, [this] { togglePlayPause(); }},
        {"Back 10 Seconds", {"Left"}, playing, [this] { seekBy(-10); }},
        {"Forward 10 Seconds", {"Right"}, playing, [this] { seekBy(10); }},
        {"Leave the Player", {"Escape"}, playing, [this] { toggleVideo(); }},
        {"Full Screen",
         {"f", "F11"},
         playing,
         [] {
             auto& window = ui::Window::shared();
             window.setFullScreen(!window.fullScreen());
         }},
    };
}

void BrowseriPadViewController::seekBy(double seconds) {
    if (playback.durationNum <= 0)
        return;
    const double to =
        std::clamp(playback.progressNum + seconds, 0.0, static_cast<double>(playback.durationNum));
    playback.progressNum = static_cast<int>(to);
    playback.vidSlider->setValue(static_cast<float>(to / playback.durationNum));
    playback.playerPos->setText(clockText(to));
    sliderChanged();
}

void BrowseriPadViewController::sliderChanged() {
    seekPlayers(playback.vidSlider->value() * playback.durationNum, false);
}

// ---- Pause and play ------------------------------------------------------------------

// The own player's pause() toggles and its forcePause() pauses. APlayer's pause() toggles its
// sound; with APlayer the alignment, not these operations, starts the movie player's picture.

void BrowseriPadViewController::showPlaying(bool on) {
    playback.playing = on;
    playback.uiPlayPause->setImageName(on ? "pause64.png" : "play64.png");
    playback.uiPlayPause->setTitle(on ? "Pause" : "Play");
    // Playing again, the controls hide after their time as usual.
    if (on)
        keepDisplay();
}

void BrowseriPadViewController::pauseMovie() {
    if (playback.internalPlayer)
        playback.internalPlayer->pause();
    showPlaying(false);
}

void BrowseriPadViewController::playMovie() {
    if (playback.internalPlayer && playback.playerKind == PlayerKind::Movie)
        playback.internalPlayer->play();
    showPlaying(true);
}

void BrowseriPadViewController::togglePlayPause() {
    playback.vidSeeking->setHidden(true);
    switch (playback.playerKind.load()) {
    case PlayerKind::MovieWithAPlayer:
        if (playback.aplayer)
            playback.aplayer->pause();
        [[fallthrough]];
    case PlayerKind::Movie:
        klog("playingint2 a");
        if (playback.playing) {
            klog("pausing int2 - playing");
            pauseMovie();
        } else {
            klog("playing int2 - paused");
            playMovie();
        }
        break;
    case PlayerKind::Own:
    case PlayerKind::None:
    case PlayerKind::Background:
        showPlaying(!playback.playing);
        if (playback.player)
            playback.player->pause();
        break;
    }
}

void BrowseriPadViewController::resumePlaying() {
    playback.vidSeeking->setHidden(true);
    switch (playback.playerKind.load()) {
    case PlayerKind::MovieWithAPlayer:
        if (playback.aplayer)
            playback.aplayer->pause();
        [[fallthrough]];
    case PlayerKind::Movie:
        klog("playingint2");
        if (!playback.playing) {
            klog("playing int2");
            playMovie();
        }
        break;
    case PlayerKind::Own:
    case PlayerKind::None:
    case PlayerKind::Background:
        if (!playback.playing) {
            showPlaying(true);
            if (playback.player)
                playback.player->pause();
        }
        break;
    }
}

void BrowseriPadViewController::pauseIntPlayer() {
    playback.vidSeeking->setHidden(true);
    switch (playback.playerKind.load()) {
    case PlayerKind::MovieWithAPlayer:
        if (playback.aplayer)
            playback.aplayer->pause();
        klog("playingint2");
        if (playback.playing) {
            klog("pausing int2");
            pauseMovie();
        }
        return;
    case PlayerKind::Movie:
        // The movie player alone plays on; pauseVideo pauses it.
        break;
    case PlayerKind::Own:
    case PlayerKind::None:
    case PlayerKind::Background:
        if (playback.playing)
            showPlaying(false);
        break;
    }
    if (playback.player)
        playback.player->forcePause();
}

void BrowseriPadViewController::pauseVideo() {
    if (playback.playerKind != PlayerKind::Movie) {
        pauseIntPlayer();
        return;
    }
    playback.vidSeeking->setHidden(true);
    if (playback.playing)
        pauseMovie();
}

void BrowseriPadViewController::toggleZoom() {
    if (playback.internalPlayer && showsMovie(playback.playerKind)) {
        auto mode = playback.internalPlayer->scalingMode.load();
        playback.internalPlayer->scalingMode = mode == MoviePlayer::ScalingMode::AspectFit
                                                   ? MoviePlayer::ScalingMode::AspectFill
                                                   : MoviePlayer::ScalingMode::AspectFit;
    } else if (playback.player) {
        playback.player->setScale();
    }
}

void BrowseriPadViewController::toggleAspect() {
    if (playback.player)
        playback.player->setAspect();
}

// ---- On-screen controls --------------------------------------------------------------

void BrowseriPadViewController::toggleDisplay2() {
    klog("PRESS!!");
    if (playback.displayShown)
        hideDisplay();
    else
        showDisplay();
}

void BrowseriPadViewController::showDisplay() {
    klog("toggleBars");
    if (isPhone())
        playback.vidTopBar->setFrame(ui::Rect(0, 0, playback.vidTopBar->frame().width(), 110));
    if (playback.internalPlayer && showsMovie(playback.playerKind)) {
        playback.uiAspect->setHidden(true);
        playback.progressNum = static_cast<int>(playback.internalPlayer->currentPlaybackTime());
        playback.durationNum = static_cast<int>(playback.internalPlayer->duration());
        klog("duration %d", playback.durationNum.load());
        klog("pro %d", playback.progressNum.load());
    } else {
        playback.uiAspect->setHidden(false);
    }
    playback.vidSlider->setHidden(false);
    playback.playerPos->setHidden(false);
    playback.playerDuration->setHidden(false);
    playback.vidTopBar->setHidden(false);
    playback.vidToolBar->setHidden(false);
    playback.displayShown = true;
    shell.wifiButton->setHidden(true);
    shell.wifiButton2->setHidden(true);
    playback.settingsButton->setHidden(true);
    playback.uiZoom->setHidden(Edition::current().isMp3());
    if (playback.hideInfoViewTimer)
        platform::RunLoop::main().cancel(playback.hideInfoViewTimer);
    playback.hideInfoViewTimer = platform::RunLoop::main().schedule(5.0, [this] {
        playback.hideInfoViewTimer = 0;
        // Paused, the controls stay: they hold the only way to play on.
        if (playback.playing)
            hideDisplay();
    });
    postWhileAlive([this] { updateProgressView(); });
}

void BrowseriPadViewController::hideDisplay() {
    if (playback.hideInfoViewTimer) {
        platform::RunLoop::main().cancel(playback.hideInfoViewTimer);
        playback.hideInfoViewTimer = 0;
    }
    const std::string name = lower(playback.vidUrl.get());
    if ((name.ends_with("m4a") || name.ends_with("mp3")) && Edition::current().isMp3())
        return;
    playback.vidTopBar->setHidden(true);
    playback.vidToolBar->setHidden(true);
    playback.displayShown = false;
}

void BrowseriPadViewController::keepDisplay() {
    if (playback.displayShown)
        showDisplay();
}

// ---- Subtitles -----------------------------------------------------------------------

namespace {

// One line of the file, trimmed, read in chunks of at most 4095 bytes; false at end of file.
bool readSubLine(std::FILE* f, std::string& line) {
    line.clear();
    if (!f)
        return false;
    bool any = false;
    for (;;) {
        char chunk[4096];
        int n = 0;
        int r = std::fscanf(f, "%4095[^\n]%n%*c", chunk, &n);
        if (r == EOF)
            return any;
        any = true;
        if (r == 0) { // an empty line: consume its line feed
            std::fgetc(f);
            break;
        }
        std::string text(chunk, static_cast<size_t>(n));
        size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
        text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
        line += text;
        if (n < 4095)
            break;
    }
    return true;
}

int parseClock(const std::string& side) {
    int h = 0, m = 0, s = 0;
    std::sscanf(side.c_str(), " %d:%d:%d", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

} // namespace

void BrowseriPadViewController::changeSubs() {
    klog("subsChanged");
    if (!playback.subSwitch->isOn()) {
        playback.showSubs = false;
        playback.subtitleView->setText("");
        playback.subtitleView->setHidden(true);
        return;
    }
    playback.showSubs = true;
    playback.subUrl = subtitles::sidecarFor(playback.vidUrl.get());
    klog("SUB FILE LOC: %@", playback.subUrl);
    openSubtitles();
    playback.subStartTime = playback.progressNum;
    playback.nextSub.clear();
    loadSubtitle();
    klog("subs loaded");
    playback.subtitleView->setText("");
    playback.subtitleView->setHidden(false);
}

void BrowseriPadViewController::restartSubtitles(double seconds) {
    playback.subStartTime = seconds;
    playback.nextSub.clear();
    openSubtitles();
    loadSubtitle();
}

// The cues are read from the file's text in UTF-8, whatever its encoding and layout.
void BrowseriPadViewController::openSubtitles() {
    if (playback.subFile)
        std::fclose(playback.subFile);
    playback.subFile = nullptr;
    playback.subText = playback.subUrl.empty() ? std::string() : subtitles::load(playback.subUrl);
    if (!playback.subText.empty())
        playback.subFile = ::fmemopen(playback.subText.data(), playback.subText.size(), "r");
}

void BrowseriPadViewController::loadSubtitle() {
    if (!playback.showSubs || !playback.subFile)
        return;
    std::string previous, line;
    bool timingSeen = false;
    while (readSubLine(playback.subFile, line)) {
        if (line.empty()) {
            if (timingSeen && playback.nextSubTime >= static_cast<int>(playback.subStartTime))
                return;
            playback.nextSub.clear();
            previous.clear();
            timingSeen = false;
            continue;
        }
        if (previous.empty()) {
            previous = line;
            continue;
        }
        if (!timingSeen) {
            size_t arrow = line.find("-->");
            if (arrow == std::string::npos) {
                // Not a timing line: start over at the next cue.
                previous.clear();
                continue;
            }
            playback.nextSubTime = parseClock(line.substr(0, arrow));
            playback.nextSubRemoveTime = parseClock(line.substr(arrow + 3));
            timingSeen = true;
            continue;
        }
        // The cue's lines, one below the other; nothing after the last.
        if (!playback.nextSub.empty())
            playback.nextSub += "\n";
        playback.nextSub += line;
    }
    // The file ended. A last cue without its blank line counts only when it starts at or after
    // the restart point, like every other; with none left nothing more is shown.
    if (!timingSeen || playback.nextSubTime < static_cast<int>(playback.subStartTime)) {
        playback.nextSub.clear();
        playback.nextSubTime = INT32_MAX;
    }
}

void BrowseriPadViewController::displaySubtitle() {
    int p = playback.progressNum;
    if (p < playback.nextSubTime) {
        if (playback.subRemoveAt < p)
            playback.subtitleView->setHidden(true);
        return;
    }
    playback.subtitleView->setText(playback.nextSub);
    playback.subtitleView->setHidden(false);
    playback.nextSub.clear();
    playback.subRemoveAt = playback.nextSubRemoveTime;
    playback.nextSubTime = INT32_MAX;
    loadSubtitle();
}

// ---- Closing -------------------------------------------------------------------------

// Closes whatever plays and goes back to the library, in the steps below.
void BrowseriPadViewController::toggleVideo() {
    const Edition e = Edition::current();
    klog("toggleVid");
    // 1. The library's buttons come back.
    if (e.isMarlin())
        showLibraryButtons();
    // 2. The player's controls, overlays and timers go.
    hidePlayerControls();
    // 3. The movie player and APlayer close, unless the movie player is the background loop.
    closeMoviePlayers();
    // 4. The own player closes with its view.
    closeOwnPlayer();
    // 5. Nothing plays; the grid and, in the player editions, the background loop are back.
    playback.playing = false;
    if (playback.playerKind != PlayerKind::Background)
        playback.playerKind = PlayerKind::None;
    library.videoGrid->setHidden(false);
    library.videoGrid->setAlpha(1);
    if (e.isMarlin())
        playBackground();
    klog("Vid finished");
    music.nowPlaying.clear();
    if (e.isMp3())
        showMusicAfterClose();
    // 6. Play All goes on to its next entry.
    playNextListEntry();
}

// The info panel faded the library's buttons out before playing; they fade back in.
void BrowseriPadViewController::showLibraryButtons() {
    const Edition e = Edition::current();
    browser.browserView->setHidden(true);
    if (!isPhone())
        return;
    std::vector<ui::View*> back{shell.wifiButton.get(), shell.wifiButton2.get(),
                                playback.settingsButton.get()};
    if (browser.browserEnabled) {
        back.insert(back.end(), {browser.browserButton.get(), browser.browserButton2.get()});
        if (!e.isZADezo() && !e.isVexmoor())
            back.insert(back.end(),
                        {downloads.dropboxButton.get(), downloads.dropboxButton2.get()});
    }
    for (ui::View* v : back) {
        if (!v)
            continue;
        v->setAlpha(0);
        v->setHidden(false);
        ui::View::animate(0.15, [v] { v->setAlpha(1); });
    }
}

void BrowseriPadViewController::hidePlayerControls() {
    const bool mp3 = Edition::current().isMp3();
    if (playback.vidProgressTimer) {
        platform::RunLoop::main().cancel(playback.vidProgressTimer);
        playback.vidProgressTimer = 0;
    }
    playback.subtitleView->setHidden(true);
    playback.subLabel->setHidden(true);
    playback.subSwitch->setHidden(true);
    playback.vidSeeking->setHidden(true);
    if (playback.playerKind != PlayerKind::Background)
        playback.videoViewI->setHidden(true);
    playback.videoViewJ->setHidden(true);
    playback.vidTopBar->setHidden(true);
    playback.vidToolBar->setHidden(true);
    shell.wifiButton->setHidden(mp3);
    shell.wifiButton2->setHidden(mp3);
    playback.settingsButton->setHidden(false);
    placeSettingsButton();
    playback.displayShown = false;
    if (playback.hideInfoViewTimer) {
        platform::RunLoop::main().cancel(playback.hideInfoViewTimer);
        playback.hideInfoViewTimer = 0;
    }
}

// A player quit here still reports its stop; that report is not a request to close the
// playback that may have started since (stopPlaying).
void BrowseriPadViewController::closeMoviePlayers() {
    const PlayerKind kind = playback.playerKind;
    if (playback.internalPlayer && kind != PlayerKind::Background) {
        klog("stopPlaying3");
        playback.internalPlayer->stop();
        playback.internalPlayer->view()->removeFromSuperview();
        playback.internalPlayer.reset();
        if (kind == PlayerKind::MovieWithAPlayer && !playback.vidEndedFlag) {
            klog("stopPlaying3a");
            if (playback.aplayer) {
                // A player whose thread has ended reports no stop any more.
                const bool willReport = !playback.aplayer->finished();
                playback.aplayer->quit();
                if (!playback.closingFromPlayer && willReport)
                    ++playback.stopsToIgnore;
            }
            klog("stopPlaying3b");
        }
        playback.aplayer.reset();
    }
    if (playback.moviePictureTap) {
        playback.moviePictureTap->removeFromSuperview();
        playback.moviePictureTap.reset();
    }
    playback.vidEndedFlag = false;
}

void BrowseriPadViewController::closeOwnPlayer() {
    if (playback.videoView->hidden())
        return;
    playback.videoView->setHidden(true);
    if (playback.player) {
        // A player whose thread has ended reports no stop any more.
        const bool willReport = !playback.player->finished();
        playback.player->quit();
        if (!playback.closingFromPlayer && willReport)
            ++playback.stopsToIgnore;
        playback.player.reset();
    }
    for (auto child : std::vector(playback.videoView->subviews()))
        child->removeFromSuperview();
    platform::AudioSession::shared().setActive(false);
}

// Play All: on to the next entry while one remains; after the last the list is done.
void BrowseriPadViewController::playNextListEntry() {
    if (library.vidPlaylist.empty())
        return;
    if (library.vidPlaylistPos + 1 < static_cast<int>(library.vidPlaylist.size())) {
        ++library.vidPlaylistPos;
        int next = library.vidPlaylistPos;
        postWhileAlive([this, next] { playVidAtPos(next); });
    } else {
        library.vidPlaylist.clear();
        library.vidPlaylistPos = 0;
    }
}

// ---- Background video ----------------------------------------------------------------

void BrowseriPadViewController::startBackground() {
    const Edition e = Edition::current();
    playback.vidSeeking->setHidden(true);
    if (isPhone())
        playback.vidTopBar->setFrame(ui::Rect(0, 0, playback.vidTopBar->frame().width(), 70));
    klog("startbackground ");
    // The music editions' movie player plays the music: no video loop behind the table.
    if (playback.playerKind == PlayerKind::Background || e.isMp3())
        return;
    playback.playerKind = PlayerKind::Background;
    playback.videoViewI->setHidden(false);
    std::string resource = "marlin7-hs";
    if (e.isZADezo())
        resource = "zizedediv";
    else if (e.isVexmoor() && !e.isZNPLAY()) {
        resource = "vexmoorbg";
        playback.backgroundImage->setImageName("vexmoor.png");
    }
    std::string path =
        platform::Application::shared().pathForResource(resource, "mp4").value_or("");
    auto& defaults = platform::UserDefaults::standard();
    if (auto custom = defaults.stringForKey("backgroundVid"); custom && exists(*custom))
        path = *custom;
    klog("backgroundVid: %@", path);
    if (path.empty())
        return;
    playback.internalPlayer = MoviePlayer::create(path);
    playback.internalPlayer->repeatMode = MoviePlayer::RepeatMode::One;
    playback.internalPlayer->controlStyle = MoviePlayer::ControlStyle::None;
    playback.internalPlayer->scalingMode =
        e.isMp3() ? MoviePlayer::ScalingMode::Fill : MoviePlayer::ScalingMode::AspectFill;
    playback.internalPlayer->onPlaybackStateChanged = [this](MoviePlayer& p) {
        klog("player.playbackState = %d", static_cast<int>(p.playbackState()));
        if (playback.playerKind == PlayerKind::Background &&
            p.playbackState() == MoviePlayer::PlaybackState::Stopped) {
            klog("myMovieFinishedCallback: %@", p.contentURL());
            p.play();
        }
    };
    playback.internalPlayer->onReadyToPlay = [this](MoviePlayer& p) {
        klog("readyToPlay");
        p.view()->setFrame(playback.backgroundImage->frame());
    };
    playback.videoViewI->addSubview(playback.internalPlayer->view());
    playback.internalPlayer->play();
}

void BrowseriPadViewController::playBackground() {
    klog("startbackground 2");
    startBackground();
}

void BrowseriPadViewController::stopBackground() {
    // A playback the loop gave way to keeps its kind.
    PlayerKind background = PlayerKind::Background;
    playback.playerKind.compare_exchange_strong(background, PlayerKind::None);
    playback.backgroundImage->setHidden(false);
    if (playback.internalPlayer) {
        playback.internalPlayer->onPlaybackStateChanged = nullptr;
        playback.internalPlayer->stop();
        playback.internalPlayer->view()->removeFromSuperview();
        playback.internalPlayer.reset();
    }
}

void BrowseriPadViewController::setVidTheme(const std::string& path) {
    auto& defaults = platform::UserDefaults::standard();
    defaults.setString("backgroundVid", path);
    defaults.synchronize();
    browser.browserView->setHidden(true);
    stopBackground();
    startBackground();
}

void BrowseriPadViewController::showSettingsMenu() {
    std::vector<MenuChoice> choices{
        {"Change Background Video",
         [this] {
             hideInfoView();
             klog("backgrounds page: the browser is not available here");
         }},
        {"Change Logo Text", [this] { askForLogoText(); }},
    };
    if (!Edition::current().isVexmoor())
        choices.push_back({"Reset DropBox Session", [this] { resetDropBox(); }});
    choices.push_back({"Wi-Fi Transfer Password", [this] { showTransferPassword(); }});
    choices.push_back({"Cancel", nullptr});
    showMenu(PromptTag::SettingsMenu, "Settings", std::move(choices));
}

void BrowseriPadViewController::askForLogoText() {
    auto logo = showPrompt(
        PromptTag::CustomLogo, "Custom Logo", "Please enter new logo text:", {"Cancel", "OK"},
        [this](ui::AlertView& alert, int index) {
            auto& defaults = platform::UserDefaults::standard();
            if (index == 1) {
                klog("set custom logo!!!!");
                defaults.setString("customLogo", alert.text());
                defaults.synchronize();
                redrawLogo();
            } else {
                klog("remove custom logo");
                defaults.setString("customLogo", "");
                defaults.synchronize();
                defaults.removeObjectForKey("customLogo");
                defaults.synchronize();
                platform::RunLoop::main().schedule(1.0, [this] { redrawLogo(); });
            }
        });
    logo->setStyle(ui::AlertView::Style::PlainTextInput);
    logo->setText("marlin");
}

void BrowseriPadViewController::redrawLogo() {
    const Edition edition = Edition::current();
    shell.logoLabel->setTextColor(ui::Color::rgb(1.0f, 0.5f, 0.0f));
    shell.logoLabel2->setTextColor(ui::Color::white());
    shell.logoLabel->setText(edition.isMarlin() ? "Mar" : "Kes");
    shell.logoLabel2->setText(edition.isMarlin() ? "lin" : "trel");
    if (edition.isVexmoor() && !edition.isZNPLAY()) {
        shell.logoLabel->setText("HD");
        shell.logoLabel2->setText("MKV");
    }
    if (edition.isZNPLAY()) {
        shell.logoLabel->setText("ZN");
        shell.logoLabel2->setText("PLAY");
    }
    if (edition.isZADezo()) {
        shell.logoLabel->setText("CC");
        shell.logoLabel2->setText("Play");
    }
    if (auto custom = platform::UserDefaults::standard().stringForKey("customLogo");
        custom && !custom->empty()) {
        shell.logoLabel->setText(*custom);
        shell.logoLabel->setTextColor(ui::Color::white());
        shell.logoLabel2->setText("");
    }
}

} // namespace kestrel
