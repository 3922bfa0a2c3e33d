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

#include "controller/ControllerServices.h"
#include "core/CustomURL.h"
#include "core/Database.h"
#include "core/Editions.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "transfer/TransferServers.h"

namespace kestrel {

class BrowseriPadViewController;

class KestrelAppDelegate : public platform::ApplicationDelegate,
                           public ControllerServices,
                           public Database {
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
    std::pair<std::string, std::string> cloudStorageAppKey() const override;

    // Storage.
    std::optional<std::string>
    applicationHiddenDocumentsDirectory(StorageError* error = nullptr) const override;
    // Accepts a "file://" address or an absolute path.
    bool addSkipBackupAttributeToItemAtURL(const std::string& url) const;
    std::string screenshot(const platform::ui::View& view) const override;
    std::vector<std::string>
    recursivePathsForResourcesOfTypeInDirectory(const std::string& type,
                                                const std::string& directory) const;

    // The database (the file is opened and closed around every operation): the delegate is
    // one, and hands itself to the controller as such.
    Database& database() override { return *this; }

    // The music scan (app/MusicScan.cpp): brings the metadata table up to date with the
    // documents folder's MP3 and M4A files, on the calling thread. A scan already running
    // makes it return at once.
    void refreshMp3s() override;
    // The same scan on a thread of its own (launch, return to the foreground).
    void refreshMp3sInBackground() override;
    // Cuts a background scan short and waits for its thread.
    void stopMp3Scan();
    // Waits for a background scan to end by itself.
    void waitForMp3Scan();

    // Busy overlay.
    void showBusyView() override;
    void hideBusyView() override;
    void loadingProgress(double progress);

    // Rotation rules of the window.
    bool windowSupportsOrientation(platform::Orientation orientation) const;
    // The window and the controller's view take the device kind's screen in the orientation.
    void shapeWindowFor(platform::Orientation orientation);
    // The device turned: the window follows when it and the controller's view may.
    void windowRotated();

    // The Wi-Fi transfer servers.
    void startWebServer() override;
    void stopWebServer() override;
    std::string getIPAddress() const override;
    TransferServers transferServers;
    TransferServers& transfer() override { return transferServers; }
    // Forwarders to the controller for other threads: both run on the main thread.
    void updateGrid() override;
    void setTransProgressForFile(float progress, const std::string& file) override;
    // Told on the main thread when the FTP server changed files (the library grid listens).
    std::function<void()> transferFilesChanged;
    void transferFilesDidChange() override {
        if (transferFilesChanged)
            transferFilesChanged();
    }

    int getProxyNo() const override { return proxyNo.load(); }
    float getSeekTo() const { return seekTo.load(); }
    void setSeekTo(const std::string& value);

    std::shared_ptr<platform::ui::Window> window;
    std::shared_ptr<BrowseriPadViewController> viewController;
    std::atomic<bool> updating{false};
    std::atomic<float> seekTo{0};
    std::atomic<int> proxyNo{0};

    std::shared_ptr<platform::ui::View> busyView;
    std::shared_ptr<platform::ui::ProgressView> busyProgress;
    std::shared_ptr<platform::ui::Label> busyLabel;

private:
    void copyFirstRunFiles();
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
