#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "host/Shell.h"
#include "platform/Application.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/Window.h"

using namespace platform::ui;

namespace {

struct Lifecycle : platform::ApplicationDelegate {
    std::vector<std::string> events;
    void didEnterBackground(platform::Application&) override { events.push_back("background"); }
    void willEnterForeground(platform::Application&) override { events.push_back("foreground"); }
    void willTerminate(platform::Application&) override { events.push_back("terminate"); }
    bool handleOpenURL(platform::Application&, const std::string& url) override {
        events.push_back("open " + url);
        return true;
    }
};

struct Tiles : GridViewDataSource, GridViewDelegate {
    std::vector<std::string> picked;
    int numberOfItems(GridView&) override { return 2; }
    std::shared_ptr<GridCell> cellForItem(GridView&, int i) override {
        auto cell = std::make_shared<GridCell>(Rect(), i == 0 ? "Welcome.m4v" : "Holiday");
        cell->setTag(i);
        return cell;
    }
    void didSelectItem(GridView&, int i) override {
        picked.push_back(i == 0 ? "Welcome.m4v" : "Holiday");
    }
};

// A small screen: a title, a rename button that prompts for a name, a grid and a hidden view.
struct TestScreen {
    std::shared_ptr<Window> window = std::make_shared<Window>(Rect(0, 0, 320, 480));
    std::shared_ptr<Label> title = std::make_shared<Label>(Rect(), "Library");
    std::shared_ptr<Button> rename = std::make_shared<Button>(Rect(), "Rename");
    std::shared_ptr<GridView> grid = std::make_shared<GridView>();
    std::shared_ptr<TextField> search = std::make_shared<TextField>();
    Tiles tiles;
    std::string submitted;

    TestScreen() {
        Window::setShared(window);
        title->setTag(1);
        rename->setTag(5);
        rename->setAction([this](Button&) {
            auto alert = AlertView::create("Rename File", "New name:", "Cancel", {"Rename"});
            alert->setTag(2);
            alert->setStyle(AlertView::Style::PlainTextInput);
            alert->setDismissal([this](AlertView& a, int index) {
                if (index == 1)
                    title->setText("renamed to " + a.text());
            });
            alert->show();
        });
        auto hidden = std::make_shared<Button>(Rect(), "Secret");
        hidden->setHidden(true);
        hidden->setAction([this](Button&) { title->setText("secret pressed"); });
        search->setPlaceholder("Search");
        search->onReturn = [this](TextField& f) { submitted = f.text(); };
        grid->setDataSource(&tiles);
        grid->setDelegate(&tiles);
        window->addSubview(title);
        window->addSubview(rename);
        window->addSubview(hidden);
        window->addSubview(search);
        window->addSubview(grid);
        grid->reloadData();
        search->becomeFirstResponder();
    }
};

} // namespace

TEST(Shell, AScriptedSessionRendersTapsAnswersAnAlertWithTextAndQuits) {
    TestScreen screen;
    Lifecycle delegate;
    platform::HostApplication app("com.example.test", "/nonexistent", "/nonexistent");
    app.setDelegate(&delegate);
    auto& loop = platform::RunLoop::main();
    std::ostringstream out;
    host::Shell shell(app, *screen.window, loop, out);
    bool quit = false;
    shell.onQuit = [&] { quit = true; };

    for (const char* line :
         {"screen", "tap Rename", "type \"Summer.mkv\"", "answer Rename", "screen", "tap Holiday",
          "tap Secret", "type query", "submit", "answer Nope", "background", "foreground",
          "open http//example.com/x.mp4", "frobnicate", "wait 0.05"})
        shell.enqueue(line);
    shell.endOfInput(); // acts as quit
    ASSERT_TRUE(loop.runUntil([&] { return quit; }, 5));

    std::string text = out.str();
    std::string firstScreen = "label \"Library\" tag=1\n"
                              "button \"Rename\" tag=5\n"
                              "field \"\" placeholder=\"Search\" focused tag=0\n"
                              "tile \"Welcome.m4v\" tag=0\n"
                              "tile \"Holiday\" tag=1\n";
    EXPECT_EQ(text.rfind(firstScreen, 0), 0u) << text;
    EXPECT_NE(
        text.find(
            "alert 2 \"Rename File\" \"New name:\" buttons: \"Cancel\" \"Rename\" field=\"\"\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("label \"renamed to Summer.mkv\" tag=1"), std::string::npos) << text;
    EXPECT_NE(text.find("error: nothing to tap named \"Secret\""),
              std::string::npos); // hidden views can't be tapped
    EXPECT_NE(text.find("error: no alert to answer"), std::string::npos);
    EXPECT_NE(text.find("error: unknown command \"frobnicate\""), std::string::npos);
    EXPECT_NE(text.find("opened: yes"), std::string::npos);
    EXPECT_EQ(screen.tiles.picked, (std::vector<std::string>{"Holiday"}));
    EXPECT_EQ(screen.submitted, "query");
    EXPECT_EQ(screen.title->text(), "renamed to Summer.mkv");
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"background", "foreground", "open http//example.com/x.mp4",
                                        "terminate"}));
}

TEST(Shell, WaitLetsTheApplicationRunBeforeTheNextCommand) {
    TestScreen screen;
    platform::HostApplication app("com.example.test", "/nonexistent", "/nonexistent");
    auto& loop = platform::RunLoop::main();
    std::ostringstream out;
    host::Shell shell(app, *screen.window, loop, out);
    bool quit = false;
    shell.onQuit = [&] { quit = true; };
    // Something the application does by itself a moment later.
    loop.schedule(0.1, [&] { screen.title->setText("loaded"); });
    shell.enqueue("wait 0.3");
    shell.enqueue("screen");
    shell.enqueue("quit");
    shell.enqueue("screen"); // never runs
    ASSERT_TRUE(loop.runUntil([&] { return quit; }, 5));
    std::string text = out.str();
    EXPECT_EQ(text.find("label \"Library\""), std::string::npos) << text;
    EXPECT_EQ(text.find("label \"loaded\""), text.rfind("label \"loaded\"")) << text;
}

namespace {
struct Run {
    int status;
    std::string out;
};

Run runProgram(const std::string& args, const std::string& input) {
    std::string dir = ::testing::TempDir() + "/kestrel-run-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string in = dir + "/input.txt";
    FILE* f = fopen(in.c_str(), "w");
    fputs(input.c_str(), f);
    fclose(f);
    std::string cmd = std::string(KESTREL_PROGRAM) + " " + args + " < " + in + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    Run run{-1, {}};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        run.out.append(buf, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
} // namespace

TEST(Program, RunsTheShellOnItsInputAndExitsZeroOnQuitOrEndOfInput) {
    std::string home = ::testing::TempDir() + "/kestrel-home-" + std::to_string(::getpid());
    auto quit = runProgram("--app-id com.example.marlin --home " + home, "screen\nquit\nscreen\n");
    EXPECT_EQ(quit.status, 0);
    EXPECT_FALSE(quit.out.empty());
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Documents"));
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Library/Private Documents"));

    auto eof = runProgram("--app-id com.example.marlin --home " + home, "wait 0.1\n");
    EXPECT_EQ(eof.status, 0);
}

TEST(Program, WrongOptionsAreRefusedWithUsage) {
    for (const char* args :
         {"", "--app-id", "--app-id ../escape", "--app-id x --device watch",
          "--app-id x --http-port 70000", "--app-id x --display tv", "--app-id x --ui tv",
          "--app-id x --ui", "--bogus"}) {
        auto run = runProgram(args, "");
        EXPECT_EQ(run.status, 2) << args;
    }
    auto help = runProgram("--help", "");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("answer BUTTON"), std::string::npos);
    EXPECT_NE(help.out.find("\n  wifi   "), std::string::npos) << "the wifi command is listed";
    EXPECT_NE(help.out.find("--ui MODE"), std::string::npos);
    auto version = runProgram("--version", "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("kestrel ", 0), 0u) << version.out;
}

TEST(Program, EditionsPrintsEveryPredicateInOrder) {
    auto run = runProgram("editions --app-id net.kestrelapp.mp3.wavora", "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "isMarlin: yes\nisVexmoor: no\nisZNPLAY: no\nisMp3: yes\nisWavora: yes\n"
                       "isZADezo: no\nisKestrel: no\nisUKBrowse: no\nisUSBrowse: no\n"
                       "isHideBrowse: no\nisKindleBrowse: no\nisProxyBrowse: no\nisUnblock: no\n"
                       "isSocial: no\nisNzb: no\nplayMkv: yes\n");
    auto social = runProgram("editions --app-id net.kestrelapp.unblock.social", "");
    EXPECT_NE(social.out.find("isUnblock: yes\nisSocial: yes\n"), std::string::npos) << social.out;
    EXPECT_NE(runProgram("frobnicate", "").status, 0);
}

TEST(Program, ProbeAnswersForAFileAndSaysNoneForAMissingOne) {
    std::string fixtures = std::string(KESTREL_BINARY_DIR) + "/fixtures/probe";
    if (!std::filesystem::exists(fixtures + "/tagged.mp3"))
        GTEST_SKIP() << "the probe fixtures are built with the player tests";
    auto tagged =
        runProgram("probe --app-id net.kestrelapp.marlin " + fixtures + "/tagged.mp3", "");
    EXPECT_EQ(tagged.status, 0);
    EXPECT_EQ(tagged.out.rfind("check: yes\ncanIosPlay: no\ncanPlayCodec: yes\n", 0), 0u)
        << tagged.out;
    EXPECT_NE(tagged.out.find("tag artist=The Probes\n"), std::string::npos) << tagged.out;
    EXPECT_NE(tagged.out.find("tag title=It's a Test\n"), std::string::npos) << tagged.out;

    auto dts = runProgram("probe --app-id net.kestrelapp.marlin " + fixtures + "/h264_dts.mkv", "");
    EXPECT_NE(dts.out.find("canPlayCodecDTS: no\n"), std::string::npos) << dts.out;
    // The HD edition with its own decoder refuses no audio codec.
    auto truehd =
        runProgram("probe --app-id net.kestrelapp.marlin " + fixtures + "/h264_truehd.mkv", "");
    EXPECT_NE(truehd.out.find("canPlayCodec: no\n"), std::string::npos) << truehd.out;
    auto znplay =
        runProgram("probe --app-id net.kestrelapp.znplay " + fixtures + "/h264_truehd.mkv", "");
    EXPECT_NE(znplay.out.find("canPlayCodec: yes\ncanPlayCodecDTS: yes\n"), std::string::npos)
        << znplay.out;

    auto missing = runProgram("probe " + fixtures + "/no-such-file.mkv", "");
    EXPECT_NE(missing.out.find("getid3: none\n"), std::string::npos) << missing.out;
    EXPECT_EQ(missing.out.find("tag "), std::string::npos);
}

TEST(Program, PlaysTheWelcomeVideoFromItsTileAndComesBackToTheGrid) {
    std::string home = ::testing::TempDir() + "/kestrel-welcome-" + std::to_string(::getpid());
    std::filesystem::remove_all(home);
    // The clip is three seconds long; the session waits well past its end.
    auto run = runProgram("--app-id net.kestrelapp.marlin --home \"" + home +
                              "\" --audio null --display none",
                          "wait 1\n" // the library fills once the application is active
                          "screen\n"
                          "tap \"Welcome To Marlin\"\n"
                          "screen\n"
                          "tap \"Play HD\"\n"
                          "screen\n"
                          "wait 8\n"
                          "screen\n"
                          "quit\n");
    EXPECT_EQ(run.status, 0);
    // Each screen starts with the window's first line; cut the output into the four.
    std::vector<std::string> screens;
    std::string first = run.out.substr(0, run.out.find('\n') + 1);
    for (size_t at = 0; at < run.out.size();) {
        size_t next = run.out.find(first, at + first.size());
        screens.push_back(run.out.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    ASSERT_EQ(screens.size(), 4u) << run.out;
    const std::string tile = "tile \"Welcome To Marlin\"";
    // The info panel's title and text come from the clip's sidecar.
    const std::string panel = "\nlabel \"Your library lives here.";
    EXPECT_NE(screens[0].find(tile), std::string::npos) << screens[0];
    EXPECT_NE(screens[0].find("button \"Wifi\""), std::string::npos) << screens[0];
    EXPECT_EQ(screens[0].find(panel), std::string::npos) << screens[0];
    EXPECT_NE(screens[1].find(panel), std::string::npos) << screens[1];
    EXPECT_NE(screens[1].find("button \"Play HD\""), std::string::npos) << screens[1];
    EXPECT_EQ(screens[1].find(tile), std::string::npos) << screens[1];
    // Playing: the grid is gone and the player's controls are up.
    EXPECT_EQ(screens[2].find(tile), std::string::npos) << screens[2];
    EXPECT_NE(screens[2].find("button \"Stop\""), std::string::npos) << screens[2];
    // At the end the player closed itself and the grid is back.
    EXPECT_NE(screens[3].find(tile), std::string::npos) << screens[3];
    EXPECT_EQ(screens[3].find("button \"Stop\""), std::string::npos) << screens[3];
    EXPECT_NE(screens[3].find("button \"Wifi\""), std::string::npos) << screens[3];
    std::filesystem::remove_all(home);
}
