// The main view controller: one class holding almost all interactive state. Its operations
// are defined by the part of the application that owns them, and so is its state: each part
// declares the fields it owns as a record in its own folder, and the controller holds one of
// each. This is its one declaration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "browser/BrowserState.h"
#include "browser/KindleState.h"
#include "browser/StartPageState.h"
#include "browser/ZNWebView.h"
#include "controller/PromptTag.h"
#include "controller/ShellState.h"
#include "downloads/DownloadsState.h"
#include "library/LibraryState.h"
#include "library/MusicState.h"
#include "platform/Device.h"
#include "platform/MoviePlayer.h"
#include "platform/RunLoop.h"
#include "platform/net/URLRequest.h"
#include "platform/remote/RemoteControl.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "player/PlaybackState.h"
#include "player/PlayerDelegates.h"
#include "player/Transcode2.h"
#include "proxy/ProxyState.h"
#include "usenet/UsenetState.h"

namespace platform {
class MoviePlayer;
}
namespace platform::ui {
class AlertView;
}

namespace kestrel {

class ZNDropboxDownloader;

class BrowseriPadViewController : public platform::ui::GridViewDataSource,
                                  public platform::ui::GridViewDelegate,
                                  public ZNPlayerDelegate,
                                  public ZNMkvPlayerDelegate,
                                  public ZNWebViewDelegate {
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

    // Start-up (controller/ControllerStart.cpp).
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
    // Asks for the transfer servers' password (empty: a made-up one and an open web page);
    // its answer goes to transferPasswordAnswered.
    void showTransferPassword();
    void transferPasswordAnswered(const platform::ui::AlertView& alert, int buttonIndex);
    void stopToolbarUpdates();
    bool shouldAutorotateToInterfaceOrientation(platform::Orientation orientation) const;
    std::vector<platform::Orientation> supportedInterfaceOrientations() const;
    bool playerViewSupportsOrientation(platform::Orientation orientation) const;

    // What a prompt does with the button pressed (its index; 0 is the first, the cancel
    // button), told with the prompt so that its text field can be read.
    using PromptAnswer = std::function<void(platform::ui::AlertView&, int)>;
    // Shows a prompt that carries its own answer; the first button is the cancel button. A
    // notice without an answer just closes.
    std::shared_ptr<platform::ui::AlertView> showPrompt(PromptTag tag, std::string title,
                                                        std::string message,
                                                        std::vector<std::string> buttons,
                                                        PromptAnswer answer = {});
    // A menu prompt: each button with what it does; the last entry is the cancel button and
    // may do nothing.
    struct MenuChoice {
        std::string title;
        std::function<void()> action;
    };
    std::shared_ptr<platform::ui::AlertView> showMenu(PromptTag tag, std::string title,
                                                      std::vector<MenuChoice> choices);

    // ---- Library grid and file actions (controller/library/Grid.cpp) ----------------------------
    void buildLibraryViews();
    void updateGrid();
    int numberOfItems(platform::ui::GridView&) override;
    std::shared_ptr<platform::ui::GridCell> cellForItem(platform::ui::GridView&,
                                                        int index) override;
    void didSelectItem(platform::ui::GridView&, int index) override;
    platform::ui::Size gridCellSize() const;
    void renameFile();
    void deleteFile();
    void renameTo(const std::string& text, int buttonIndex);
    std::string renameRefusal(const std::string& text, const std::string& target) const;
    void moveSidecars(const std::string& from, const std::string& to);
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

    // ---- Video optimiser (controller/playback/Optimize.cpp)
    // ---------------------------------------
    void transCode();
    void optimizeFailed(const std::string& input, const std::string& why);
    void transcodeVideo();
    // What a conversion tells the grid: its progress and its end, on the main thread.
    Transcode2::Reporter transcodeReporter();
    void transcodeAction();
    void optimizeChosen();
    std::uint64_t getFreeDiskspace();

    // ---- Playback control (controller/playback/PlaybackControl.cpp)
    // -------------------------------
    void buildPlayerViews();
    // Settings beside the library's buttons shown, in the top row.
    void placeSettingsButton();
    // The player's keyboard commands (pause, seek, leave, full screen), while a video plays.
    std::vector<platform::ui::Command> playerCommands();
    // Moves the playing position by `seconds` (back when negative), as the slider would.
    void seekBy(double seconds);
    void playVideo();
    void playFF();
    void playInt();
    void toggleVideo();
    void showResumePrompt(int seconds);
    // A file that cannot play: an alert, or during Play All a log line and the next entry.
    bool refusedBeforePlaying();
    void probeThenPlay();
    void startPlaying();
    void offerSubtitles();
    bool askedToResume();
    void choosePlayer();
    void refusePlayback(const std::string& title, const std::string& message);
    void closeRefused(const std::string& title, const std::string& message);
    // The player removed itself (after its "Could not open media." alert): back to the grid.
    void ownPlayerGone(const platform::ui::View& player, int generation);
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
    void openSubtitles();
    void restartSubtitles(double seconds);
    void loadSubtitle();
    void displaySubtitle();
    void startBackground();
    void playBackground();
    void stopBackground();
    void setVidTheme(const std::string& path);
    void showSettingsMenu();
    // "Custom Logo": the wordmark's own text, or back to the edition's.
    void askForLogoText();
    void redrawLogo();
    // Hours, minutes and seconds of a time, each "%02d", joined by ":".
    static std::string clockText(double seconds);

    // ---- Browser: views and start (controller/browser/BrowserViews.cpp)
    // -----------------------------
    void buildBrowserViews();
    // The browser's keyboard commands (address, tabs, history, reload), while it shows.
    std::vector<platform::ui::Command> browserCommands();
    // The browser buttons: start the browser once, then show it over the library.
    void showBrowser();
    void hideBrowser();
    void startBrowser();
    // The toolbar of the edition, rebuilt after a mode or the media button changed.
    void newWebGui();
    void toggleBars();

    // ---- Tabs (controller/browser/Tabs.cpp)
    // ---------------------------------------------------------
    void newTab();
    void switchTab(int tag);
    void closeTab();
    void closeTabVoid();
    void closeAllTabs();
    void setTabWidth();
    void receivedRotate();
    void startTabLoading(int index);
    void stopTabLoading(int index);
    void setTabName(int index);
    // The tab strip's buttons (its enabled items), in tab order.
    std::vector<platform::ui::BarItem*> tabButtons();

    // ---- Address, search and navigation (controller/browser/Address.cpp)
    // ----------------------------
    void gotoAddress();
    void editAddress();
    void addressEditStarted();
    void addressEditStopped();
    void addressValueChanged();
    void searchBarSearchButtonClicked();
    void goBack();
    void goForward();
    void goHome();
    void reloadWebView();
    void togglePrivate();
    void toggleDesktop();
    void loadProgress(ZNWebView& view, double progress) override;
    bool specialUrl(const std::string& address);
    // The user agent of the current mode, registered under "UserAgent" and forced on requests.
    void applyUserAgent();
    // The history row of a finished page, with a picture of it.
    void recordHistory(ZNWebView& page);
    // The companion service's search address for the text (phone or tablet form).
    std::string searchAddress(const std::string& text) const;
    std::string historyPageAddress() const;
    std::string downloadsPageAddress() const;

    // ---- Page policy and media detection (controller/browser/PagePolicy.cpp)
    // ------------------------
    bool webViewShouldStartLoadWithRequest(ZNWebView& view, const platform::web::Request& request,
                                           platform::web::NavigationType type) override;
    void webViewDidStartLoad(ZNWebView& view) override;
    void webViewDidFinishLoad(ZNWebView& view) override;
    // Carries out a link of one of the command schemes; false for any other link.
    bool runCommandLink(const std::string& address);
    void checkVideo();
    void requestVideo();
    void prepareVideo();
    // The companion service's media check of a page, tagged with what asks.
    void askCompanionAbout(const std::string& page, const std::string& tag, bool sized);
    void companionAnswered(const std::string& tag, const std::string& body);
    // Answers to the browser's prompts (tags 5, 6 and 9).
    void browserPromptAnswered(platform::ui::AlertView& alert, int buttonIndex);
    void fetchPageScript();
    void pageScriptArrived(const std::string& body);
    void registerTapAndHold();
    void contextualMenuAction(platform::ui::Point windowPoint);
    void openContextualMenuAt(int x, int y);
    void linkMenuChose(const std::string& link, int index);
    void setTheme(const std::string& address);
    void ensureThemeSettings();
    // ---- Usenet downloads (controller/usenet/UsenetControl.cpp)
    // ----------------------------------
    void buildUsenetViews();
    // At view load: the settings panel filled from the stored settings, and the offer to
    // resume the .nzb files still waiting.
    void usenetViewDidLoad();
    // Starts a download of the waiting .nzb files and shows its button.
    void startNzbs();
    // The download button: shows or hides the download table.
    void dlButton();
    // The settings panel's Save button.
    void nzbSave();
    // Shows the server settings panel (the page link "nzbsettings" lands here).
    void showNzbSettings();
    // A .nzb handed over (its contents and file name): it waits in the incoming folder and a
    // download starts when the server answers.
    void acceptNzb(const std::string& data, const std::string& fileName);
    // The same for a .nzb file on disk; false when it cannot be read.
    bool acceptNzbFile(const std::string& path);
    // After starting: the table when the server answers, else the settings and an alert.
    void showServerTest();
    // ---- Proxy settings (controller/proxy/ProxyPanels.cpp) --------------------------------------
    void buildProxyViews();
    // The view-load steps of the proxy and social editions; the web view's proxy for all.
    void startProxySettings();
    // Opens the settings, asking for the settings password when one is set.
    void proxySettings();
    void showProxySettings();
    void proxySave();
    void socialAccessServers();
    void customProxyConfig();
    void directConnection();
    void settingsPasswordChange();
    void settingsPasswordCancel();
    void settingsPasswordSave();
    // Answers to the settings password's prompts (tags 26, 27, 28).
    void proxyPromptAnswered(platform::ui::AlertView& alert, int buttonIndex);
    // ---- Music library and playlists (controller/library/Music.cpp)
    // ------------------------------
    void buildMusicViews();
    // The music edition's start: the menu in the table, a scan in the background.
    void startMusic();
    // updateGrid of the music edition: the rows of the level shown.
    void updateMusicList();
    std::shared_ptr<platform::ui::TableCell> mp3CellForRow(int row);
    void didSelectMp3Row(int row);
    bool canDeleteMp3Row(int row) const;
    void deleteMp3Row(int row);
    void plNext();
    void plPrev();
    void plRandom();
    void plRepeat();
    bool shuffleOn() const;
    bool repeatOn() const;
    // The movie player's end-of-playback notification.
    void playerPlaybackDidFinish(platform::MoviePlayer::FinishReason reason);
    void remoteControlReceivedWithEvent(platform::RemoteControlEvent event);
    // Tells the desktop's media controls what plays.
    void publishNowPlaying();
    void streamTitleChanged(platform::MoviePlayer& player);
    std::string coverArtURL(const std::string& path);
    void updateStations();
    void plsToPlaylist(const std::string& url);
    void m3uToPlaylist(const std::string& url);
    void playPlaylist();
    void showMp3Menu();
    // toggleVideo's last step in the music editions.
    void showMusicAfterClose();

    // ---- Radio stations (controller/library/Radio.cpp) ------------------------------------------
    void startRadio();
    void loadStations();
    std::shared_ptr<platform::ui::GridCell> stationTile(int index);
    void didSelectStation(int index);
    void tabBarDidSelectItem(const std::string& title);
    void showStationGrid();
    void setWavoraText(const std::string& text);
    static std::string genRandStringLength(int count);
    void getNowPlaying();
    // One question to the now-playing service about the chosen station.
    void askNowPlaying();
    // Named for the other tabs and actions; what they do is not settled yet.
    void showPlayList();
    void hidePlayList();
    void showSearch();
    void hideSearch();
    void showStarred();
    void hideStarred();
    void showPlaylistMaker();
    void hidePlaylistMaker();
    void nextTrack();
    void prevTrack();
    void playPauseTrack();
    void prepareNextTrack();
    void trackDidEnd();
    void playCurrentTrack();
    void playCurrentAlbum();
    void browseBroadcasts();
    void browseDJs();
    // ---- Downloads (controller/downloads/Downloads.cpp) ----------------------------------------
    // The browser's prompts call these for their "Download" buttons: "Video Found" and
    // theme videos (a bar in the download panel), "Media Found" (its description first,
    // then a bar across the main view), "HD Video Found" (the optimiser reads the address).
    void buildDownloadViews();
    std::shared_ptr<DownloadBar> downloadVideo(const std::string& url);
    std::shared_ptr<DownloadBar> downloadTheme(const std::string& url);
    std::shared_ptr<DownloadBar> downloadMedia(const std::string& url, const std::string& pageTitle,
                                               const std::string& screenshotPath);
    void downloadHDVideo(const std::string& url);
    // A bar's transfer ended: the file is filed into the library, or the bar says why not.
    void downloadFinished(DownloadBar& bar, const std::string& suggestedName);
    void downloadFailed(DownloadBar& bar, const platform::net::URLError& error);
    void hideDownloads();
    // At start: downloads broken off at the last exit are offered again ("Resume Download"),
    // partial files older than a week and those that cannot be resumed are removed.
    void offerPartialDownloads();
    std::shared_ptr<DownloadBar> resumeDownload(const PartialDownload& partial);

    // ---- Metadata lookup (controller/downloads/Metadata.cpp)
    // -------------------------------------
    void getMetaData(const std::string& name);
    // The same, with the names the private documents folder was just listed with, in place
    // of looking the sidecars up one by one.
    void getMetaData(const std::string& name, const std::unordered_set<std::string>& sidecars);
    void getMetaDataIfUndescribed(const std::string& name,
                                  const std::function<bool(const std::string&)>& described);
    // Sends a "vidmeta" or "vidmetasearch" request ("setmeta" links of the browser).
    void requestMetadata(const std::string& url, const std::string& tag);
    // Sends waiting metadata questions while fewer than a few are under way.
    void startWaitingMetadata();
    void metadataAnswered(const std::string& tag, const std::string& body);
    void newVideoInfoAnswered(const platform::ui::AlertView& alert, int buttonIndex);
    void searchArtwork();
    void infoFile();
    void internetFile();

    // ---- Subtitle search (controller/downloads/Subtitles.cpp)
    // ------------------------------------
    void subsearch();
    void subtitleLanguageChosen(const platform::ui::AlertView& alert, int buttonIndex);
    // The language codes of the database's answer, in its order.
    static std::vector<std::string> subtitleLanguages(const std::string& answer);

    // ---- Dropbox (controller/downloads/Dropbox.cpp)
    // -----------------------------------------------
    ZNDropboxDownloader& dropboxPanel();
    void showDropboxMenu();
    void resetDropBox();
    void fileDownloaded(const std::string& path);
    void dbClosed();

    // ---- Send page to Kindle (controller/browser/Kindle.cpp)
    // ---------------------------------------- The Kindle edition's start: the stored address into
    // the panel, or the panel shown.
    void kindleStart();
    void kindleSettings();
    void kindleDotCom();
    void kindleSave();
    // The toolbar's Kindle button (sends the page shown).
    platform::ui::BarItem kindleToolbarItem();
    // Sends the current tab's page to the stored address.
    void sendKindle();
    void sendKindleFor(const std::string& pageAddress);
    // An address handed over by another application: opened in the current tab and sent.
    void openAndSendKindle(const std::string& address);
    // The converter's address for the reader and the page, each escaped whole.
    static std::string kindleRequestAddress(const std::string& email,
                                            const std::string& pageAddress);
    // The converter's answer (a body), or the failure that left none.
    void kindleAnswered(const std::string& body,
                        const std::optional<platform::net::URLError>& error);
    void buildKindleViews();

    // ---- Start page, history and bookmarks (controller/browser/StartPage.cpp, Bookmarks.cpp)
    // --------
    void showHistoryGrid();
    void hideHistoryGrid();
    void showVideoGrid();
    void hideVideoGrid();
    // The grid the address calls for: the start page, the downloads, or none.
    void showGridForAddress(const std::string& address);
    // The start page's tiles in the grid, while `startPage.showSites` is set.
    int startPageTileCount() const;
    std::shared_ptr<platform::ui::GridCell> startPageCell(int index);
    void startPageChose(int index);
    void clearHistBegin();
    void clearHistEnd();
    void clearHistoryPrompt();
    void clearHistory();
    void addBookmark();
    // Toggles the bookmark list.
    void showBookmarks();
    void hideBookmarks();
    void removeBookmarkAt(int row);
    // "%@://%@/favicon.ico" of the address's scheme and host; empty without a host.
    static std::string siteIconAddress(const std::string& address);

    // ---- State, by the part of the application that owns it -----------------------------
    // Main thread only, except the fields of `playback` that its players read (see there).
    ShellState shell;
    LibraryState library;
    MusicState music;
    PlaybackState playback;
    BrowserState browser;
    DownloadsState downloads;
    UsenetState usenet;
    ProxyState proxy;
    KindleState kindle;
    StartPageState startPage;

    // Runs work on the main loop later, only while this controller exists: what players, the
    // optimiser and downloads post from their threads may arrive after it is gone.
    void postWhileAlive(std::function<void()> work);

private:
    void buildViews();
    // Start-up steps (controller/ControllerStart.cpp).
    void resetStartState();
    void drawWordmark();
    void showLibraryOrBrowser();
    void applySocialVariant();
    // Choosing a tile (controller/library/Grid.cpp).
    bool openFolderTile(const std::string& name);
    void playFolder();
    void resetInfoPanel();
    bool offerPlayers(const std::string& name);
    void fillInfoPanel(const std::string& name);
    // The grid borrowed by the browser's page area, and given back
    // (controller/browser/StartPage.cpp).
    void placeGridOverPage();
    void returnGridToLibrary();
    void registerClearHistoryHold();
    void buildBookmarkViews();
    void readBookmarkRows();
    // Position reports, seeking and pausing (controller/playback/PlaybackControl.cpp).
    bool closeAtMovieEnd(int progress, int duration, const std::string& url);
    void resumeFromStoredPosition(const std::string& url, int duration);
    void seekPlayers(double seconds, bool resuming);
    void showPlaying(bool on);
    void pauseMovie();
    void playMovie();
    // Closing steps (controller/playback/PlaybackControl.cpp).
    void showLibraryButtons();
    void hidePlayerControls();
    void closeMoviePlayers();
    void closeOwnPlayer();
    void playNextListEntry();
    // Proxy settings (controller/proxy/ProxyPanels.cpp).
    void hideProxyPanels();
    void clearProxySettings();
    // Music (controller/library/Music.cpp, controller/library/Radio.cpp).
    void playStation(const Mp3Entry& entry);
    void playMp3FromList(int row);
    void showPlaylistToolbar();
    int shufflePosition();
    void loadQueueEntry();
    void trackEnded();
    void readPlaylist(const std::string& url, bool m3u);
    static bool isEntryRow(const Mp3Entry& entry);
    void after(double seconds, std::function<void()> work);
    // Downloads (controller/downloads/).
    std::shared_ptr<DownloadBar>
    startDownloadBar(const std::string& url, platform::ui::View& parent, platform::ui::Rect frame);
    void layoutDownloadBars();
    void searchMetadataInBrowser(const std::string& name);
    std::optional<std::string> selectedSidecarText(const char* key);

    std::string nibName_;
    std::shared_ptr<platform::ui::View> view_;
    // Expires when the controller starts to go: posted work checks it on the main thread.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
    platform::RunLoop::TimerId toolbarTimer_ = 0;
};

} // namespace kestrel
