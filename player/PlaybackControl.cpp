// The controller's playback operations: which player plays a file, resume positions, the
// progress display and slider, pause and play, subtitles, closing, and the background video.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/BrowseriPadViewController.h"
#include "app/Companion.h"
#include "app/Editions.h"
#include "platform/Application.h"
#include "platform/AudioQueue.h"
#include "platform/Log.h"
#include "platform/MoviePlayer.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "player/FFLinkChecker.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;
using platform::MoviePlayer;

namespace {

// Callers use the result only for comparing. Each byte passes through unsigned char because
// std::tolower is undefined for negative values, which bytes above 127 become where char is
// signed.
std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// Every occurrence changes, not just the last one. `from` must not be empty: find would match at
// each position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The error_code overload turns a failed lookup, such as a directory that cannot be read, into
// false instead of an exception.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A dot counts only after the last slash: "/a/film.mkv" gives "/a/film", while "/a.b/film" comes
// back whole because its dot belongs to the directory.
std::string withoutExtension(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;
    return path.substr(0, dot);
}

// Any device that is not a tablet gets the phone layout.
bool isPhone() { return platform::Device::current().kind() != platform::DeviceKind::Tablet; }

constexpr const char* kCodecTitle = "Audio Codec Unavailable";
constexpr const char* kCodecMessage =
    "This file cannot be played as it contains audio encoded with a proprietary codec.";

} // namespace

// Splits off whole hours, then whole minutes, and rounds what is left: 3725 gives 1 hour,
// floor(125 / 60) = 2 minutes and 5 seconds, so "01:02:05".
std::string BrowseriPadViewController::clockText(double seconds) {
    int hours = static_cast<int>(std::floor(seconds / 3600));
    int minutes = static_cast<int>(std::floor((seconds - hours * 3600.0) / 60));
    int rest = static_cast<int>(std::lround(seconds - hours * 3600.0 - minutes * 60.0));
    return platform::formatLog("%02d:%02d:%02d", {hours, minutes, rest});
}

void BrowseriPadViewController::buildPlayerViews() {
    auto& root = *view_;
    double w = root.frame().width(), h = root.frame().height();
    // Adds the new view to its parent and hands it back, so that creating, attaching and storing
    // it fit in one statement. Views added later to the same parent lie above earlier ones.
    auto make = [](ui::View& parent, auto v) {
        parent.addSubview(v);
        return v;
    };
    videoViewI = make(root, std::make_shared<ui::View>(ui::Rect(0, 0, w, h)));
    backgroundImage = make(*videoViewI, std::make_shared<ui::ImageView>(ui::Rect(0, 0, w, h)));
    // Moved to index 0 so that the background picture and film lie behind whatever else the root
    // view holds.
    root.insertSubview(videoViewI, 0);
    vidTopBar = make(root, std::make_shared<ui::View>(ui::Rect(0, 0, w, 70)));
    vidToolBar = make(root, std::make_shared<ui::View>(ui::Rect(0, h - 60, w, 60)));
    vidSlider = make(*vidToolBar, std::make_shared<ui::Slider>(ui::Rect(80, 0, w - 160, 30)));
    vidProgress = make(*vidToolBar, std::make_shared<ui::ProgressView>(ui::Rect(80, 30, w - 160, 4)));
    playerPos = make(*vidToolBar, std::make_shared<ui::Label>(ui::Rect(0, 0, 80, 30)));
    playerDuration = make(*vidToolBar, std::make_shared<ui::Label>(ui::Rect(w - 80, 0, 80, 30)));
    uiPlayPause = make(*vidTopBar, std::make_shared<ui::Button>(ui::Rect(10, 10, 44, 44), "Pause"));
    uiPlayPause->setImageName("pause64.png");
    stopButton = make(*vidTopBar, std::make_shared<ui::Button>(ui::Rect(60, 10, 44, 44), "Stop"));
    uiZoom = make(*vidTopBar, std::make_shared<ui::Button>(ui::Rect(110, 10, 44, 44), "Zoom"));
    uiAspect = make(*vidTopBar, std::make_shared<ui::Button>(ui::Rect(160, 10, 44, 44), "Aspect"));
    subLabel = make(*vidTopBar, std::make_shared<ui::Label>(ui::Rect(210, 10, 80, 30), "Subtitles"));
    subSwitch = make(*vidTopBar, std::make_shared<ui::Switch>(ui::Rect(290, 10, 60, 30)));
    audioSync = make(*vidTopBar, std::make_shared<ui::Switch>(ui::Rect(360, 10, 60, 30)));
    vidSeeking = make(root, std::make_shared<ui::Label>(ui::Rect(w / 2 - 80, h / 2 - 15, 160, 30)));
    subtitleView = make(root, std::make_shared<ui::Label>(ui::Rect(20, h - 100, w - 40, 40)));
    settingsButton = make(root, std::make_shared<ui::Button>(ui::Rect(w - 350, 24, 44, 44), "Settings"));
    // Hidden until needed: showDisplay brings the two bars, playVideo the subtitle label and
    // switch when it finds a subtitle file, changeSubs the subtitle text, and the seek and sync
    // code the message label.
    for (auto* v : std::initializer_list<ui::View*>{vidTopBar.get(), vidToolBar.get(), vidSeeking.get(),
                                                     subtitleView.get(), subLabel.get(), subSwitch.get()})
        v->setHidden(true);
    uiPlayPause->setAction([this](ui::Button&) { togglePlayPause(); });
    stopButton->setAction([this](ui::Button&) { toggleVideo(); });
    uiZoom->setAction([this](ui::Button&) { toggleZoom(); });
    uiAspect->setAction([this](ui::Button&) { toggleAspect(); });
    subSwitch->onChange = [this](ui::Switch&) { changeSubs(); };
    // Each change of the slider counts as a complete drag. The order matters: dragStart sets
    // inDrag and shows the new time, then sliderChanged clears inDrag and seeks. The other way
    // round inDrag would stay set and setProgressDuration would drop every later report.
    vidSlider->onChange = [this](ui::Slider&) {
        dragStart();
        sliderChanged();
    };
    settingsButton->setAction([this](ui::Button&) { showSettingsMenu(); });
}

// ---- Choosing the player -------------------------------------------------------------

void BrowseriPadViewController::playVideo() {
    // Decides in steps, any of which may end the method: codec check, subtitle lookup,
    // transcoding, resume question, then the choice between playFF and playInt. Nothing visible is
    // reset before the codec check passes, so a refused file leaves the library as it was.
    const Edition e = Edition::current();
    const std::string name = lower(vidUrl);
    videoGrid->setAlpha(1);
    klog("chck AUDIOOOOO");
    klog("vidurl: %@", vidUrl);
    if (!e.isMp3()) {
        // The AC-3 family is checked in every edition but the music one; DTS only in Marlin
        // editions that are not Vexmoor. The same pair of tests is applied to a separate sound
        // file further down.
        if (!FFLinkChecker::canPlayCodec(vidUrl, e.audioGate()) ||
            (e.isMarlin() && !e.isVexmoor() && !FFLinkChecker::canPlayCodecDTS(vidUrl, e.audioGate()))) {
            showPrompt(0, kCodecTitle, kCodecMessage, {"Close"});
            return;
        }
        klog("audio checked");
    }
    playerPos->setText("");
    playerDuration->setText("");
    vidProgress->setProgress(0);
    videoGrid->setHidden(true);
    vidSlider->setValue(0);

    // The subtitle file lies beside the video under the same name: "film.mkv" looks for
    // "film.srt". A network address is not an existing local path, so it ends up without
    // subtitles.
    subUrl = withoutExtension(vidUrl) + ".srt";
    if (exists(subUrl)) {
        subLabel->setHidden(false);
        subSwitch->setHidden(false);
    } else {
        subLabel->setHidden(true);
        subSwitch->setHidden(true);
        showSubs = false;
        subSwitch->setOn(false);
    }
    // An MKV whose video is already H.264 goes to transcodeVideo instead of a player. This leaves
    // before the resume question and before the background film is stopped.
    if (e.isVexmoor() && !e.isMp3() && name.ends_with(".mkv") && FFLinkChecker::canIosPlay(vidUrl)) {
        transcodeVideo();
        return;
    }
    auto& defaults = platform::UserDefaults::standard();
    // The saved position is stored under the path itself. Asking ends this call with nothing
    // started; a later call with resumeAsked set gets past this test, and the flag is cleared
    // below so that the next file asks again.
    if (defaults.hasKey(vidUrl) && !resumeAsked && !vidUrl.starts_with("http")) {
        resume = false;
        long long v = defaults.integerForKey(vidUrl);
        // Positions below 11 seconds are not worth a question, and the upper bound is 16:39:59.
        if (v >= 11 && v <= 59999) {
            showResumePrompt(static_cast<int>(v));
            return;
        }
    }
    // The background film and playInt share internalPlayer, so the film has to go first. This also
    // clears backgroundPlaying, which would otherwise make the progress code ignore the new file
    // and toggleVideo leave its player running.
    stopBackground();
    resumeAsked = false;
    vidToolBar->setHidden(true);

    if (e.isMp3()) {
        playInt();
        return;
    }
    klog("check format");
    // The endings are compared without a dot, so "film.avi" goes to the FFmpeg player here, while
    // "clipmp4" passes and is caught by the stricter test below, which sends it to playInt.
    if (!name.ends_with("mp4") && !name.ends_with("m4a") && !name.ends_with("mp3")) {
        playFF();
        return;
    }
    const std::string streaming = companion::streamingURL("");
    // The empty check is needed because every string starts with an empty one: without it, a
    // missing streaming address would send each remaining file to playFF.
    if (!streaming.empty() && vidUrl.starts_with(streaming)) {
        playFF();
        return;
    }
    if (!name.ends_with(".mp4") && !name.ends_with("m4a") && !name.ends_with("mp3")) {
        playInt();
        return;
    }
    klog("supported by ios?");
    // An MP4 may have its sound in a second file: "film.mp4" looks for "film.aud". The replacement
    // is case-sensitive, so "film.MP4", like an m4a or mp3, comes back unchanged, and the
    // comparison below then keeps the file from being taken for its own sound file.
    const std::string aud = replaceAll(vidUrl, ".mp4", ".aud");
    if (aud != vidUrl && exists(aud)) {
        if (FFLinkChecker::canPlayCodec(aud, e.audioGate()) &&
            (!e.isMarlin() || e.isVexmoor() || FFLinkChecker::canPlayCodecDTS(aud, e.audioGate()))) {
            playInt();
        } else {
            showPrompt(0, kCodecTitle, kCodecMessage, {"Close"});
            // By now the grid is hidden and the background film stopped, so the prompt alone is
            // not enough: toggleVideo restores the library and, during Play All, moves on to the
            // next entry.
            toggleVideo();
        }
        return;
    }
    if (intSwitch->isOn())
        playInt();
    else
        playFF();
}

void BrowseriPadViewController::showResumePrompt(int seconds) {
    showPrompt(10, "Resume", "Resume playing from " + clockText(seconds), {"No", "Yes"});
}

// Both playingInternal flags stay false in this mode; the rest of the controller reads that as
// "the FFmpeg player is in charge".
void BrowseriPadViewController::playFF() {
    // A new number for each playback lets vidEnded tell, when its posted task finally runs,
    // whether another file has started since.
    ++playGeneration;
    playingInternal = false;
    playingInternal2 = false;
    playing = true;
    videoView->setHidden(false);
    auto f = videoView->frame();
    klog("playFF x %f y %f h %f w %f", f.x(), f.y(), f.height(), f.width());
    // Each playback gets its own container; toggleVideo empties videoView when it closes, so
    // containers do not pile up.
    auto container = std::make_shared<ui::View>(ui::Rect(0, 0, f.width(), f.height()));
    container->setBackgroundColor(ui::Color::black());
    klog("player");
    vidSlider->setValue(0);
    // No real position is -1, so the first report passes the "same as last time" test in
    // keepPosition, even when it is 0.
    lastProgress = -1;
    player = Player::create(container->bounds().size.width > 0 ? container->frame() : container->frame(),
                            vidUrl, frameSize, this);
    if (player)
        container->addSubview(player);
    videoView->addSubview(container);
    showDisplay();
}

// Plays with the platform's movie player in one of two modes, and exactly one flag ends up set.
// playingInternal is a movie with its own sound, polled by a timer. playingInternal2 is a movie
// for the picture plus an APlayer for the .aud file, whose reports drive the position.
void BrowseriPadViewController::playInt() {
    const Edition e = Edition::current();
    const std::string name = lower(vidUrl);
    playingInternal = false;
    playingInternal2 = false;
    playing = true;
    klog("Internal Player %@", vidUrl);
    ++playGeneration;
    videoViewJ->setHidden(false);
    platform::AudioSession::shared().setCategory(platform::AudioSession::Category::MediaPlayback);
    platform::AudioSession::shared().setActive(true);
    if (internalPlayer)
        internalPlayer->stop();
    // Local paths need the file scheme in front; the test uses the lower-case name, so an address
    // written in capitals is recognised too.
    internalPlayer = MoviePlayer::create(name.starts_with("http") ? vidUrl : "file://" + vidUrl);
    internalPlayer->controlStyle = MoviePlayer::ControlStyle::None;
    internalPlayer->scalingMode = e.isMp3() ? MoviePlayer::ScalingMode::AspectFill : MoviePlayer::ScalingMode::AspectFit;
    internalPlayer->onPlaybackFinished = [this](MoviePlayer& p) {
        // The end of a movie alone is found by the position handling; the music list
        // moves on from here.
        (void)p;
    };
    klog("** Vid size 2");
    internalPlayer->view()->setFrame(videoViewJ->bounds());
    videoViewJ->addSubview(internalPlayer->view());
    lastProgress = -1;
    const std::string aud = replaceAll(vidUrl, ".mp4", ".aud");
    if (name.ends_with("mp4") && aud != vidUrl && exists(aud)) {
        aplayer = APlayer::create(aud, this);
        playingInternal2 = true;
        // The picture must not run ahead of its sound: it is only prepared here, and audioStart
        // starts it.
        internalPlayer->shouldAutoplay = false;
    } else {
        playingInternal = true;
        internalPlayer->useApplicationAudioSession = false;
        // The timer holds only a weak pointer, so it neither keeps a closed player alive nor
        // touches one that is gone.
        std::weak_ptr<MoviePlayer> weak = internalPlayer;
        vidProgressTimer = platform::RunLoop::main().schedule(1.0, [this, weak] {
            if (auto p = weak.lock())
                setProgressDuration(static_cast<int>(p->currentPlaybackTime()), static_cast<int>(p->duration()));
        }, true);
    }
    showDisplay();
    // A first report at once, so that the display need not wait for the timer's first tick.
    setProgressDuration(static_cast<int>(internalPlayer->currentPlaybackTime()),
                        static_cast<int>(internalPlayer->duration()));
    if (playingInternal) {
        internalPlayer->shouldAutoplay = true;
        internalPlayer->play();
    } else {
        internalPlayer->prepareToPlay();
    }
}

// ---- Position handling ---------------------------------------------------------------

float BrowseriPadViewController::getSeekTo() { return seekTo.load(); }

// Reads as off until buildPlayerViews has made the switch.
bool BrowseriPadViewController::audioLagPause() { return audioSync && audioSync->isOn(); }

// Reported when a player has stopped. The work runs on the main thread while the caller waits, so
// the player's views and pointers are already dealt with when this returns.
void BrowseriPadViewController::stopPlaying() {
    klog("STOP PLAAYING");
    platform::RunLoop::main().postAndWait([this] {
        // A player the controller closed itself reports its stop too; by then the next
        // Play All entry may be playing, which must not be closed in its place.
        if (stopsToIgnore > 0) {
            --stopsToIgnore;
            return;
        }
        // Tells toggleVideo that this player's stop report has already arrived. Otherwise it would
        // add one to stopsToIgnore for a report that never comes, and the next genuine stop would
        // be swallowed.
        closingFromPlayer = true;
        toggleVideo();
        closingFromPlayer = false;
    });
}

void BrowseriPadViewController::audioStart() {
    klog("audiostart");
    // internalPlayer is tested inside the task, on the main thread, because it may be released
    // between the call and the task.
    platform::RunLoop::main().post([this] {
        if (internalPlayer) {
            internalPlayer->shouldAutoplay = true;
            internalPlayer->play();
        }
    });
}

void BrowseriPadViewController::vidEnded() {
    klog("togvid3");
    vidEndedFlag = true;
    // APlayer has told stopPlaying first, which closed its playback already; close only
    // when that playback is somehow still the current one.
    const int generation = playGeneration;
    // The generation is taken at the time of the call and compared when the task runs. If playFF
    // or playInt has raised it meanwhile, another file is playing and must not be closed.
    platform::RunLoop::main().post([this, generation] {
        if (!playingInternal2 || playGeneration != generation)
            return;
        stopBackground();
        toggleVideo();
    });
}

// Takes position reports from whichever player runs. d is in whole seconds, while p is in seconds
// except with playingInternal2, where it is in hundredths. The order is end of file, drag, pending
// resume, and only then the normal path to keepPosition.
void BrowseriPadViewController::setProgressDuration(int p, int d) {
    const Edition e = Edition::current();
    auto& defaults = platform::UserDefaults::standard();
    // The movie player and APlayer belong to the main thread, which may release them at any
    // moment; reports from other threads go by the flags.
    const bool movie = (playingInternal || playingInternal2) && !backgroundPlaying;
    if (movie) {
        // Reaching the end is past 97 %: a file whose last whole second never got there
        // must not offer to resume at its end.
        auto forgetPosition = [&] {
            if (defaults.hasKey(vidUrl)) {
                defaults.removeObjectForKey(vidUrl);
                defaults.synchronize();
            }
        };
        // With d = 120 the end is reached when p lies between 12000 and 12099, since p / 100 is
        // then 120. The lower bound of 1100 is 11 seconds in hundredths.
        if (playingInternal2 && p >= 1100 && d == p / 100) {
            forgetPosition();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            klog("togvid1");
            platform::RunLoop::main().post([this] { toggleVideo(); });
            return;
        }
        // The lower bound matters at the start as well: while position and duration are both still
        // 0 they are equal, and the file would be closed before it began.
        if (!playingInternal2 && p >= 11 && p == d) {
            forgetPosition();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!e.isMp3()) {
                klog("togvid2");
                platform::RunLoop::main().post([this] { toggleVideo(); });
            }
            return;
        }
    }
    // While the slider is held, a report would pull it back under the finger.
    if (inDrag)
        return;
    // The jump waits for a report with a usable duration, because the slider and the FFmpeg player
    // need a fraction: a saved 300 seconds in a file of 1200 gives 0.25.
    if (resume && d >= 11 && !(playingInternal && playingInternal2 && p < 1)) {
        klog("resummeeeee");
        long long v = defaults.integerForKey(vidUrl);
        float value = static_cast<float>(v) / static_cast<float>(d);
        platform::RunLoop::main().post([this, value, v] {
            vidSlider->setValue(value);
            inDrag = false;
            klog("Slider Val %f", vidSlider->value());
            std::string t = platform::formatLog("%f", {vidSlider->value()});
            if (showSubs)
                restartSubtitles(vidSlider->value() * durationNum);
            // seek() takes no argument, so the target has to be stored first; getSeekTo hands it
            // out as a fraction of the duration, not in seconds.
            seekTo = std::stof(t);
            if (playingInternal2) {
                if (internalPlayer) {
                    internalPlayer->pause();
                    internalPlayer->shouldAutoplay = true;
                }
                if (aplayer)
                    aplayer->seek();
                inSeek = true;
                vidSeeking->setHidden(false);
                vidSeeking->setText("Seeking . . .");
                seekCount = 0;
            } else if (playingInternal) {
                if (internalPlayer) {
                    internalPlayer->pause();
                    internalPlayer->setCurrentPlaybackTime(static_cast<double>(v));
                    internalPlayer->play();
                }
            } else if (player) {
                player->seek();
            }
        });
        // Cleared here and not in the posted task, so that the next report cannot ask for a second
        // jump before the first has run.
        resume = false;
        return;
    }
    // Until the jump is made no position is kept. Early reports near 0 would make keepPosition
    // overwrite the saved position, or remove it while the duration is still unknown.
    if (resume)
        return;
    if (playingInternal2) {
        // APlayer reports from its thread: the alignment steers both players, so it runs
        // where they live.
        platform::RunLoop::main().post([this, p, d] {
            if (playingInternal2)
                alignPicture(p, d);
        });
        return;
    }
    keepPosition(p, d);
}

// The picture follows the sound: APlayer's position p is in hundredths of a second.
void BrowseriPadViewController::alignPicture(int p, int d) {
    {
        double dsec = p / 100.0;
        if (dsec > 5)
            platform::RunLoop::main().post([this] { vidSyncMessage(); });
        else
            platform::RunLoop::main().post([this] { vidSeeking->setHidden(true); });
        double movieTime = moviePlayerClock ? moviePlayerClock()
                           : internalPlayer  ? internalPlayer->currentPlaybackTime()
                                             : 0;
        // Positive means that the picture is ahead of the sound: a movie time of 10.3 with p =
        // 1000 gives about +0.3.
        syncoffset = static_cast<float>(movieTime - dsec);
        auto moviePlaying = [this] {
            return internalPlayer && internalPlayer->playbackState() == MoviePlayer::PlaybackState::Playing;
        };
        // After a seek only the sound has moved. The picture is held for 60 reports and put at the
        // sound's position on the 61st, provided that lies before the end. These reports return
        // early, so nothing is saved or shown from them.
        if (inSeek) {
            if (moviePlaying())
                internalPlayer->pause();
            int count = ++seekCount;
            if (count < 61)
                return;
            if (dsec < durationNum) {
                klog("video seek to %f", dsec);
                if (internalPlayer)
                    internalPlayer->setCurrentPlaybackTime(dsec);
                inSeek = false;
                platform::RunLoop::main().post([this] { vidSeeking->setHidden(true); });
                return;
            }
        }
        float off = syncoffset;
        if (off > -0.1f && off < 0.1f)
            platform::RunLoop::main().post([this] { vidSeeking->setHidden(true); });
        // The two players wait for each other. A picture more than 0.1 seconds ahead is paused
        // while the sound runs on. Otherwise the picture is kept playing, and the sound is held
        // when the offset is negative. From 0 to 0.1 neither is held.
        if (off > 0.1f) {
            if (internalPlayer)
                internalPlayer->pause();
            if (aplayer)
                aplayer->fplay();
        } else {
            platform::RunLoop::main().post([this] { vidSeeking->setHidden(true); });
            // The test of `playing` keeps a report that arrives after the user paused from
            // starting the picture again.
            if (playing && internalPlayer && internalPlayer->playbackState() != MoviePlayer::PlaybackState::Playing) {
                internalPlayer->shouldAutoplay = true;
                internalPlayer->play();
                klog("playafterdelay");
            }
            if (off < 0) {
                platform::RunLoop::main().post([this] {
                    vidSeeking->setText("Seeking . . .");
                    vidSeeking->setHidden(false);
                });
                if (aplayer)
                    aplayer->fpause();
            }
        }
        // keepPosition works in whole seconds like d: 1234 hundredths become 12.
        p = static_cast<int>(dsec);
    }
    keepPosition(p, d);
}

// The resume position and the progress shown, for a position in whole seconds.
void BrowseriPadViewController::keepPosition(int p, int d) {
    auto& defaults = platform::UserDefaults::standard();
    // Reports can come many times a second; only a changed second gets written to the defaults and
    // shown.
    if (p == lastProgress)
        return;
    // The duration test comes first and so also keeps the division from meeting 0. With d = 1000,
    // a position of 500 is saved and 975 removes the entry, so a file watched to its credits
    // starts from the beginning next time.
    if (d >= 11 && static_cast<double>(p) / d < 0.97) {
        defaults.setInteger(vidUrl, p);
    } else if (defaults.hasKey(vidUrl)) {
        defaults.removeObjectForKey(vidUrl);
    }
    defaults.synchronize();
    lastProgress = p;
    if (inDrag || backgroundPlaying)
        return;
    // Stored before the tasks are posted, because displaySubtitle and updateProgressView take no
    // arguments and read these two members.
    progressNum = p;
    durationNum = d;
    if (showSubs)
        platform::RunLoop::main().post([this] { displaySubtitle(); });
    if (displayShown)
        platform::RunLoop::main().post([this] { updateProgressView(); });
}

void BrowseriPadViewController::vidSyncMessage() {
    // This runs as a posted task, so the playback that asked for the message may already be
    // closed; the label is then hidden instead of shown.
    if (!playingInternal2 || backgroundPlaying) {
        vidSeeking->setHidden(true);
        return;
    }
    if (std::fabs(syncoffset.load()) >= 1) {
        vidSeeking->setText("Syncing audio . . .");
        vidSeeking->setHidden(false);
    } else {
        vidSeeking->setHidden(true);
    }
}

void BrowseriPadViewController::updateProgressView() {
    if (!playing)
        return;
    // While alignPicture holds the picture back, the display stands still as well.
    if (playingInternal2 && !(internalPlayer && internalPlayer->playbackState() == MoviePlayer::PlaybackState::Playing))
        return;
    if (inDrag || backgroundPlaying)
        return;
    double pn = progressNum, dn = durationNum;
    double r = dn > 0 ? pn / dn : 0;
    // The first hundredth and anything from 1 upwards count as 0: 5 of 1000 seconds is 0.005 and
    // leaves the bar empty. An unknown duration gives 0 too.
    if (!(r > 0.01 && r < 1))
        r = 0;
    vidProgress->setProgress(static_cast<float>(r));
    if (pn > 0 && pn <= dn) {
        playerPos->setText(clockText(pn));
        playerDuration->setText(clockText(dn));
    }
    if (r > 0.9) {
        vidProgress->setHidden(true);
    } else {
        uiZoom->setHidden(Edition::current().isMp3());
        uiAspect->setHidden(playingInternal || playingInternal2);
        wifiButton->setHidden(true);
        wifiButton2->setHidden(true);
        settingsButton->setHidden(true);
    }
    vidSlider->setValue(static_cast<float>(r));
}

// ---- Slider --------------------------------------------------------------------------

void BrowseriPadViewController::dragStart() {
    klog("inDRAG %f", vidSlider->value());
    // Only the first call of a drag pauses the movie, before inDrag is set.
    if (!inDrag && internalPlayer && internalPlayer->playbackState() == MoviePlayer::PlaybackState::Playing)
        internalPlayer->pause();
    inDrag = true;
    if (playingInternal2)
        vidSeeking->setHidden(false);
    vidSeeking->setText("Seeking . . .");
    // Shows where letting go would land: half of a 600-second file reads "00:05:00". Nothing is
    // sought yet.
    progressNum = static_cast<int>(durationNum * vidSlider->value());
    if (progressNum > 0 && progressNum <= durationNum)
        playerPos->setText(clockText(progressNum));
    keepDisplay();
}

void BrowseriPadViewController::sliderChanged() {
    // Carries out the seek in the same three ways as the resume jump in setProgressDuration, so a
    // change to one usually belongs in the other.
    inDrag = false;
    klog("Slider Val %f", vidSlider->value());
    std::string t = platform::formatLog("%f", {vidSlider->value()});
    if (showSubs)
        restartSubtitles(vidSlider->value() * durationNum);
    seekTo = std::stof(t);
    if (playingInternal2) {
        if (internalPlayer) {
            internalPlayer->pause();
            std::weak_ptr<MoviePlayer> weak = internalPlayer;
            // The pause is sent a second time shortly after. The weak pointer makes that late call
            // do nothing if the player has been closed meanwhile.
            platform::RunLoop::main().schedule(0.1, [weak] {
                if (auto p = weak.lock())
                    p->pause();
            });
        }
        if (aplayer)
            aplayer->seek();
        // Only the sound seeks now; from here alignPicture counts its reports and moves the
        // picture once the count is reached.
        inSeek = true;
        vidSeeking->setHidden(false);
        vidSeeking->setText("Seeking . . .");
        seekCount = 0;
    } else if (playingInternal) {
        if (internalPlayer) {
            internalPlayer->pause();
            internalPlayer->setCurrentPlaybackTime(vidSlider->value() * durationNum);
            internalPlayer->play();
        }
    } else if (player) {
        player->seek();
    }
}

// ---- Pause and play ------------------------------------------------------------------

void BrowseriPadViewController::togglePlayPause() {
    vidSeeking->setHidden(true);
    if (playingInternal2 && aplayer)
        aplayer->pause();
    // The FFmpeg player gets the same pause() call in both directions, so `playing` and the button
    // picture must change together with each call or they will show the opposite of what it does.
    if (!playingInternal && !playingInternal2) {
        uiPlayPause->setImageName(playing ? "play64.png" : "pause64.png");
        playing = !playing;
        if (player)
            player->pause();
        return;
    }
    klog("playingint2 a");
    if (playing) {
        playing = false;
        klog("pausing int2 - playing");
        if (internalPlayer)
            internalPlayer->pause();
        uiPlayPause->setImageName("play64.png");
    } else {
        playing = true;
        klog("playing int2 - paused");
        // With a separate sound file the picture is not started here: `playing` is true again, so
        // alignPicture starts it when the sound reports its next position.
        if (internalPlayer && !playingInternal2)
            internalPlayer->play();
        uiPlayPause->setImageName("pause64.png");
    }
}

void BrowseriPadViewController::resumePlaying() {
    vidSeeking->setHidden(true);
    if (playingInternal2 && aplayer)
        aplayer->pause();
    if (!playingInternal && !playingInternal2) {
        // pause() also serves to continue, so it may be sent only when the player is known to be
        // paused; otherwise it would stop a running film.
        if (!playing) {
            uiPlayPause->setImageName("pause64.png");
            playing = true;
            if (player)
                player->pause();
        }
        return;
    }
    klog("playingint2");
    if (!playing) {
        playing = true;
        klog("playing int2");
        if (internalPlayer && !playingInternal2)
            internalPlayer->play();
        uiPlayPause->setImageName("pause64.png");
    }
}

void BrowseriPadViewController::pauseIntPlayer() {
    vidSeeking->setHidden(true);
    if (playingInternal2) {
        if (aplayer)
            aplayer->pause();
        klog("playingint2");
        if (playing) {
            playing = false;
            klog("pausing int2");
            if (internalPlayer)
                internalPlayer->pause();
            uiPlayPause->setImageName("play64.png");
        }
        return;
    }
    // `playing` and the button follow the pause only for the FFmpeg player. It gets forcePause,
    // not the pause() that togglePlayPause uses for both directions.
    if (playing && !playingInternal) {
        uiPlayPause->setImageName("play64.png");
        playing = false;
    }
    if (player)
        player->forcePause();
}

void BrowseriPadViewController::pauseVideo() {
    // Handles the movie with its own sound; the other two modes are left to pauseIntPlayer.
    if (playingInternal) {
        vidSeeking->setHidden(true);
        if (playing) {
            playing = false;
            if (internalPlayer)
                internalPlayer->pause();
            uiPlayPause->setImageName("play64.png");
        }
        return;
    }
    pauseIntPlayer();
}

void BrowseriPadViewController::toggleZoom() {
    // The background film lives in internalPlayer too, so the flags must confirm that the movie
    // player is showing the user's file before its scaling is changed.
    if (internalPlayer && (playingInternal || playingInternal2)) {
        auto mode = internalPlayer->scalingMode.load();
        internalPlayer->scalingMode = mode == MoviePlayer::ScalingMode::AspectFit
                                          ? MoviePlayer::ScalingMode::AspectFill
                                          : MoviePlayer::ScalingMode::AspectFit;
    } else if (player) {
        player->setScale();
    }
}

void BrowseriPadViewController::toggleAspect() {
    if (player)
        player->setAspect();
}

// ---- On-screen controls --------------------------------------------------------------

void BrowseriPadViewController::toggleDisplay2() {
    klog("PRESS!!");
    if (displayShown)
        hideDisplay();
    else
        showDisplay();
}

void BrowseriPadViewController::showDisplay() {
    klog("toggleBars");
    // Phones get a taller top bar during playback; startBackground sets it back to 70.
    if (isPhone())
        vidTopBar->setFrame(ui::Rect(0, 0, vidTopBar->frame().width(), 110));
    // Without the flags, the times read here could be those of the background film.
    if (internalPlayer && (playingInternal || playingInternal2)) {
        uiAspect->setHidden(true);
        progressNum = static_cast<int>(internalPlayer->currentPlaybackTime());
        durationNum = static_cast<int>(internalPlayer->duration());
        klog("duration %d", durationNum.load());
        klog("pro %d", progressNum.load());
    } else {
        uiAspect->setHidden(false);
    }
    vidSlider->setHidden(false);
    playerPos->setHidden(false);
    playerDuration->setHidden(false);
    vidTopBar->setHidden(false);
    vidToolBar->setHidden(false);
    displayShown = true;
    wifiButton->setHidden(true);
    wifiButton2->setHidden(true);
    settingsButton->setHidden(true);
    uiZoom->setHidden(Edition::current().isMp3());
    // Every call starts the five seconds afresh, which is what keepDisplay relies on. An id of 0
    // means that no timer is pending.
    if (hideInfoViewTimer)
        platform::RunLoop::main().cancel(hideInfoViewTimer);
    hideInfoViewTimer = platform::RunLoop::main().schedule(5.0, [this] {
        // Cleared first, so that hideDisplay does not cancel the timer that is just running.
        hideInfoViewTimer = 0;
        hideDisplay();
    });
    platform::RunLoop::main().post([this] { updateProgressView(); });
}

void BrowseriPadViewController::hideDisplay() {
    if (hideInfoViewTimer) {
        platform::RunLoop::main().cancel(hideInfoViewTimer);
        hideInfoViewTimer = 0;
    }
    const std::string name = lower(vidUrl);
    // In the music edition the controls stay up for sound files. displayShown stays true as well,
    // so the progress goes on being updated.
    if ((name.ends_with("m4a") || name.ends_with("mp3")) && Edition::current().isMp3())
        return;
    vidTopBar->setHidden(true);
    vidToolBar->setHidden(true);
    displayShown = false;
}

void BrowseriPadViewController::keepDisplay() {
    // Only extends the time of controls that are already visible; it does not bring them up.
    if (displayShown)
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
        // Only the text conversion counts in the result, as %n and %*c do not: r is 1 for text, 0
        // when the line starts with its line feed, and EOF at the end. n receives the length read.
        int r = std::fscanf(f, "%4095[^\n]%n%*c", chunk, &n);
        if (r == EOF)
            return any;
        any = true;
        if (r == 0) { // an empty line: consume its line feed
            std::fgetc(f);
            break;
        }
        std::string text(chunk, static_cast<size_t>(n));
        // Trimming also removes the carriage return of a CRLF file. Without that, a blank line
        // would not come out empty, and loadSubtitle would not see where a cue ends.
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
    // Reading stops at the comma, so fractions are dropped: "00:01:05,500" gives 65. Fields that
    // cannot be read stay 0.
    std::sscanf(side.c_str(), " %d:%d:%d", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

} // namespace

void BrowseriPadViewController::changeSubs() {
    klog("subsChanged");
    if (!subSwitch->isOn()) {
        showSubs = false;
        subtitleView->setText("");
        subtitleView->setHidden(true);
        return;
    }
    // showSubs and subStartTime must be set before loadSubtitle runs: it returns at once without
    // the first and skips cues that start before the second.
    showSubs = true;
    subUrl = withoutExtension(vidUrl) + ".srt";
    klog("SUB FILE LOC: %@", subUrl);
    if (subFile)
        std::fclose(subFile);
    subFile = std::fopen(subUrl.c_str(), "rb");
    subStartTime = progressNum;
    nextSub.clear();
    loadSubtitle();
    klog("subs loaded");
    subtitleView->setText("");
    subtitleView->setHidden(false);
}

void BrowseriPadViewController::restartSubtitles(double seconds) {
    subStartTime = seconds;
    nextSub.clear();
    if (subFile)
        std::fclose(subFile);
    // The file is only ever read forwards, so a jump back needs a fresh start; loadSubtitle then
    // skips the cues before the new time.
    subFile = std::fopen(subUrl.c_str(), "rb");
    nextSub.clear();
    loadSubtitle();
}

// Reads on to the next cue and leaves the file just behind it. The lines "7", "00:01:05,000 -->
// 00:01:08,000", "Hello" and a blank one give nextSubTime 65, nextSubRemoveTime 68 and the text
// "Hello" with a line feed.
void BrowseriPadViewController::loadSubtitle() {
    if (!showSubs || !subFile)
        return;
    std::string previous, line;
    bool timingSeen = false;
    while (readSubLine(subFile, line)) {
        if (line.empty()) {
            // A blank line closes the cue. With a restart point of 60 a cue at 65 is kept; with 70
            // it is dropped and reading goes on.
            if (timingSeen && nextSubTime >= static_cast<int>(subStartTime))
                return;
            nextSub.clear();
            previous.clear();
            timingSeen = false;
            continue;
        }
        // The first line of a cue is taken as its number without being checked; it only has to be
        // there.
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
            nextSubTime = parseClock(line.substr(0, arrow));
            nextSubRemoveTime = parseClock(line.substr(arrow + 3));
            timingSeen = true;
            continue;
        }
        nextSub += line + "\n";
    }
    // The file ended. A last cue without its blank line counts only when it starts at or after
    // the restart point, like every other; with none left nothing more is shown.
    if (!timingSeen || nextSubTime < static_cast<int>(subStartTime)) {
        nextSub.clear();
        // A time that no position reaches, so displaySubtitle goes on hiding old text but shows
        // nothing new.
        nextSubTime = INT32_MAX;
    }
}

void BrowseriPadViewController::displaySubtitle() {
    int p = progressNum;
    if (p < nextSubTime) {
        // With a removal time of 68 the text disappears on the report for second 69.
        if (subRemoveAt < p)
            subtitleView->setHidden(true);
        return;
    }
    subtitleView->setText(nextSub);
    subtitleView->setHidden(false);
    nextSub.clear();
    // The removal time must be saved before loadSubtitle replaces it with that of the following
    // cue, and nextSubTime reset in case no further cue can be loaded.
    subRemoveAt = nextSubRemoveTime;
    nextSubTime = INT32_MAX;
    loadSubtitle();
}

// ---- Closing -------------------------------------------------------------------------

void BrowseriPadViewController::toggleVideo() {
    // Closes whichever playback is active, brings the library back, restarts the background film
    // in Marlin editions and continues Play All. The mode flags are cleared only after the players
    // are closed, because the closing code still tests them.
    const Edition e = Edition::current();
    klog("toggleVid");
    if (e.isMarlin()) {
        browserView->setHidden(true);
        // The info panel faded the library buttons out before playing; bring them back.
        if (isPhone()) {
            std::vector<ui::View*> back{wifiButton.get(), wifiButton2.get(), settingsButton.get()};
            if (browserEnabled) {
                back.insert(back.end(), {browserButton.get(), browserButton2.get()});
                if (!e.isZADezo() && !e.isVexmoor())
                    back.insert(back.end(), {dropboxButton.get(), dropboxButton2.get()});
            }
            for (ui::View* v : back) {
                if (!v)
                    continue;
                // Made transparent before being unhidden, so that the buttons fade in instead of
                // flashing up.
                v->setAlpha(0);
                v->setHidden(false);
                ui::View::animate(0.15, [v] { v->setAlpha(1); });
            }
        }
    }
    // Left running, the timer would go on beside the one that the next playInt starts.
    if (vidProgressTimer) {
        platform::RunLoop::main().cancel(vidProgressTimer);
        vidProgressTimer = 0;
    }
    subtitleView->setHidden(true);
    subLabel->setHidden(true);
    subSwitch->setHidden(true);
    vidSeeking->setHidden(true);
    if (!backgroundPlaying)
        videoViewI->setHidden(true);
    videoViewJ->setHidden(true);
    vidTopBar->setHidden(true);
    vidToolBar->setHidden(true);
    wifiButton->setHidden(e.isMp3());
    wifiButton2->setHidden(e.isMp3());
    settingsButton->setHidden(false);
    displayShown = false;
    if (hideInfoViewTimer) {
        platform::RunLoop::main().cancel(hideInfoViewTimer);
        hideInfoViewTimer = 0;
    }
    // While the background film plays, internalPlayer is that film and is left alone.
    if (internalPlayer && !backgroundPlaying) {
        klog("stopPlaying3");
        internalPlayer->stop();
        internalPlayer->view()->removeFromSuperview();
        internalPlayer.reset();
        if (playingInternal2 && !vidEndedFlag) {
            klog("stopPlaying3a");
            if (aplayer) {
                aplayer->quit();
                // The player reports its stop later through stopPlaying. Counting it here lets
                // that late report be dropped instead of closing whatever plays by then; when the
                // report came first there is nothing to count.
                if (!closingFromPlayer)
                    ++stopsToIgnore;
            }
            klog("stopPlaying3b");
        }
        aplayer.reset();
    }
    vidEndedFlag = false;
    if (!videoView->hidden()) {
        videoView->setHidden(true);
        if (player) {
            player->quit();
            if (!closingFromPlayer)
                ++stopsToIgnore;
            player.reset();
        }
        // Works on a copy of the list, because removing a child changes the one that would be
        // looped over.
        for (auto child : std::vector(videoView->subviews()))
            child->removeFromSuperview();
        platform::AudioSession::shared().setActive(false);
    }
    playing = false;
    playingInternal = false;
    playingInternal2 = false;
    videoGrid->setHidden(false);
    videoGrid->setAlpha(1);
    if (e.isMarlin())
        playBackground();
    klog("Vid finished");
    nowPlaying.clear();
    // Play All: on to the next entry while one remains; after the last the list is done.
    if (!vidPlaylist.empty()) {
        // With three entries the position goes 0, 1, 2; after the third, 2 + 1 is no longer below
        // 3 and the list is cleared.
        if (vidPlaylistPos + 1 < static_cast<int>(vidPlaylist.size())) {
            ++vidPlaylistPos;
            int next = vidPlaylistPos;
            // Posted, so that this closing finishes before the next entry starts to use the same
            // views and flags.
            platform::RunLoop::main().post([this, next] { playVidAtPos(next); });
        } else {
            vidPlaylist.clear();
            vidPlaylistPos = 0;
        }
    }
}

// ---- Background video ----------------------------------------------------------------

void BrowseriPadViewController::startBackground() {
    const Edition e = Edition::current();
    vidSeeking->setHidden(true);
    if (isPhone())
        vidTopBar->setFrame(ui::Rect(0, 0, vidTopBar->frame().width(), 70));
    klog("startbackground ");
    // A second start would replace internalPlayer while the first film is still in its view.
    if (backgroundPlaying)
        return;
    backgroundPlaying = true;
    videoViewI->setHidden(false);
    std::string resource = "marlin7-hs";
    if (e.isZADezo())
        resource = "zizedediv";
    else if (e.isVexmoor() && !e.isZNPLAY()) {
        resource = "vexmoorbg";
        backgroundImage->setImageName("vexmoor.png");
    }
    std::string path = platform::Application::shared().pathForResource(resource, "mp4").value_or("");
    auto& defaults = platform::UserDefaults::standard();
    // The user's own film wins only while its file still exists; otherwise the edition's film
    // plays.
    if (auto custom = defaults.stringForKey("backgroundVid"); custom && exists(*custom))
        path = *custom;
    klog("backgroundVid: %@", path);
    // Without a film the background image stays on its own, and backgroundPlaying remains set.
    if (path.empty())
        return;
    internalPlayer = MoviePlayer::create(path);
    internalPlayer->repeatMode = MoviePlayer::RepeatMode::One;
    internalPlayer->controlStyle = MoviePlayer::ControlStyle::None;
    internalPlayer->scalingMode = e.isMp3() ? MoviePlayer::ScalingMode::Fill : MoviePlayer::ScalingMode::AspectFill;
    internalPlayer->onPlaybackStateChanged = [this](MoviePlayer& p) {
        klog("player.playbackState = %d", static_cast<int>(p.playbackState()));
        // Starts the film again whenever it stops by itself. The flag keeps this from happening
        // once the background is being closed.
        if (backgroundPlaying && p.playbackState() == MoviePlayer::PlaybackState::Stopped) {
            klog("myMovieFinishedCallback: %@", p.contentURL());
            p.play();
        }
    };
    internalPlayer->onReadyToPlay = [this](MoviePlayer& p) {
        klog("readyToPlay");
        p.view()->setFrame(backgroundImage->frame());
    };
    videoViewI->addSubview(internalPlayer->view());
    internalPlayer->play();
}

void BrowseriPadViewController::playBackground() {
    klog("startbackground 2");
    startBackground();
}

void BrowseriPadViewController::stopBackground() {
    backgroundPlaying = false;
    backgroundImage->setHidden(false);
    if (internalPlayer) {
        // The callback goes before stop(): together with the cleared flag this prevents the stop
        // itself from setting the film playing again.
        internalPlayer->onPlaybackStateChanged = nullptr;
        internalPlayer->stop();
        internalPlayer->view()->removeFromSuperview();
        internalPlayer.reset();
    }
}

void BrowseriPadViewController::setVidTheme(const std::string& path) {
    auto& defaults = platform::UserDefaults::standard();
    defaults.setString("backgroundVid", path);
    defaults.synchronize();
    browserView->setHidden(true);
    // startBackground returns at once while a background is active, so the old film has to be
    // stopped for the new path to be read.
    stopBackground();
    startBackground();
}

void BrowseriPadViewController::showSettingsMenu() {
    std::vector<std::string> buttons{"Change Background Video", "Change Logo Text"};
    // This entry sits before "Cancel", so in Vexmoor editions "Cancel" moves up one place;
    // whatever handles the index must allow for that.
    if (!Edition::current().isVexmoor())
        buttons.push_back("Reset DropBox Session");
    buttons.push_back("Cancel");
    // The stacked buttons: "Cancel" last.
    auto alert = ui::AlertView::create("Settings", "", "", buttons);
    alert->setTag(22);
    alert->setDismissal([this](ui::AlertView& a, int i) { alertViewClickedButtonAtIndex(a, i); });
    alert->show();
}

void BrowseriPadViewController::redrawLogo() {
    const Edition edition = Edition::current();
    logoLabel->setTextColor(ui::Color::rgb(1.0f, 0.5f, 0.0f));
    logoLabel2->setTextColor(ui::Color::white());
    logoLabel->setText(edition.isMarlin() ? "Mar" : "Kes");
    logoLabel2->setText(edition.isMarlin() ? "lin" : "trel");
    // Later tests overrule earlier ones, so their order decides: an edition that is both Vexmoor
    // and ZNPLAY shows "ZN" and "PLAY".
    if (edition.isVexmoor() && !edition.isZNPLAY()) {
        logoLabel->setText("HD");
        logoLabel2->setText("MKV");
    }
    if (edition.isZNPLAY()) {
        logoLabel->setText("ZN");
        logoLabel2->setText("PLAY");
    }
    if (edition.isZADezo()) {
        logoLabel->setText("CC");
        logoLabel2->setText("Play");
    }
    // The user's text goes whole into the first label, in white, and the second is emptied. An
    // empty setting keeps the edition's logo.
    if (auto custom = platform::UserDefaults::standard().stringForKey("customLogo"); custom && !custom->empty()) {
        logoLabel->setText(*custom);
        logoLabel->setTextColor(ui::Color::white());
        logoLabel2->setText("");
    }
}

} // namespace kestrel
