// The application delegate: launch, the edition predicates, storage helpers, the database
// operations and the few forwarders other threads use to reach the main view controller.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/CustomURL.h"
#include "app/Editions.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "transfer/TransferServers.h"

namespace kestrel {

class BrowseriPadViewController;

// Why the private documents directory could not be had.
struct StorageError {
    std::string name;
    std::string reason;
};

// A music list entry: an artist or album name, or a track's fields.
using Mp3Entry = std::variant<std::string, std::map<std::string, std::string>>;

class KestrelAppDelegate : public platform::ApplicationDelegate {
public:
    KestrelAppDelegate();
    ~KestrelAppDelegate() override;

    // The delegate of the running application; null when another delegate (or none) is set.
    static KestrelAppDelegate* shared();

    // Edition predicates, answered from the application identifier at every call.
    bool isMarlin() const { return Edition::current().isMarlin(); }
    bool isVexmoor() const { return Edition::current().isVexmoor(); }
    bool isZNPLAY() const { return Edition::current().isZNPLAY(); }
    bool isMp3() const { return Edition::current().isMp3(); }
    bool isWavora() const { return Edition::current().isWavora(); }
    bool isZADezo() const { return Edition::current().isZADezo(); }
    bool isKestrel() const { return Edition::current().isKestrel(); }
    bool isUKBrowse() const { return Edition::current().isUKBrowse(); }
    bool isUSBrowse() const { return Edition::current().isUSBrowse(); }
    bool isHideBrowse() const { return Edition::current().isHideBrowse(); }
    bool isKindleBrowse() const { return Edition::current().isKindleBrowse(); }
    bool isProxyBrowse() const { return Edition::current().isProxyBrowse(); }
    bool isUnblock() const { return Edition::current().isUnblock(); }
    bool isSocial() const { return Edition::current().isSocial(); }
    bool isNzb() const { return Edition::current().isNzb(); }
    bool playMkv() const { return Edition::current().playMkv(); }

    // Lifecycle.
    bool didFinishLaunchingWithOptions(platform::Application&,
                                       const platform::LaunchOptions& options) override;
    void startApp(const platform::LaunchOptions& options);
    // False when start-up stopped early (the error is logged).
    bool applicationDidFinishLaunching();
    void backgroundStartup();
    // Called once on the main thread when the launch work is done (the library lists its
    // first tiles); the shell starts reading commands then.
    std::function<void()> whenLaunched;
    bool launchFinished() const { return launchDone_; }
    void didEnterBackground(platform::Application&) override;
    void willEnterForeground(platform::Application&) override;
    void didBecomeActive(platform::Application&) override;
    void willTerminate(platform::Application&) override;
    // Closes what plays and waits (bounded) until the players' threads have ended.
    void stopPlaybackForExit();

    // Addresses and documents handed over by other applications.
    bool handleOpenURL(platform::Application&, const std::string& url) override;
    bool openURL(platform::Application&, const std::string& url,
                 const std::string& sourceApplication, const std::string& annotation) override;
    bool handleDocumentOpenURL(const std::string& url);
    // A handed-over address as it is stored: a web or stream address unchanged, a file
    // copied into the documents folder (its new path); nullopt for anything else.
    std::optional<std::string> importHandedOverAddress(const std::string& url);
    // A handed-over .nzb file (path or "file://" address) goes to the Usenet downloads when
    // they are offered; false when it is not one or they are not.
    bool handOverNzb(const std::string& url);
    // Says, with an alert, that the address cannot be opened.
    void refuseHandedOverAddress(const std::string& url);
    // The handed-over address as stored under "url": without "<scheme>://", with
    // "http//" and "https//" mended.
    static std::string rewriteHandedOverAddress(const std::string& url);
    // The cloud-storage application key and secret of the running edition.
    std::pair<std::string, std::string> cloudStorageAppKey() const;

    // Storage.
    std::optional<std::string>
    applicationHiddenDocumentsDirectory(StorageError* error = nullptr) const;
    // Accepts a "file://" address or an absolute path.
    bool addSkipBackupAttributeToItemAtURL(const std::string& url) const;
    std::string screenshot(const platform::ui::View& view) const;
    std::vector<std::string>
    recursivePathsForResourcesOfTypeInDirectory(const std::string& type,
                                                const std::string& directory) const;

    // The database (the file is opened and closed around every operation).
    void checkAndCreateConfigDatabase();
    void updateDb();
    std::vector<CustomURL> readHistory(const std::string& text);
    void insertHistory(const CustomURL& record);
    void setScreenshotForHistory(const CustomURL& record);
    void removeHistory(const CustomURL& record);
    void clearHistory();
    std::vector<CustomURL> readBookmarks();
    void insertBookmark(const CustomURL& record);
    void removeBookmark(const CustomURL& record);
    void resetMp3s();
    void updateMp3(const std::string& path);
    // The scan's table work on one connection: files new to the table are read and added,
    // files met again that had gone are marked present, rows of files no longer there are
    // marked gone, and every other row is left untouched. Committed every kMp3Batch files.
    // `progress` hears the number of files done each hundredth of the way and after each
    // commit (then with true: what is done can be read). `stop` cuts it short (nothing is
    // marked gone then). The number of files done.
    static constexpr size_t kMp3Batch = 500;
    size_t updateMp3s(const std::vector<std::string>& paths,
                      const std::function<void(size_t done, bool committed)>& progress,
                      const std::atomic<bool>& stop);
    // The table's name of a file: its path below the documents folder, with a leading "/".
    std::string mp3Filename(const std::string& path) const;
    std::vector<Mp3Entry> readMp3sForSearch(const std::string& kind, const std::string& value);

    // The music scan (library/MusicScan.cpp): brings the metadata table up to date with the
    // documents folder's MP3 and M4A files, on the calling thread. A scan already running
    // makes it return at once.
    void refreshMp3s();
    // The same scan on a thread of its own (launch, return to the foreground).
    void refreshMp3sInBackground();
    // Cuts a background scan short and waits for its thread.
    void stopMp3Scan();
    // Waits for a background scan to end by itself.
    void waitForMp3Scan();

    // Busy overlay.
    void showBusyView();
    void hideBusyView();
    void loadingProgress(double progress);

    // Rotation rules of the window.
    bool windowSupportsOrientation(platform::Orientation orientation) const;
    // The window and the controller's view take the device kind's screen in the orientation.
    void shapeWindowFor(platform::Orientation orientation);
    // The device turned: the window follows when it and the controller's view may.
    void windowRotated();

    // The Wi-Fi transfer servers.
    void startWebServer();
    void stopWebServer();
    std::string getIPAddress() const;
    TransferServers transferServers;
    // Forwarders to the controller for other threads: both run on the main thread.
    void updateGrid();
    void setTransProgressForFile(float progress, const std::string& file);
    // Told on the main thread when the FTP server changed files (the library grid listens).
    std::function<void()> transferFilesChanged;

    int getProxyNo() const { return proxyNo.load(); }
    float getSeekTo() const { return seekTo.load(); }
    void setSeekTo(const std::string& value);

    std::shared_ptr<platform::ui::Window> window;
    std::shared_ptr<BrowseriPadViewController> viewController;
    std::string configDatabaseName;
    std::string configDatabasePath;
    std::string oldConfigDatabasePath;
    std::atomic<bool> updating{false};
    std::atomic<float> seekTo{0};
    std::atomic<int> proxyNo{0};

    std::shared_ptr<platform::ui::View> busyView;
    std::shared_ptr<platform::ui::ProgressView> busyProgress;
    std::shared_ptr<platform::ui::Label> busyLabel;

private:
    void copyFirstRunFiles();
    void placeConfigDatabase();
    bool copyResourceIfAbsent(const std::string& resource, const std::string& target);
    void stopBusyTimer();
    void launchWorkDone();

    // Work this delegate leaves on the main loop runs only while the delegate exists.
    template <typename Work> auto whileAlive(Work work) {
        return [alive = std::weak_ptr<char>(lifetime_), work = std::move(work)]() mutable {
            if (!alive.expired())
                work();
        };
    }

    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
    bool launchDone_ = false;
    int rotateObserver_ = 0;

    platform::RunLoop::TimerId busyTimer_ = 0;

    // The background music scan, and the request to cut it short.
    std::thread mp3Scan_;
    std::atomic<bool> stopMp3Scan_{false};
    // A scan was asked for while one ran: the running one scans once more at its end.
    std::atomic<bool> mp3RescanWanted_{false};
    void scanMp3sOnce();
};

// Installs the handler that logs "caught crash!" for an exception nobody caught.
void installUncaughtExceptionHandler();

} // namespace kestrel
