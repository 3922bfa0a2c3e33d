// A web view: loads requests, runs scripts, reports its loads and asks before navigating.
// The controller drives it on the main thread; every event and completion arrives there.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Alert.h"
#include "platform/ui/View.h"

namespace platform::web {

struct Request {
    std::string url;
    std::string method = "GET";
    std::map<std::string, std::string> headers{};
    std::string body{};
};

enum class NavigationType {
    LinkClicked,
    FormSubmitted,
    BackForward,
    Reload,
    FormResubmitted,
    Other
};

// Error codes of a failed load; a load stopped by stop() or replaced by another has its own.
enum class LoadError { None = 0, Cancelled = -999, Network = -1, Http = -2, Other = -3 };

struct Proxy {
    std::string url; // "http://host:port" or "socks5://host:port"; empty: direct
    std::vector<std::string> ignoreHosts;
    // The answer to an HTTP proxy's login request; never part of the address, where the
    // engine would carry it on to the sites.
    std::string user;
    std::string password;
    // No proxy can be used: every load fails with this message, and nothing leaves.
    std::string refusal;
};

class WebView : public ui::View {
public:
    std::string kind() const override { return "web"; }
    std::string describe() const override { return url(); }

    virtual void load(const Request& request) = 0;
    virtual void loadHtml(const std::string& html, const std::string& baseUrl) = 0;
    virtual void stop() = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual std::string url() const = 0;
    virtual std::string title() const = 0;
    virtual bool isLoading() const = 0;
    // 0 … 1.
    virtual double estimatedProgress() const = 0;

    // Runs the script in the page; the completion gets its result as a string (empty when
    // the script failed or gave nothing) on the main thread.
    virtual void evaluateScript(const std::string& script,
                                std::function<void(std::string result)> completion) = 0;
    // Writes the visible page as a PNG file; the completion says whether it worked.
    virtual void snapshot(const std::string& pngPath, std::function<void(bool ok)> completion) = 0;

    virtual void setUserAgent(const std::string& userAgent) = 0;
    virtual std::string userAgent() const = 0;

    // Told of loads of the main frame: one start and one finish (or fail) per load.
    std::function<void(WebView&)> onStart;
    std::function<void(WebView&)> onFinish;
    std::function<void(WebView&, LoadError code, const std::string& message)> onFail;
    std::function<void(WebView&, double progress)> onProgress;
    // Asked before the main frame goes to a new address; false keeps it where it is.
    std::function<bool(WebView&, const Request&, NavigationType)> shouldStart;
};

// The engine behind the web views: where cookies are kept and which proxy is used, for all
// of them.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    // Null when no display can be had (the web view then cannot be made).
    static WebEngine* shared() { return slot().load(); }
    static void setShared(WebEngine* engine) { slot().store(engine); }

    virtual std::shared_ptr<WebView> makeView(ui::Rect frame) = 0;
    virtual void setProxy(const Proxy& proxy) = 0;
    // How long a load may wait for the first answer (from the site or the proxy) before it
    // fails as timed out; 60 seconds unless set.
    virtual void setLoadTimeout(double) {}
    // Cookies the pages set, as "name=value" lines for the host; then all of them cleared.
    virtual void cookies(const std::string& url,
                         std::function<void(std::map<std::string, std::string>)> completion) = 0;
    virtual void clearCookies(std::function<void()> completion) = 0;

private:
    static std::atomic<WebEngine*>& slot() {
        static std::atomic<WebEngine*> engine{nullptr};
        return engine;
    }
};

// What a feature that needs the web view says where there is none.
inline constexpr const char* kNeedsDisplayMessage = "The browser needs a display.";

// A web view from the shared engine; without one (no display) the user is told so in an
// alert and the result is null.
inline std::shared_ptr<WebView> makeWebViewOrExplain(ui::Rect frame) {
    if (WebEngine* engine = WebEngine::shared())
        return engine->makeView(frame);
    ui::AlertView::create("", kNeedsDisplayMessage, "OK")->show();
    return nullptr;
}

} // namespace platform::web
