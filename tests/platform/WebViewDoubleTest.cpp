// The web view's interface without an engine: the test double and the no-display answer.
#include <gtest/gtest.h>

#include "platform/ui/Window.h"
#include "platform/web/TestWebView.h"

using namespace platform::web;

// With no engine installed, makeWebViewOrExplain returns null and puts its message in an alert on
// the shared window, so a window has to be shared before the call.
TEST(WebViewWithoutDisplay, FeatureSaysTheBrowserNeedsADisplayAndGetsNoView) {
    auto window = std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 480));
    platform::ui::Window::setShared(window);
    // The rest holds only where no engine is registered, so the test stops here if one is.
    ASSERT_EQ(WebEngine::shared(), nullptr);
    EXPECT_EQ(makeWebViewOrExplain(platform::ui::Rect(0, 0, 320, 400)), nullptr);
    ASSERT_EQ(window->alerts().size(), 1u);
    EXPECT_EQ(window->alerts().front()->message(), "The browser needs a display.");
    window->alerts().front()->dismissWithButtonIndex(0);
    // The shared window is global to the process: a fresh one replaces it so that later tests do
    // not find this one or its alerts.
    platform::ui::Window::setShared(std::make_shared<platform::ui::Window>());
}

TEST(TestWebViewDouble, NavigationAsksTheHookAndKeepsHistory) {
    TestWebView view;
    std::vector<std::pair<std::string, NavigationType>> asked;
    std::vector<std::string> events;
    // The hook's answer decides navigate's result: any address containing "blocked" is refused. It
    // is recorded first, so refused addresses are counted too.
    view.shouldStart = [&](WebView&, const Request& r, NavigationType t) {
        asked.emplace_back(r.url, t);
        return r.url.find("blocked") == std::string::npos;
    };
    view.onStart = [&](WebView&) { events.push_back("start"); };
    view.onFinish = [&](WebView&) { events.push_back("finish"); };
    view.onFail = [&](WebView&, LoadError code, const std::string&) {
        events.push_back(code == LoadError::Cancelled ? "cancelled" : "failed");
    };
    EXPECT_TRUE(view.navigate("http://a/"));
    view.finish();
    EXPECT_FALSE(view.navigate("http://blocked/"));
    EXPECT_TRUE(view.navigate("http://b/", NavigationType::FormSubmitted));
    view.fail(LoadError::Cancelled);
    EXPECT_EQ(view.url(), "http://b/");
    ASSERT_TRUE(view.canGoBack());
    view.goBack();
    EXPECT_EQ(view.url(), "http://a/");
    EXPECT_TRUE(view.canGoForward());
    // The refused navigation adds no "start", and neither does goBack.
    EXPECT_EQ(events, (std::vector<std::string>{"start", "finish", "start", "cancelled"}));
    // Three navigate calls make three questions; goBack moves through the history without asking
    // the hook.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].second, NavigationType::FormSubmitted);

    // Results are handed out in order, one for each script; the third call finds none left and
    // gets an empty string.
    view.scriptResults = {"Title", "link"};
    std::vector<std::string> results;
    for (int i = 0; i < 3; ++i)
        view.evaluateScript("s" + std::to_string(i), [&](std::string r) { results.push_back(r); });
    EXPECT_EQ(results, (std::vector<std::string>{"Title", "link", ""}));
    EXPECT_EQ(view.scripts.size(), 3u);
}
