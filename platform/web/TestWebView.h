// A web view without an engine, for the controller's unit tests: it records what it is
// asked to do, and the test plays the page's side (starts, finishes, failures, navigation
// requests, script results).
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/WebView.h"

namespace platform::web {

class TestWebView : public WebView {
public:
    explicit TestWebView(ui::Rect frame = {}) { setFrame(frame); }

    // What the view was asked.
    std::vector<Request> loads;
    std::vector<std::string> scripts;
    std::vector<std::string> snapshots;
    int stops = 0, reloads = 0;

    // Script results handed out in order; a script with none waiting gets "".
    std::deque<std::string> scriptResults;
    std::string pageTitle;

    void load(const Request& request) override { loads.push_back(request); }
    void loadHtml(const std::string& html, const std::string& baseUrl) override {
        loads.push_back(Request{baseUrl, "GET", {}, html});
    }
    void stop() override { ++stops; }
    void reload() override { ++reloads; }
    void goBack() override {
        if (canGoBack())
            --position_;
    }
    void goForward() override {
        if (canGoForward())
            ++position_;
    }
    bool canGoBack() const override { return position_ > 0; }
    bool canGoForward() const override { return position_ + 1 < history_.size(); }
    std::string url() const override { return history_.empty() ? "" : history_[position_]; }
    std::string title() const override { return pageTitle; }
    bool isLoading() const override { return loading_; }
    double estimatedProgress() const override { return progress_; }
    void evaluateScript(const std::string& script,
                        std::function<void(std::string)> completion) override {
        scripts.push_back(script);
        std::string result;
        if (!scriptResults.empty()) {
            result = scriptResults.front();
            scriptResults.pop_front();
        }
        if (completion)
            completion(result);
    }
    void snapshot(const std::string& pngPath, std::function<void(bool)> completion) override {
        snapshots.push_back(pngPath);
        if (completion)
            completion(true);
    }
    void setUserAgent(const std::string& userAgent) override { userAgent_ = userAgent; }
    std::string userAgent() const override { return userAgent_; }

    // The page's side. A navigation asks the hook first; false when it was denied.
    bool navigate(const std::string& url, NavigationType type = NavigationType::LinkClicked) {
        if (shouldStart && !shouldStart(*this, Request{url}, type))
            return false;
        if (!history_.empty())
            history_.resize(position_ + 1);
        history_.push_back(url);
        position_ = history_.size() - 1;
        start();
        return true;
    }
    void start() {
        loading_ = true;
        progress_ = 0.1;
        if (onStart)
            onStart(*this);
    }
    void finish() {
        loading_ = false;
        progress_ = 1;
        if (onFinish)
            onFinish(*this);
    }
    void fail(LoadError code, const std::string& message = "") {
        loading_ = false;
        if (onFail)
            onFail(*this, code, message);
    }

private:
    std::vector<std::string> history_;
    size_t position_ = 0;
    bool loading_ = false;
    double progress_ = 0;
    std::string userAgent_;
};

} // namespace platform::web
