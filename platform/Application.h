// The application object: identifier, bundle, folders, lifecycle and the delegate.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Folders.h"

namespace platform {

// Names of the lifecycle notifications posted through NotificationCenter::shared().
namespace notification {
inline constexpr const char* didFinishLaunching = "ApplicationDidFinishLaunchingNotification";
inline constexpr const char* willEnterForeground = "ApplicationWillEnterForegroundNotification";
inline constexpr const char* didBecomeActive = "ApplicationDidBecomeActiveNotification";
inline constexpr const char* willResignActive = "ApplicationWillResignActiveNotification";
inline constexpr const char* didEnterBackground = "ApplicationDidEnterBackgroundNotification";
inline constexpr const char* willTerminate = "ApplicationWillTerminateNotification";
} // namespace notification

using LaunchOptions = std::map<std::string, std::string>;

class Application;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual bool didFinishLaunchingWithOptions(Application&, const LaunchOptions&) { return true; }
    virtual void willResignActive(Application&) {}
    virtual void didEnterBackground(Application&) {}
    virtual void willEnterForeground(Application&) {}
    virtual void didBecomeActive(Application&) {}
    virtual void willTerminate(Application&) {}
    // The older entry point: an address handed over by another application.
    virtual bool handleOpenURL(Application&, const std::string& url) {
        (void)url;
        return false;
    }
    // The newer entry point, with the sending application and its annotation.
    virtual bool openURL(Application&, const std::string& url, const std::string& sourceApplication,
                         const std::string& annotation) {
        (void)url;
        (void)sourceApplication;
        (void)annotation;
        return false;
    }
};

class Application {
public:
    enum class State { NotRunning, Active, Inactive, Background };

    virtual ~Application() = default;

    // The running application; set by the host (or a test) before use.
    static Application& shared();
    static void setShared(Application* app);
    static bool hasShared();

    virtual std::string bundleIdentifier() const = 0;
    // Folder of the application's bundled resources.
    virtual std::string resourcePath() const = 0;
    // Full path of a bundled resource ("name" plus "." and the type when given), if it exists.
    std::optional<std::string> pathForResource(const std::string& name,
                                               const std::string& type = {}) const;
    virtual const Folders& folders() const = 0;
    std::vector<std::string> documentDirectories() const { return {folders().documents()}; }
    std::vector<std::string> libraryDirectories() const { return {folders().library()}; }
    std::vector<std::string> cachesDirectories() const { return {folders().caches()}; }

    ApplicationDelegate* delegate() const { return delegate_; }
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    State state() const { return state_; }

    // Lifecycle, driven by the host: each calls the delegate, then posts the notification.
    bool finishLaunching(const LaunchOptions& options = {});
    void enterBackground();
    void enterForeground();
    void terminate();
    // Hands an address to another application of the desktop (a mail program for "mailto:",
    // …); false when none takes it. Without an opener set (no desktop) nothing does.
    using Opener = std::function<bool(const std::string& url)>;
    void setOpener(Opener opener) { opener_ = std::move(opener); }
    bool openInOtherApplication(const std::string& url) const { return opener_ && opener_(url); }
    // An address handed over by another application. The other application was in front,
    // so a running application resigns and becomes active again around the hand-over.
    bool openURL(const std::string& url);
    bool openURL(const std::string& url, const std::string& sourceApplication,
                 const std::string& annotation);
    // A document handed over by another application ("Open in…"): a copy is placed in the
    // documents folder's "Inbox" and its file address goes to the newer entry point. False,
    // with `error` set, when the file cannot be read or copied.
    bool openDocument(const std::string& path, const std::string& sourceApplication,
                      std::string& error);

private:
    Opener opener_;
    template <class Handler> bool handOver(Handler handler);

    ApplicationDelegate* delegate_ = nullptr;
    State state_ = State::NotRunning;
};

// The Linux application: identifier from the command line, bundle = installed resources,
// home folder per identifier.
class HostApplication : public Application {
public:
    HostApplication(std::string identifier, std::string resourceDir, std::string home);

    std::string bundleIdentifier() const override { return identifier_; }
    std::string resourcePath() const override { return resources_; }
    const Folders& folders() const override { return folders_; }
    void setBundleIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    // Settings and keychain under `configHome`, caches in `cacheHome`, instead of Library/.
    void setConfigAndCacheHomes(std::string configHome, std::string cacheHome) {
        folders_.configHome = std::move(configHome);
        folders_.cacheHome = std::move(cacheHome);
    }

private:
    std::string identifier_;
    std::string resources_;
    Folders folders_;
};

} // namespace platform
