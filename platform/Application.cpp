#include "platform/Application.h"

#include <atomic>
#include <filesystem>

#include "platform/Log.h"
#include "platform/Notifications.h"

namespace platform {

namespace {
std::atomic<Application*> sharedApp{nullptr};
}

Application& Application::shared() {
    Application* app = sharedApp.load();
    if (!app) {
        // A missing application is a programming error of the host or a test.
        klog("no application object has been set");
        std::abort();
    }
    return *app;
}

void Application::setShared(Application* app) {
    sharedApp.store(app);
}
bool Application::hasShared() {
    return sharedApp.load() != nullptr;
}

std::optional<std::string> Application::pathForResource(const std::string& name,
                                                        const std::string& type) const {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    std::string path = resourcePath() + "/" + name + (type.empty() ? "" : "." + type);
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return path;
    return std::nullopt;
}

bool Application::finishLaunching(const LaunchOptions& options) {
    state_ = State::Inactive;
    bool ok = delegate_ ? delegate_->didFinishLaunchingWithOptions(*this, options) : true;
    NotificationCenter::shared().post(notification::didFinishLaunching);
    state_ = State::Active;
    if (delegate_)
        delegate_->didBecomeActive(*this);
    NotificationCenter::shared().post(notification::didBecomeActive);
    return ok;
}

void Application::enterBackground() {
    if (state_ == State::Background)
        return;
    if (delegate_)
        delegate_->willResignActive(*this);
    NotificationCenter::shared().post(notification::willResignActive);
    state_ = State::Background;
    if (delegate_)
        delegate_->didEnterBackground(*this);
    NotificationCenter::shared().post(notification::didEnterBackground);
}

void Application::enterForeground() {
    if (state_ != State::Background)
        return;
    state_ = State::Inactive;
    if (delegate_)
        delegate_->willEnterForeground(*this);
    NotificationCenter::shared().post(notification::willEnterForeground);
    state_ = State::Active;
    if (delegate_)
        delegate_->didBecomeActive(*this);
    NotificationCenter::shared().post(notification::didBecomeActive);
}

void Application::terminate() {
    if (delegate_)
        delegate_->willTerminate(*this);
    NotificationCenter::shared().post(notification::willTerminate);
    state_ = State::NotRunning;
}

bool Application::openURL(const std::string& url) {
    return delegate_ ? delegate_->handleOpenURL(*this, url) : false;
}

bool Application::openURL(const std::string& url, const std::string& sourceApplication,
                          const std::string& annotation) {
    return delegate_ ? delegate_->openURL(*this, url, sourceApplication, annotation) : false;
}

HostApplication::HostApplication(std::string identifier, std::string resourceDir, std::string home)
    : identifier_(std::move(identifier)),
      resources_(std::move(resourceDir)), folders_{std::move(home)} {}

} // namespace platform
