#include "browser/ZNWebView.h"

#include "core/Editions.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"

namespace kestrel {

namespace ui = platform::ui;
namespace web = platform::web;
using platform::klog;

namespace {
ZNWebView::Factory& factory() {
    static ZNWebView::Factory f = [](ui::Rect frame) { return web::makeWebViewOrExplain(frame); };
    return f;
}
} // namespace

void ZNWebView::setFactory(Factory f) {
    factory() = f ? std::move(f) : [](ui::Rect frame) { return web::makeWebViewOrExplain(frame); };
}

std::shared_ptr<ZNWebView> ZNWebView::initWithFrame(ui::Rect frame, ZNWebViewDelegate* delegate) {
    auto inner = factory()(ui::Rect(0, 0, frame.width(), frame.height()));
    if (!inner)
        return nullptr;
    return std::make_shared<ZNWebView>(frame, std::move(inner), delegate);
}

ZNWebView::ZNWebView(ui::Rect frame, std::shared_ptr<web::WebView> webView,
                     ZNWebViewDelegate* delegate)
    : View(frame), webView_(std::move(webView)), delegate_(delegate) {
    webView_->setFrame(ui::Rect(0, 0, frame.width(), frame.height()));
    // Pages are asked for with the user agent of the browser's mode.
    if (auto agent = platform::UserDefaults::standard().stringForKey("UserAgent"); agent)
        webView_->setUserAgent(*agent);
    addSubview(webView_);
    const bool unblock = Edition::current().isUnblock();
    webView_->onStart = [this, unblock](web::WebView&) {
        if (!unblock)
            started();
    };
    webView_->onFinish = [this, unblock](web::WebView&) {
        if (!unblock)
            ended(false, web::LoadError::None, "");
    };
    webView_->onFail = [this, unblock](web::WebView&, web::LoadError code,
                                       const std::string& message) {
        if (!unblock)
            ended(true, code, message);
    };
    webView_->onProgress = [this](web::WebView&, double progress) {
        if (delegate_)
            delegate_->loadProgress(*this, progress);
    };
    webView_->shouldStart = [this, unblock](web::WebView&, const web::Request& request,
                                            web::NavigationType type) {
        webView_->setTag(tag());
        if (unblock) {
            // The unblocking edition lets every page go where it asks.
            if (delegate_)
                delegate_->loadProgress(*this, 0.1);
            return true;
        }
        return delegate_ ? delegate_->webViewShouldStartLoadWithRequest(*this, request, type)
                         : true;
    };
}

ZNWebView::~ZNWebView() {
    webView_->onStart = nullptr;
    webView_->onFinish = nullptr;
    webView_->onFail = nullptr;
    webView_->onProgress = nullptr;
    webView_->shouldStart = nullptr;
    webView_->stop();
}

std::string ZNWebView::describe() const {
    return requestUrl();
}

void ZNWebView::gotoUrl(const std::string& address) {
    loadingCount_ = 0;
    finished_ = false;
    startedSinceGoto_ = false;
    request_ = address;
    webView_->load(web::Request{address});
}

void ZNWebView::stopLoading() {
    webView_->stop();
}

void ZNWebView::goBack() {
    webView_->goBack();
}

void ZNWebView::goForward() {
    webView_->goForward();
}

std::string ZNWebView::requestUrl() const {
    std::string now = webView_->url();
    return now.empty() ? request_ : now;
}

void ZNWebView::started() {
    // The web view reports its main frame's loads only: a start after the finish is the page's
    // own next navigation (a form sent, a step back), and counts afresh.
    if (finished_) {
        finished_ = false;
        loadingCount_ = 0;
    }
    startedSinceGoto_ = true;
    ++loadingCount_;
    klog("Loading Count: %d", loadingCount_);
    webView_->setTag(tag());
    if (delegate_)
        delegate_->webViewDidStartLoad(*this);
}

void ZNWebView::ended(bool failed, web::LoadError code, const std::string& message) {
    // The end of the load this navigation replaced is not its own.
    if (finished_ || !startedSinceGoto_)
        return;
    if (loadingCount_ > 0)
        --loadingCount_;
    if (loadingCount_ > 0)
        return;
    klog("completely finished!");
    finished_ = true;
    webView_->setTag(tag());
    // The alert's owner may go with the page: keep the page alive over the delegate's call.
    auto self = std::static_pointer_cast<ZNWebView>(shared_from_this());
    if (delegate_)
        delegate_->webViewDidFinishLoad(*this);
    if (failed && code != web::LoadError::Cancelled)
        ui::AlertView::create("Connection Error!", "Error loading data: " + message, "OK")->show();
}

} // namespace kestrel
