/*
 * Moves one application object through its lifecycle states and reports each step first to the
 * delegate, by direct call, then to observers through the notification centre. The delegate is
 * optional, so a launch or background change works without one, while an incoming address is then
 * refused. Both address entry points run through one hand-over routine that wraps the delegate's
 * handler in a resign and reactivate pair. A document is copied into the inbox first and then
 * travels the same route as a file address.
 */
#include "platform/Application.h"

#include <atomic>
#include <cctype>
#include <filesystem>

#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Text.h"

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

// Stores the bare pointer without taking ownership, so the object must outlive its time here.
// Passing null makes hasShared() false again and shared() abort.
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
    // With name "logo" and type "png" this looks for "logo.png" directly in the resource folder;
    // an empty type adds no dot.
    std::string path = resourcePath() + "/" + name + (type.empty() ? "" : "." + type);
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as absent.
    if (std::filesystem::exists(path, ec))
        return path;
    return std::nullopt;
}

// The delegate launches while the state is Inactive and sees Active only in didBecomeActive. Its
// answer is merely passed back: even after false the application becomes active.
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

// A repeated call in the background does nothing, so the delegate is not told twice.
// willResignActive still sees the old state; didEnterBackground already sees Background.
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

// Passes through Inactive, so the delegate can tell the two calls apart by state: Inactive in
// willEnterForeground, Active in didBecomeActive.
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
    // Set last, so the delegate and observers still find the previous state during termination.
    state_ = State::NotRunning;
}

// Both callers use delegate_ inside their handlers without testing it, relying on the check made
// here. The delegate must stay set until this returns, because it is called again after the
// handler.
template <class Handler> bool Application::handOver(Handler handler) {
    if (!delegate_)
        return false;
    // Remembered because state_ is overwritten below. An application that was Inactive or in the
    // background gets the address without the resign and reactivate calls and keeps its state.
    const bool wasActive = state_ == State::Active;
    if (wasActive) {
        state_ = State::Inactive;
        delegate_->willResignActive(*this);
        NotificationCenter::shared().post(notification::willResignActive);
    }
    bool handled = handler();
    if (wasActive) {
        state_ = State::Active;
        delegate_->didBecomeActive(*this);
        NotificationCenter::shared().post(notification::didBecomeActive);
    }
    return handled;
}

bool Application::openURL(const std::string& url) {
    return handOver([&] { return delegate_->handleOpenURL(*this, url); });
}

bool Application::openURL(const std::string& url, const std::string& sourceApplication,
                          const std::string& annotation) {
    return handOver([&] { return delegate_->openURL(*this, url, sourceApplication, annotation); });
}

namespace {

// A file address for a path: every byte outside the unreserved set and "/" percent-escaped.
std::string fileURLFor(const std::string& path) {
    return "file://" + text::percentEncodeExcept(path, "/");
}

} // namespace

bool Application::openDocument(const std::string& path, const std::string& sourceApplication,
                               std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "not a file: " + path;
        return false;
    }
    const fs::path inbox = fs::path(folders().documents()) / "Inbox";
    // The result is not tested here: if the folder cannot be made, the copy below fails and
    // reports the error.
    fs::create_directories(inbox, ec);
    // A name already waiting in the inbox gets a number, as the platform does.
    fs::path source(path);
    fs::path target = inbox / source.filename();
    // symlink_status does not follow links, so even a dangling link counts as a taken name. With
    // "a.pdf" and "a-1.pdf" present, the copy becomes "a-2.pdf".
    for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
        target = inbox /
                 (source.stem().string() + "-" + std::to_string(n) + source.extension().string());
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) {
        // The message is built before the clean-up, which reuses ec and would replace the reason.
        error = "cannot copy " + path + ": " + ec.message();
        fs::remove(target, ec);
        return false;
    }
    // From here the result is the delegate's answer. If it declines, false comes back with `error`
    // untouched and the copy stays in the inbox.
    return openURL(fileURLFor(target.string()), sourceApplication, "");
}

HostApplication::HostApplication(std::string identifier, std::string resourceDir, std::string home)
    : identifier_(std::move(identifier)),
      resources_(std::move(resourceDir)), folders_{std::move(home), {}, {}} {}

} // namespace platform
