// The main view controller: one class holding almost all interactive state. Its operations
// are defined by the part of the application that owns them; this is its one declaration.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Device.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"
#include "library/Video.h"
#include "player/APlayer.h"
#include "player/Player.h"

namespace platform {
class MoviePlayer;
}
namespace platform::ui {
class AlertView;
}

namespace kestrel {

class CustomURLConnection;
class CustomURLConnectionDelegate;

class Transcode2;

class BrowseriPadViewController : public platform::ui::GridViewDataSource,
                                  public platform::ui::GridViewDelegate,
                                  public ZNPlayerDelegate,
                                  public ZNMkvPlayerDelegate {
public:
    // `nibName` names the interface description: "BrowseriPhone" or "BrowseriPad".
    explicit BrowseriPadViewController(std::string nibName);
    ~BrowseriPadViewController() override;
    BrowseriPadViewController(const BrowseriPadViewController&) = delete;
    BrowseriPadViewController& operator=(const BrowseriPadViewController&) = delete;

    const std::string& nibName() const { return nibName_; }
    // The root view; the first call builds it and runs viewDidLoad.
    const std::shared_ptr<platform::ui::View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }

    // Start-up (app/ControllerStart.cpp).
    void viewDidLoad();
    // Run once after the first-run sidecar was copied.
    void becameActive();
    // Asks the companion service whether the browser may be used.
    void requestBrowserFeature();
    // The companion service's answer to that request.
    void browserFeatureAnswered(const std::string& body);
    // Shows the browser (and, where the edition has them, the Dropbox) buttons.
    void showBrowserButtons(bool hidden);
    // The status strip: time and battery, every 10 s.
    void updateToolbar();
    // Starts the transfer servers and shows where to reach them; "Stop Server" stops them.
    void startWebServer();
    void stopToolbarUpdates();
    bool shouldAutorotateToInterfaceOrientation(platform::Orientation orientation) const;
    std::vector<platform::Orientation> supportedInterfaceOrientations() const;
    bool playerViewSupportsOrientation(platform::Orientation orientation) const;


    // The one dismissal handler of the controller's prompts: dispatches on the tag.
    void alertViewClickedButtonAtIndex(platform::ui::AlertView& alert, int buttonIndex);
    // Shows a prompt whose answer goes to the dismissal handler.
    std::shared_ptr<platform::ui::AlertView> showPrompt(int tag, std::string title,
                                                         std::string message,
                                                         std::vector<std::string> buttons);

    // ---- Library grid and file actions (library/Grid.cpp) ----------------------------
    void buildLibraryViews();
    void updateGrid();
    int numberOfItems(platform::ui::GridView&) override;
    std::shared_ptr<platform::ui::GridCell> cellForItem(platform::ui::GridView&, int index) override;
    void didSelectItem(platform::ui::GridView&, int index) override;
    platform::ui::Size gridCellSize() const;
    void renameFile();
    void deleteFile();
    void renameTo(const std::string& text, int buttonIndex);
    void deleteChosenFile(const std::string& text, int buttonIndex);
    void openChosenFile();
    void playUrl();
    void playVidPlaylist();
    void playVidAtPos(int position);
    // Any thread: hands the value to the main thread, which updates the matching records.
    void setTransProgressForFile(float progress, const std::string& file);
    void showVidInfo();
    void hideInfoView();
    void playHD();
    void playSD();
    // The optimise prompt's text for a file of that many bytes.
    static std::string optimizeEstimate(std::uint64_t bytes);
    void showOptimizePrompt();

    std::vector<std::string> names;
    std::vector<Video> videos;
    // Where each title's records lie in `videos`, in order, and how many records it describes;
    // built with them by updateGrid.
    std::unordered_map<std::string, std::vector<size_t>> videosByTitle;
    size_t videosByTitleCount = 0;
    std::string vidUrl;
    int gridSelection = 0;
    std::vector<std::string> vidPlaylist;
    int vidPlaylistPos = 0;
    std::shared_ptr<platform::ui::View> vidInfoInnerView, intView, vidInfoSettingsView, hdView;
    std::shared_ptr<platform::ui::Switch> intSwitch, hdSwitch, subSwitch, audioSync;
    std::shared_ptr<platform::ui::Label> vidInfoHeader, vidInfoFooter, subLabel;
    std::shared_ptr<platform::ui::ImageView> vidInfoImage;
    std::shared_ptr<platform::ui::Button> uiInternetFile, uiInfoFile, optimizeVideo;
    std::shared_ptr<platform::ui::Button> renameButton, deleteButton, closeInfoButton;
    std::shared_ptr<platform::ui::Button> settingsButton;

    // ---- Video optimiser (player/Optimize.cpp) ---------------------------------------
    void transCode();
    void transcodeVideo();
    void transcodeAction();
    void optimizeChosen();
    std::uint64_t getFreeDiskspace();
    // The file system's total and free bytes for a path; statvfs unless a test replaces it.
    std::function<bool(const std::string& path, std::uint64_t& total, std::uint64_t& free)>
        fileSystemSpace;
    // Runs started by the controller; joined when it goes away.
    std::vector<std::thread> transcodeRuns;

    // ---- Playback control (player/PlaybackControl.cpp) -------------------------------
    void buildPlayerViews();
    void playVideo();
    void playFF();
    void playInt();
    void toggleVideo();
    void showResumePrompt(int seconds);
    void setProgressDuration(int progress, int duration) override;
    // Main thread: the picture/sound alignment for APlayer's report, then keepPosition.
    void alignPicture(int progress, int duration);
    // The stored resume position and the progress shown, in whole seconds.
    void keepPosition(int progress, int duration);
    float getSeekTo() override;
    bool audioLagPause() override;
    void stopPlaying() override;
    void audioStart() override;
    void vidEnded() override;
    void vidSyncMessage();
    void updateProgressView();
    void dragStart();
    void sliderChanged();
    void togglePlayPause();
    void resumePlaying();
    void pauseIntPlayer();
    void pauseVideo();
    void toggleZoom();
    void toggleAspect();
    void toggleDisplay2();
    void showDisplay();
    void hideDisplay();
    void keepDisplay();
    void changeSubs();
    void restartSubtitles(double seconds);
    void loadSubtitle();
    void displaySubtitle();
    void startBackground();
    void playBackground();
    void stopBackground();
    void setVidTheme(const std::string& path);
    void showSettingsMenu();
    void redrawLogo();
    // Hours, minutes and seconds of a time, each "%02d", joined by ":".
    static std::string clockText(double seconds);
    // The movie player's current time in seconds; tests may replace it to steer alignment.
    std::function<double()> moviePlayerClock;

    int frameSizeForPlay = 256;
    std::shared_ptr<Player> player;
    std::shared_ptr<platform::MoviePlayer> internalPlayer;
    std::shared_ptr<APlayer> aplayer;
    std::atomic<bool> playingInternal{false}, playingInternal2{false};
    std::atomic<bool> backgroundPlaying{false};
    std::atomic<bool> vidEndedFlag{false};
    // Main thread: stops still to be reported by players the controller quit itself, and
    // whether the close under way was asked for by a player.
    int stopsToIgnore = 0;
    bool closingFromPlayer = false;
    // Counts the playbacks started, so a late report can tell it is about an earlier one.
    std::atomic<int> playGeneration{0};
    std::atomic<bool> displayShown{false};
    std::atomic<bool> inDrag{false};
    std::atomic<bool> inSeek{false};
    std::atomic<int> seekCount{0};
    std::atomic<float> syncoffset{0};
    std::atomic<float> seekTo{0};
    std::atomic<bool> resume{false}, resumeAsked{false};
    std::atomic<int> lastProgress{-1};
    std::atomic<int> progressNum{0}, durationNum{0};
    platform::RunLoop::TimerId vidProgressTimer = 0, hideInfoViewTimer = 0;
    std::string subUrl;
    std::FILE* subFile = nullptr;
    std::string nextSub;
    int nextSubTime = 0, nextSubRemoveTime = 0, subRemoveAt = 0;
    double subStartTime = 0;
    std::shared_ptr<platform::ui::Slider> vidSlider;
    std::shared_ptr<platform::ui::ProgressView> vidProgress;
    std::shared_ptr<platform::ui::Label> playerPos, playerDuration, vidSeeking, subtitleView;
    std::shared_ptr<platform::ui::Button> uiPlayPause, uiZoom, uiAspect, stopButton;
    std::shared_ptr<platform::ui::View> videoViewI, vidToolBar, vidTopBar;
    std::shared_ptr<platform::ui::ImageView> backgroundImage;

    // State set at start.
    std::atomic<bool> videoFound{false};
    bool desktopMode = false;
    std::atomic<bool> playing{false};
    std::vector<std::string> mp3Array;
    std::vector<std::string> radioArray;
    std::string artist, album, nowPlaying;
    std::string homePage;
    bool showSubs = false;
    bool browserStarted = false;
    bool browserEnabled = false;
    bool limitWebGui = false;
    bool statusBarHidden = false;
    std::string curDir;
    int frameSize = 0;

    // Views made at start.
    std::shared_ptr<platform::ui::Label> logoLabel, logoLabel2;
    std::shared_ptr<platform::ui::GridView> videoGrid;
    std::shared_ptr<platform::ui::View> browserView;
    std::shared_ptr<platform::ui::View> playerControls;
    std::shared_ptr<platform::ui::View> videoView, videoViewJ;
    std::shared_ptr<platform::ui::Button> uiPlayHD, uiPlaySD;
    std::shared_ptr<platform::ui::Button> subSearchButton, ccSearchButton;
    std::shared_ptr<platform::ui::Label> vidInfoFilename;
    std::shared_ptr<platform::ui::Button> wifiButton, wifiButton2;
    std::shared_ptr<platform::ui::Button> browserButton, browserButton2;
    std::shared_ptr<platform::ui::Button> dropboxButton, dropboxButton2;
    std::shared_ptr<platform::ui::View> statusStrip;
    std::shared_ptr<platform::ui::Label> timeLabel, batteryLabel;
    std::shared_ptr<platform::ui::ImageView> batteryImage;

    // The request of the browser feature switch while it runs.
    std::shared_ptr<CustomURLConnection> browserRequest;
    std::unique_ptr<CustomURLConnectionDelegate> browserRequestReceiver;

private:
    void buildViews();

    std::string nibName_;
    std::shared_ptr<platform::ui::View> view_;
    platform::RunLoop::TimerId toolbarTimer_ = 0;
};

} // namespace kestrel
