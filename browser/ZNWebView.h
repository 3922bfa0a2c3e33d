// One tab's page: the platform web view filling a plain view, with the load counting that
// turns a navigation's many loads into one start mark per load and one finish, and the
// failure alert.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web/WebView.h"

namespace kestrel {

class ZNWebView;

// The controller's side of a page view's events, on the main thread.
class ZNWebViewDelegate {
public:
    virtual ~ZNWebViewDelegate() = default;
    virtual void webViewDidStartLoad(ZNWebView& view) = 0;
    virtual void webViewDidFinishLoad(ZNWebView& view) = 0;
    virtual bool webViewShouldStartLoadWithRequest(ZNWebView& view,
                                                   const platform::web::Request& request,
                                                   platform::web::NavigationType type) = 0;
    virtual void loadProgress(ZNWebView& view, double progress) = 0;
};

class ZNWebView : public platform::ui::View {
public:
    // Null when no web view can be made (no display; the user was told).
    static std::shared_ptr<ZNWebView> initWithFrame(platform::ui::Rect frame,
                                                    ZNWebViewDelegate* delegate);
    // Over a web view made by the caller (tests hand in their double).
    ZNWebView(platform::ui::Rect frame, std::shared_ptr<platform::web::WebView> webView,
              ZNWebViewDelegate* delegate);
    ~ZNWebView() override;
    std::string kind() const override { return "page"; }
    std::string describe() const override;

    // The factory of the web views pages are made with; by default the shared engine's.
    using Factory = std::function<std::shared_ptr<platform::web::WebView>(platform::ui::Rect)>;
    static void setFactory(Factory factory);

    void gotoUrl(const std::string& address);
    void stopLoading();
    void goBack();
    void goForward();

    platform::web::WebView& webView() const { return *webView_; }
    // The address of the last gotoUrl, or where the page went since.
    std::string requestUrl() const;
    int loadingCount() const { return loadingCount_; }
    bool finished() const { return finished_; }

private:
    void started();
    void ended(bool failed, platform::web::LoadError code, const std::string& message);

    std::shared_ptr<platform::web::WebView> webView_;
    ZNWebViewDelegate* delegate_;
    std::string request_;
    int loadingCount_ = 0;
    bool finished_ = false;
    bool startedSinceGoto_ = false;
};

} // namespace kestrel
