// Web views in the window: the page shows at the frame the model gives its view, follows
// the model, and keeps working when the view leaves the window.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/gtk/HostedWidget.h"
#include "platform/web/WebKitView.h"
#include "tests/window/WindowTestSupport.h"

using namespace platform::ui;
using namespace platform::web;
using platform::RunLoop;
using namespace windowtest;

namespace {

constexpr const char* kGreenPage = "<html><head><title>Green</title></head>"
                                   "<body style='margin:0;background:#00ff00'></body></html>";

class EmbeddedWebViewTest : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        if (IsSkipped())
            return;
        dir = std::filesystem::temp_directory_path() /
              ("kestrel-embed-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        engine = WebKitEngine::open(dir.string());
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override {
        web.reset();
        WindowFixture::TearDown();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A web view of the model showing a green page.
    void makeGreenView(Rect frame) {
        web = engine->makeView(frame);
        int finished = 0;
        web->onFinish = [&finished](WebView&) { ++finished; };
        web->loadHtml(kGreenPage, "http://127.0.0.1/");
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished > 0; }, 20));
        web->onFinish = nullptr;
    }

    GtkWidget* widget() { return dynamic_cast<platform::gtk::HostedWidget&>(*web).hostedWidget(); }
    bool inWindow() { return gtk_widget_get_root(widget()) == GTK_ROOT(frontEnd->toplevel()); }

    std::filesystem::path dir;
    std::unique_ptr<WebKitEngine> engine;
    std::shared_ptr<WebView> web;
};

} // namespace

TEST_F(EmbeddedWebViewTest, PageShowsAtTheModelFrameAndFollowsTheModel) {
    makeGreenView(Rect(40, 100, 200, 150));
    auto backdrop = std::make_shared<View>(Rect(0, 0, 320, 480));
    model->addSubview(backdrop);
    backdrop->addSubview(web);
    open();

    EXPECT_TRUE(shows(140, 175, {0, 255, 0}));
    EXPECT_TRUE(inWindow());
    auto shot = settle();
    // Only the frame shows the page.
    for (Point outside : {Point{20, 175}, Point{260, 175}, Point{140, 90}, Point{140, 260}})
        EXPECT_TRUE(near(at(shot, outside.x, outside.y), {255, 255, 255}))
            << outside.x << "," << outside.y;
    EXPECT_TRUE(near(at(shot, 45, 105), {0, 255, 0}));
    EXPECT_TRUE(near(at(shot, 235, 245), {0, 255, 0}));

    // A new frame moves it; a hidden view, or a hidden parent, hides it.
    web->setFrame(Rect(100, 300, 150, 100));
    EXPECT_TRUE(shows(175, 350, {0, 255, 0}));
    EXPECT_TRUE(shows(140, 175, {255, 255, 255}));
    web->setHidden(true);
    EXPECT_TRUE(shows(175, 350, {255, 255, 255}));
    web->setHidden(false);
    EXPECT_TRUE(shows(175, 350, {0, 255, 0}));
    backdrop->setHidden(true);
    EXPECT_TRUE(shows(175, 350, {255, 255, 255}));
    backdrop->setHidden(false);
    EXPECT_TRUE(shows(175, 350, {0, 255, 0}));

    // Out of the window, the page still answers; back in, it shows again.
    web->removeFromSuperview();
    EXPECT_TRUE(shows(175, 350, {255, 255, 255}));
    EXPECT_FALSE(gtk_widget_get_mapped(widget()));
    std::string colour;
    web->evaluateScript("document.body.style.background",
                        [&](std::string result) { colour = std::move(result); });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !colour.empty(); }, 10));
    EXPECT_NE(colour.find("rgb(0, 255, 0)"), std::string::npos) << colour;
    model->addSubview(web);
    EXPECT_TRUE(shows(175, 350, {0, 255, 0}));
}

TEST_F(EmbeddedWebViewTest, AWebViewThatGoesAwayLeavesNothingBehind) {
    makeGreenView(Rect(0, 0, 320, 240));
    model->addSubview(web);
    open();
    EXPECT_TRUE(shows(160, 120, {0, 255, 0}));
    web->removeFromSuperview();
    web.reset();
    EXPECT_TRUE(shows(160, 120, {255, 255, 255}));
}

TEST_F(EmbeddedWebViewTest, RealPointerOverThePageIsTheWindowsTouchAndThePagesClick) {
    if (!haveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed (scripts/setup test)";
    web = engine->makeView(Rect(0, 100, 320, 200));
    int finished = 0;
    web->onFinish = [&finished](WebView&) { ++finished; };
    web->loadHtml("<html><body style='margin:0;background:#00ff00'>"
                  "<a href='#next' style='display:block;height:200px'>next</a></body></html>",
                  "http://127.0.0.1/");
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished > 0; }, 20));
    std::vector<TouchEvent> touches;
    model->onTouchEvent = [&](const TouchEvent& e) { touches.push_back(e); };
    model->addSubview(web);
    open();
    ASSERT_TRUE(shows(160, 200, {0, 255, 0}));

    // Held over the page's link: the window's hook hears the touch begin, hold and end at
    // the point (a tap-and-hold detector's input); the page still gets the click.
    ASSERT_TRUE(pressFor({160, 200}, 0.5));
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return !touches.empty() && touches.back().phase == TouchPhase::Ended; }, 5));
    EXPECT_EQ(touches.front().phase, TouchPhase::Began);
    EXPECT_NEAR(touches.front().location.x, 160, 2);
    EXPECT_NEAR(touches.front().location.y, 200, 2);
    EXPECT_TRUE(std::any_of(touches.begin(), touches.end(),
                            [](const TouchEvent& e) { return e.phase == TouchPhase::Stationary; }));
    EXPECT_GE(touches.back().timestamp - touches.front().timestamp, 0.45);
    EXPECT_TRUE(
        RunLoop::main().runUntil([&] { return web->url().find("#next") != std::string::npos; }, 5))
        << web->url();
}

// Views after a page in the model's order are drawn above it and take its clicks there (a
// panel over the page, closed by its button); views before it stay beneath it.
TEST_F(EmbeddedWebViewTest, ViewsAboveAPageAreDrawnAboveItAndTakeItsClicks) {
    if (!haveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed (scripts/setup test)";
    auto beneath = std::make_shared<View>(Rect(0, 0, 320, 100));
    beneath->setBackgroundColor(Color::rgb(1, 0, 0));
    model->addSubview(beneath);
    web = engine->makeView(Rect(0, 0, 320, 400));
    int finished = 0;
    web->onFinish = [&finished](WebView&) { ++finished; };
    web->loadHtml("<html><body style='margin:0;background:#00ff00'>"
                  "<a href='#next' style='display:block;height:400px'>next</a></body></html>",
                  "http://127.0.0.1/");
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished > 0; }, 20));
    model->addSubview(web);
    auto panel = std::make_shared<View>(Rect(40, 150, 240, 120));
    panel->setBackgroundColor(Color::rgb(0, 0, 1));
    auto close = std::make_shared<Button>(Rect(0, 0, 80, 40), "Close");
    int closes = 0;
    close->setAction([&](Button&) {
        ++closes;
        panel->setHidden(true);
    });
    panel->addSubview(close);
    model->addSubview(panel);
    open();

    EXPECT_TRUE(shows(160, 50, {0, 255, 0})) << "the view before the page is beneath it";
    EXPECT_TRUE(shows(160, 230, {0, 0, 255})) << "the panel after the page is above it";
    EXPECT_TRUE(shows(160, 120, {0, 255, 0}));

    // A click on the panel's background is the panel's, not the page's link.
    ASSERT_TRUE(pressFor({200, 240}, 0.1));
    RunLoop::main().runFor(0.5);
    EXPECT_EQ(web->url().find("#next"), std::string::npos) << web->url();
    // Its button closes it; the page shows where it was.
    ASSERT_TRUE(pressFor({80, 170}, 0.1));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return closes == 1; }, 5));
    EXPECT_TRUE(shows(160, 230, {0, 255, 0}));
    EXPECT_EQ(web->url().find("#next"), std::string::npos) << web->url();
    // With the panel gone the page takes the click.
    ASSERT_TRUE(pressFor({160, 230}, 0.1));
    EXPECT_TRUE(
        RunLoop::main().runUntil([&] { return web->url().find("#next") != std::string::npos; }, 5))
        << web->url();
}
