#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "core/Editions.h"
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
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The bundle's settings with the companion service on a loopback port where nothing
// listens: its requests fail at once and the same way on every machine, and no prompt of
// an answering service comes between a script's commands.
std::string silentCompanionConfig(const std::string& dir) {
    std::string config = readFile(std::string(KESTREL_BINARY_DIR) + "/resources/config.json");
    config.insert(config.find('{') + 1, R"("companionBaseAddress": "http://127.0.0.1:9/",
    "companionStreamingAddress": "http://127.0.0.1:9/", "companionSecureHost": "127.0.0.1:9",)");
    const std::string path = dir + "/silent-companion.json";
    std::ofstream(path) << config;
    return path;
}

// `env` is put before the program ("NAME=value …"); without a KESTREL_CONFIG of its own the
// program runs with the silent companion.
Run runProgram(const std::string& args, const std::string& input, std::string env = "") {
    std::string dir = ::testing::TempDir() + "/kestrel-run-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    if (env.find("KESTREL_CONFIG=") == std::string::npos)
        env += " KESTREL_CONFIG=" + silentCompanionConfig(dir);
    std::string in = dir + "/input.txt";
    std::string err = dir + "/stderr.txt";
    FILE* f = fopen(in.c_str(), "w");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::string cmd =
        env + " " + std::string(KESTREL_PROGRAM) + " " + args + " < " + in + " 2>" + err;
    FILE* p = popen(cmd.c_str(), "r");
    Run run{-1, {}, {}};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        run.out.append(buf, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readFile(err);
    return run;
}

// The output without the banner line that opens every session.
std::string afterBanner(const std::string& out) {
    return out.starts_with("Kestrel ") ? out.substr(out.find('\n') + 1) : out;
}
} // namespace

TEST(Program, RunsTheShellOnItsInputAndExitsZeroOnQuitOrEndOfInput) {
    std::string home = ::testing::TempDir() + "/kestrel-home-" + std::to_string(::getpid());
    auto quit =
        runProgram("--app-id net.kestrelapp.marlin --home " + home, "screen\nquit\nscreen\n");
    EXPECT_EQ(quit.status, 0);
    EXPECT_FALSE(quit.out.empty());
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Documents"));
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Library/Private Documents"));

    auto eof = runProgram("--app-id net.kestrelapp.marlin --home " + home, "wait 0.1\n");
    EXPECT_EQ(eof.status, 0);
}

TEST(Program, WrongOptionsAreRefusedWithUsage) {
    for (const char* args : {"", "--app-id", "--app-id ../escape", "--app-id x --device watch",
                             "--app-id x --http-port 70000", "--app-id x --display tv",
                             "--app-id x --ui tv", "--app-id x --ui", "--bogus"}) {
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

    // A tag of several lines stays on one line of the answer, quoted and escaped.
    std::string multi = ::testing::TempDir() + "/probe-multiline.mp3";
    std::string script = ::testing::TempDir() + "/probe-multiline.sh";
    std::ofstream(script) << "ffmpeg -loglevel error -y -f lavfi -i anullsrc=r=44100:cl=mono "
                             "-t 0.5 -metadata artist='Two Lines' "
                             "-metadata title=$'first\\nsecond \"q\"' '"
                          << multi << "'\n";
    ASSERT_EQ(std::system(("bash " + script).c_str()), 0);
    std::filesystem::remove(script);
    auto lines = runProgram("probe " + multi, "");
    EXPECT_EQ(lines.status, 0);
    EXPECT_NE(lines.out.find("tag title=\"first\\nsecond \\\"q\\\"\"\n"), std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("tag artist=Two Lines\n"), std::string::npos) << lines.out;
    std::filesystem::remove(multi);

    // A file that is not there, or cannot be read, is an error, said on the error output.
    std::string unreadable = ::testing::TempDir() + "/probe-unreadable.mkv";
    std::filesystem::copy_file(fixtures + "/tagged.mp3", unreadable,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    const bool root = ::geteuid() == 0; // root reads whatever the permissions say
    for (std::string file : {fixtures + "/no-such-file.mkv", fixtures, unreadable}) {
        if (root && file == unreadable)
            continue;
        auto missing = runProgram("probe " + file, "");
        EXPECT_NE(missing.status, 0) << file;
        EXPECT_EQ(missing.out, "") << file;
        EXPECT_NE(missing.err.find(file), std::string::npos) << missing.err;
    }
    std::filesystem::remove(unreadable);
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
    const std::string out = afterBanner(run.out);
    std::string first = out.substr(0, out.find('\n') + 1);
    for (size_t at = 0; at < out.size();) {
        size_t next = out.find(first, at + first.size());
        screens.push_back(out.substr(at, next == std::string::npos ? next : next - at));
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

namespace {
std::string freshHome(const std::string& tag) {
    // As the program names it: without doubled or trailing slashes.
    std::string home = std::filesystem::path(::testing::TempDir() + "/kestrel-" + tag + "-" +
                                             std::to_string(::getpid()))
                           .lexically_normal()
                           .string();
    std::filesystem::remove_all(home);
    return home;
}
} // namespace

// Text that is not UTF-8 reaches the settings from outside (an address, a logo typed in
// another encoding): the application stores it, shows it and reads it back after a restart.
TEST(Program, TextThatIsNotUtf8ReachesTheSettingsWithoutHarm) {
    const std::string home = freshHome("latin1");
    const std::string args = "--app-id net.kestrelapp.marlin --home " + home + " --audio null";
    const std::string address = "http://x.example/\xff.mp4";
    const std::string logo = "Gr\xfc\xdf Gott";
    auto first = runProgram(args, "open " + address +
                                      "\n"
                                      "answer Close\n"
                                      "tap Settings\n"
                                      "answer \"Change Logo Text\"\n"
                                      "type " +
                                      logo +
                                      "\n"
                                      "answer OK\n"
                                      "quit\n");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("opened: yes"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Imported \xff.mp4 to inbox!"), std::string::npos) << first.out;
    // A second run reads the settings back: the logo is there as it was typed.
    auto second = runProgram(args, "screen\nquit\n", "DBUS_SESSION_BUS_ADDRESS=");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("\"" + logo + "\""), std::string::npos) << second.out;
    EXPECT_EQ(second.err, "");
    std::filesystem::remove_all(home);
}

// Quitting while a video plays ends the process cleanly: the players and their threads stop
// before the main loop ends. The sanitizer builds run this case too.
TEST(Program, QuitDuringPlaybackEndsCleanly) {
    const std::string home = freshHome("quit-playing");
    for (const char* pause : {"0.5", "2.9"}) { // in the middle, and as the clip ends
        auto run = runProgram("--app-id net.kestrelapp.marlin --home " + home +
                                  " --audio null --display none",
                              "tap \"Welcome To Marlin\"\n"
                              "tap \"Play HD\"\n"
                              "wait " +
                                  std::string(pause) +
                                  "\n"
                                  "quit\n");
        EXPECT_EQ(run.status, 0) << pause << "\n" << run.err;
        EXPECT_EQ(run.err, "") << pause;
        std::string log = readFile(home + "/Library/Caches/kestrel.log");
        EXPECT_NE(log.find("app will terminate"), std::string::npos);
    }
    std::filesystem::remove_all(home);
}

// One home, one process: without a session bus to hand over on, the second says why it
// cannot run and exits non-zero; the first carries on undisturbed.
TEST(Program, ASecondInstanceOnTheSameHomeIsRefused) {
    const std::string home = freshHome("two");
    const std::string args = "--app-id net.kestrelapp.marlin --home " + home;
    int toFirst[2], fromFirst[2];
    ASSERT_EQ(pipe(toFirst), 0);
    ASSERT_EQ(pipe(fromFirst), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        dup2(toFirst[0], 0);
        dup2(fromFirst[1], 1);
        close(toFirst[1]);
        close(fromFirst[0]);
        execl("/bin/sh", "sh", "-c",
              ("DBUS_SESSION_BUS_ADDRESS= " + std::string(KESTREL_PROGRAM) + " " + args +
               " 2>/dev/null")
                  .c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toFirst[0]);
    close(fromFirst[1]);
    // The first is running once it answers a command.
    const char* probe = "screen\n";
    ASSERT_EQ(write(toFirst[1], probe, strlen(probe)), static_cast<ssize_t>(strlen(probe)));
    std::string firstOut;
    char buf[4096];
    while (firstOut.find("tile \"Welcome To Marlin\"") == std::string::npos) {
        ssize_t n = read(fromFirst[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << firstOut;
        firstOut.append(buf, static_cast<size_t>(n));
    }
    auto second = runProgram(args, "screen\nquit\n", "DBUS_SESSION_BUS_ADDRESS=");
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("another Kestrel is running with the home folder " + home),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("tile"), std::string::npos) << second.out;
    // The first still answers, and ends normally.
    const char* bye = "quit\n";
    ASSERT_EQ(write(toFirst[1], bye, strlen(bye)), static_cast<ssize_t>(strlen(bye)));
    close(toFirst[1]);
    while (read(fromFirst[0], buf, sizeof buf) > 0) {
    }
    close(fromFirst[0]);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::filesystem::remove_all(home);
}

// What a person meets first: a banner, a shell that explains itself, a quiet terminal with
// the log in a file, and options that behave as on any Linux program.
TEST(Program, FirstUseBehavesLikeALinuxProgram) {
    const std::string home = freshHome("first-use");
    const std::string args = "--app-id net.kestrelapp.marlin --home " + home;
    auto run = runProgram(args, "help\nscreen\nquit\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("Kestrel marlin \xe2\x80\x94 type help\n")) << run.out;
    // help lists the shell's commands and where the library lives, not the program's options.
    for (const char* command :
         {"screen", "tap NAME", "answer BUTTON", "open URL", "import FILE", "wait SECONDS", "quit"})
        EXPECT_NE(run.out.find("\n  " + std::string(command)), std::string::npos) << command;
    EXPECT_NE(run.out.find(home + "/Documents"), std::string::npos);
    EXPECT_EQ(run.out.find("--app-id"), std::string::npos);
    // Launch work is done before the first command: the library shows its tile at once.
    EXPECT_NE(run.out.find("tile \"Welcome To Marlin\""), std::string::npos) << run.out;
    // The terminal stays quiet; the log, with times, is in the cache folder.
    EXPECT_EQ(run.err, "");
    std::string log = readFile(home + "/Library/Caches/kestrel.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} launched!\n)")))
        << log;
    for (const char* loud : {"--verbose", "--log -"}) {
        auto verbose = runProgram(args + " " + loud, "quit\n");
        EXPECT_EQ(verbose.status, 0) << loud;
        EXPECT_NE(verbose.err.find(" app will terminate\n"), std::string::npos) << loud;
    }

    // A relative home is the same folder whatever the process does later.
    std::string cwdHome = freshHome("relative");
    std::filesystem::create_directories(cwdHome);
    auto relative = runProgram("--app-id net.kestrelapp.marlin --home " + cwdHome + "/./a/../b",
                               "help\nquit\n");
    EXPECT_EQ(relative.status, 0);
    EXPECT_NE(relative.out.find(cwdHome + "/b/Documents\n"), std::string::npos) << relative.out;
    std::filesystem::remove_all(cwdHome);

    auto version = runProgram("--version", "");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(kestrel \d+\.\d+(\.\d+)*\n)")))
        << version.out;
    for (const char* job : {"probe", "editions", "play", "optimize", "nzb"}) {
        auto help = runProgram(std::string(job) + " --help", "");
        EXPECT_EQ(help.status, 0) << job;
        EXPECT_TRUE(help.out.starts_with("usage: kestrel " + std::string(job))) << help.out;
    }
    // "--" ends the options: a file whose name begins with "-" can be probed.
    std::string fixtures = std::string(KESTREL_BINARY_DIR) + "/fixtures/probe";
    if (std::filesystem::exists(fixtures + "/tagged.mp3")) {
        std::string dashed = ::testing::TempDir() + "/-dashed.mp3";
        std::filesystem::copy_file(fixtures + "/tagged.mp3", dashed,
                                   std::filesystem::copy_options::overwrite_existing);
        auto run2 = runProgram("probe -- " + dashed, "");
        EXPECT_EQ(run2.status, 0) << run2.err;
        EXPECT_TRUE(run2.out.starts_with("check: yes\n")) << run2.out;
        std::filesystem::remove(dashed);
    }
    EXPECT_EQ(runProgram(args + " -- stray", "").status, 2);

    // An identifier that names no edition: a clear error with the editions to choose from.
    for (const char* id : {"marlin", "net.kestrelapp.nosuch", "com.example.marlin"}) {
        auto wrong = runProgram(std::string("--app-id ") + id + " --home " + home, "quit\n");
        EXPECT_EQ(wrong.status, 2) << id;
        EXPECT_NE(wrong.err.find("marlin marlin.pro"), std::string::npos) << wrong.err;
        EXPECT_NE(wrong.err.find("kestrel --app-id net.kestrelapp."), std::string::npos)
            << wrong.err;
    }
    // Without --home the files follow the XDG base directories; the private ones are the
    // user's alone.
    const std::string xdg = freshHome("xdg");
    const std::string env = "XDG_DATA_HOME=" + xdg + "/data XDG_CONFIG_HOME=" + xdg +
                            "/config XDG_CACHE_HOME=" + xdg + "/cache";
    auto placed = runProgram("--app-id net.kestrelapp.marlin", "help\nquit\n", env);
    EXPECT_EQ(placed.status, 0) << placed.err;
    const std::string id = "/kestrel/net.kestrelapp.marlin";
    EXPECT_NE(placed.out.find(xdg + "/data" + id + "/Documents\n"), std::string::npos)
        << placed.out;
    namespace fs = std::filesystem;
    const std::string settings = xdg + "/config" + id + "/Preferences/net.kestrelapp.marlin.json";
    EXPECT_TRUE(fs::exists(settings));
    EXPECT_TRUE(fs::exists(xdg + "/cache" + id + "/kestrel.log"));
    EXPECT_FALSE(fs::exists(xdg + "/data" + id + "/Library/Preferences"));
    auto mode = [](const std::string& path) {
        return fs::status(path).permissions() & fs::perms::all;
    };
    EXPECT_EQ(mode(settings), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(xdg + "/data" + id + "/Library/Private Documents/Kestrel.db"),
              fs::perms::owner_read | fs::perms::owner_write);
    for (const std::string& dir : {xdg + "/data" + id + "/Library/Private Documents",
                                   xdg + "/config" + id + "/Preferences", xdg + "/cache" + id})
        EXPECT_EQ(mode(dir), fs::perms::owner_all) << dir;
    fs::remove_all(xdg);

    auto bare = runProgram("--app-id marlin --home " + home, "");
    EXPECT_NE(bare.err.find("use --app-id net.kestrelapp.marlin"), std::string::npos) << bare.err;
    std::filesystem::remove_all(home);
}

TEST(Shell, AnAlertIsModalViewsBehindItCannotBeTapped) {
    TestScreen screen;
    platform::HostApplication app("com.example.test", "/nonexistent", "/nonexistent");
    auto& loop = platform::RunLoop::main();
    std::ostringstream out;
    host::Shell shell(app, *screen.window, loop, out);
    bool quit = false;
    shell.onQuit = [&] { quit = true; };
    for (const char* line :
         {"tap Rename", "tap Holiday", "tap Rename", "answer Cancel", "tap Holiday"})
        shell.enqueue(line);
    shell.endOfInput();
    ASSERT_TRUE(loop.runUntil([&] { return quit; }, 5));
    std::string text = out.str();
    EXPECT_EQ(screen.tiles.picked, (std::vector<std::string>{"Holiday"})) << text;
    size_t refused = 0;
    for (size_t at = text.find("is in front; answer it first"); at != std::string::npos;
         at = text.find("is in front; answer it first", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << text;
    EXPECT_NE(text.find("error: the alert \"Rename File\" is in front"), std::string::npos) << text;
    EXPECT_EQ(screen.window->alerts().size(), 0u);
}

// Switches are tapped by the label they carry, the picture by its name, and sliders are set
// with slide; values outside a slider's range, unknown names and words that are not numbers
// are refused and leave the slider alone.
TEST(Shell, SwitchesSlidersAndThePictureAreReachable) {
    TestScreen screen;
    platform::HostApplication app("com.example.test", "/nonexistent", "/nonexistent");
    auto& loop = platform::RunLoop::main();
    auto subtitles = std::make_shared<Switch>(Rect(), "Subtitles");
    auto position = std::make_shared<Slider>(Rect(), "Position");
    auto volume = std::make_shared<Slider>(Rect(), "Volume");
    volume->setRange(0, 10);
    auto picture = std::make_shared<TapArea>(Rect(), "Picture");
    std::vector<std::string> heard;
    subtitles->onChange = [&](Switch& s) { heard.push_back(s.isOn() ? "subs on" : "subs off"); };
    position->onChange = [&](Slider& s) {
        heard.push_back("position " + std::to_string(s.value()));
    };
    picture->onTap = [&](TapArea&) { heard.push_back("picture"); };
    for (auto v :
         std::initializer_list<std::shared_ptr<View>>{subtitles, position, volume, picture})
        screen.window->addSubview(v);
    std::ostringstream out;
    host::Shell shell(app, *screen.window, loop, out);
    bool quit = false;
    shell.onQuit = [&] { quit = true; };
    for (const char* line :
         {"tap Subtitles", "slide Position 0.25", "slide \"Volume\" 7.5", "tap Picture", "screen",
          "slide Position 1.5", "slide Position -0.1", "slide Position half", "slide Position",
          "slide Brightness 0.5", "tap Rename", "tap Subtitles", "slide Position 0.5"})
        shell.enqueue(line);
    shell.endOfInput();
    ASSERT_TRUE(loop.runUntil([&] { return quit; }, 5));
    std::string text = out.str();
    EXPECT_EQ(heard, (std::vector<std::string>{"subs on", "position 0.250000", "picture"})) << text;
    EXPECT_FLOAT_EQ(volume->value(), 7.5f);
    for (const char* line :
         {"switch \"Subtitles\" on tag=0", "slider \"Position\" 0.25 of 0.00..1.00",
          "tap \"Picture\" tag=0", "error: \"Position\" takes a value from 0 to 1",
          "error: slide takes a number, not \"half\"",
          "error: slide takes a slider's name and a value", "error: no slider named \"Brightness\"",
          "error: the alert \"Rename File\" is in front"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_TRUE(subtitles->isOn()) << "the second tap came after the alert: refused";
    EXPECT_FLOAT_EQ(position->value(), 0.25f);
    EXPECT_NE(host::shellCommandsText().find("slide NAME VALUE"), std::string::npos);
}

// A film played from the library as a person would, every control reached from the shell:
// the info panel's HD switch, the player's subtitle and audio sync switches, the position
// slider, a tap on the picture to hide and bring back the controls, and Stop. The pictures
// go where --display says.
TEST(Program, EveryPlayerControlIsReachableAndThePicturesGoWhereDisplaySays) {
    const std::string home = freshHome("controls");
    const std::string frames = home + "-frames";
    std::filesystem::remove_all(frames);
    std::filesystem::create_directories(home + "/Documents");
    std::string script = home + "-make.sh";
    // Long enough that the clip cannot end during the script on a loaded machine.
    std::ofstream(script) << "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                             "testsrc=size=160x120:rate=10:duration=30 -f lavfi -i "
                             "sine=frequency=440:duration=30 -c:v mpeg4 -c:a libmp3lame '"
                          << home << "/Documents/film.avi'\n";
    ASSERT_EQ(std::system(("bash " + script).c_str()), 0);
    std::filesystem::remove(script);
    std::ofstream(home + "/Documents/film.srt") << "1\n00:00:00,500 --> 00:00:03,000\nHello\n";
    auto run = runProgram("--app-id net.kestrelapp.marlin --home " + home +
                              " --audio null --display png:" + frames,
                          "wait 1\n"
                          "tap film.avi\n"
                          "tap HD\n"
                          "screen\n"
                          "tap \"Play HD\"\n"
                          "wait 0.3\n"
                          "tap Subtitles\n"
                          "tap \"Audio sync\"\n"
                          "slide Position 0.25\n"
                          "screen\n"
                          "tap Picture\n"
                          "screen\n"
                          "tap Picture\n"
                          "screen\n"
                          "tap Stop\n"
                          "screen\n"
                          "quit\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("error:"), std::string::npos) << run.out;
    std::vector<std::string> screens;
    const std::string out = afterBanner(run.out);
    const std::string first = out.substr(0, out.find('\n') + 1);
    for (size_t at = 0; at < out.size();) {
        size_t next = out.find(first, at + first.size());
        screens.push_back(out.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    ASSERT_EQ(screens.size(), 5u) << run.out;
    EXPECT_NE(screens[0].find("switch \"HD\" off"), std::string::npos) << screens[0];
    EXPECT_NE(screens[1].find("switch \"Subtitles\" on"), std::string::npos) << screens[1];
    EXPECT_NE(screens[1].find("switch \"Audio sync\" on"), std::string::npos) << screens[1];
    EXPECT_NE(screens[1].find("slider \"Position\""), std::string::npos) << screens[1];
    // The tap hides the controls; the picture stays there to tap again.
    EXPECT_EQ(screens[2].find("button \"Stop\""), std::string::npos) << screens[2];
    EXPECT_NE(screens[2].find("tap \"Picture\""), std::string::npos) << screens[2];
    EXPECT_NE(screens[3].find("button \"Stop\""), std::string::npos) << screens[3];
    EXPECT_NE(screens[4].find("tile \"film.avi\""), std::string::npos) << screens[4];
    size_t pngs = 0;
    for (auto& entry : std::filesystem::directory_iterator(frames))
        pngs += entry.path().extension() == ".png";
    EXPECT_GT(pngs, 0u) << "no picture reached the display asked for";
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(frames);
}

// What a person meets with an everyday folder, through the shell: a file that is not media
// gives an alert and the grid stays; a rename to nothing is refused with an alert; Play All
// passes over what cannot play and plays the episodes in the order of their numbers.
TEST(Program, UnplayableFilesRenamesAndPlayAllAsAPersonMeetsThem) {
    const std::string home = freshHome("everyday");
    const std::string docs = home + "/Documents";
    std::filesystem::create_directories(docs);
    std::string script = home + "-make.sh";
    std::ofstream(script) << "for n in 9 10; do ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                             "testsrc=size=160x120:rate=10:duration=1 -f lavfi -i "
                             "sine=duration=1 -c:v mpeg4 -c:a libmp3lame \""
                          << docs << "/Show $n.avi\"; done\n";
    ASSERT_EQ(std::system(("bash " + script).c_str()), 0);
    std::filesystem::remove(script);
    std::ofstream(docs + "/broken.avi") << "RIFF and then nothing";
    std::ofstream(docs + "/zzz+") << "tools";
    const std::string log = home + "-log.txt";
    auto run = runProgram("--app-id net.kestrelapp.marlin --home " + home +
                              " --audio null --display none --log " + log,
                          "wait 1\n"
                          "tap broken.avi\n"
                          "tap \"Play HD\"\n"
                          "answer Close\n"
                          "screen\n"
                          "tap \"Show 9.avi\"\n"
                          "tap Rename\n"
                          "type \"\"\n"
                          "answer OK\n"
                          "answer Close\n"
                          "tap Close\n"
                          "tap zzz+\n"
                          "answer \"Play All\"\n"
                          "wait 6\n"
                          "quit\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("error:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("alert 0 \"Error\" \"Could not open media.\""), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("tile \"broken.avi\""), std::string::npos) << "the grid went";
    EXPECT_NE(run.out.find("alert 0 \"Cannot Rename\" \"The name is empty.\""), std::string::npos)
        << run.out;
    EXPECT_TRUE(std::filesystem::exists(docs + "/Show 9.avi"));
    // The order Play All went in, from the log.
    std::string text = readFile(log);
    std::vector<std::string> order;
    for (size_t at = text.find("vidurl: "); at != std::string::npos;
         at = text.find("vidurl: ", at + 1))
        order.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
    // The tap, then Play All: the broken file skipped, the episodes by number, then the rest.
    std::vector<std::string> expected = {docs + "/broken.avi", docs + "/broken.avi",
                                         docs + "/Show 9.avi", docs + "/Show 10.avi"};
    if (order.size() > expected.size())
        order.resize(expected.size());
    EXPECT_EQ(order, expected) << text;
    EXPECT_NE(text.find("Play All skips " + docs + "/broken.avi"), std::string::npos);
    std::filesystem::remove_all(home);
    std::filesystem::remove(log);
}

// The player's keys through the shell's "key": space pauses and plays again, escape leaves
// the player for the grid; with nothing playing the player's keys are refused.
TEST(Program, ThePlayersKeysPauseAndLeaveIt) {
    std::string home = freshHome("keys");
    // A key of no command is refused with a line: the refusals part the screens.
    auto run = runProgram("--app-id net.kestrelapp.marlin --home \"" + home +
                              "\" --audio null --display none",
                          "wait 1\n"
                          "key space\n"
                          "tap \"Welcome To Marlin\"\n"
                          "tap \"Play HD\"\n"
                          "wait 0.5\n"
                          "key space\n"
                          "screen\n"
                          "key none\n"
                          "key Pause or Play\n"
                          "screen\n"
                          "key none\n"
                          "key Escape\n"
                          "screen\n"
                          "key none\n"
                          "quit\n");
    EXPECT_EQ(run.status, 0);
    const std::string out = afterBanner(run.out);
    EXPECT_NE(out.find("error: no command of \"space\" now"), std::string::npos) << out;
    std::vector<std::string> screens;
    const std::string refusal = "error: no command of \"none\" now";
    for (size_t at = out.find('\n', out.find("error: no command of \"space\"")) + 1, next;
         (next = out.find(refusal, at)) != std::string::npos; at = out.find('\n', next) + 1)
        screens.push_back(out.substr(at, next - at));
    ASSERT_EQ(screens.size(), 3u) << out;
    // Paused, the button offers to play; played again, to pause; left, the grid is back.
    EXPECT_NE(screens[0].find("button \"Play\""), std::string::npos) << screens[0];
    EXPECT_NE(screens[1].find("button \"Pause\""), std::string::npos) << screens[1];
    EXPECT_NE(screens[2].find("tile \"Welcome To Marlin\""), std::string::npos) << screens[2];
    EXPECT_EQ(screens[2].find("button \"Stop\""), std::string::npos) << screens[2];
    std::filesystem::remove_all(home);
}

namespace {

// What the shell's "frames" printed last in a run's output: the window's size and the
// controls and texts placed in it; then every one inside the window and none over another.
::testing::AssertionResult controlsInsideAndApart(const std::string& out) {
    struct Frame {
        std::string kind, text;
        double x, y, w, h;
    };
    std::istringstream lines(out.substr(std::min(out.size(), out.rfind("\nwindow ") + 1)));
    std::string line;
    double width = 0, height = 0;
    std::vector<Frame> frames;
    const std::regex placed(R"re(^(\w+) (.*) at (\S+) (\S+) (\S+) (\S+)$)re");
    const std::regex window(R"re(^window (\S+) (\S+)$)re");
    for (std::smatch m; std::getline(lines, line);) {
        if (std::regex_match(line, m, window)) {
            width = std::stod(m[1]);
            height = std::stod(m[2]);
        } else if (std::regex_match(line, m, placed)) {
            frames.push_back(
                {m[1], m[2], std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), std::stod(m[6])});
        }
    }
    if (width <= 0 || frames.size() < 4)
        return ::testing::AssertionFailure() << "no frames in " << out;
    // Half a point of rounding where neighbours meet is no overlap.
    constexpr double slack = 0.5;
    for (const auto& f : frames)
        if (!(f.x >= -slack && f.y >= -slack && f.x + f.w <= width + slack &&
              f.y + f.h <= height + slack))
            return ::testing::AssertionFailure()
                   << f.kind << " " << f.text << " is cut by the window's edge";
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = i + 1; j < frames.size(); ++j) {
            const Frame &a = frames[i], &b = frames[j];
            if (a.kind == "label" && b.kind == "label")
                continue;
            if (a.x + slack < b.x + b.w && b.x + slack < a.x + a.w && a.y + slack < b.y + b.h &&
                b.y + slack < a.y + a.h)
                return ::testing::AssertionFailure() << a.kind << " " << a.text << " and " << b.kind
                                                     << " " << b.text << " overlap";
        }
    return ::testing::AssertionSuccess();
}

} // namespace

// Each edition's first screen, from the model's frames: every control and text lies inside
// the window, and no two controls (nor a control and a text) overlap. A view under an opaque
// panel or a modal backdrop is not on screen.
TEST(Program, EveryEditionsFirstScreenHasNoControlOverAnotherOrCut) {
    // The proxy edition's shield button and the Kindle edition's address panel are laid over
    // the browser's rows; they are left as they are.
    const std::set<std::string> leftAsTheyAre = {"kestrel.proxy", "kestrel.kindle"};
    for (const std::string& edition : kestrel::Edition::keys()) {
        if (leftAsTheyAre.count(edition))
            continue;
        std::string home = freshHome("frames-" + edition);
        auto run = runProgram("--app-id net.kestrelapp." + edition + " --home \"" + home +
                                  "\" --audio null --display none",
                              "wait 1.5\nframes\nquit\n");
        ASSERT_EQ(run.status, 0) << edition;
        EXPECT_TRUE(controlsInsideAndApart(run.out)) << edition;
        std::filesystem::remove_all(home);
    }
}

// The player editions' info panel: its play buttons, Subtitles and its last row (Rename,
// Delete, Close) are all inside the window and apart.
TEST(Program, TheInfoPanelsControlsAreInsideTheWindowAndApart) {
    const std::pair<const char*, const char*> cases[] = {{"marlin", "Welcome To Marlin"},
                                                         {"vexmoor", "Welcome.m4v"}};
    for (const auto& [edition, tile] : cases) {
        std::string home = freshHome(std::string("panel-") + edition);
        auto run = runProgram(std::string("--app-id net.kestrelapp.") + edition + " --home \"" +
                                  home + "\" --audio null --display none",
                              std::string("wait 1.5\ntap \"") + tile + "\"\nframes\nquit\n");
        ASSERT_EQ(run.status, 0) << edition;
        const std::string frames = run.out.substr(run.out.rfind("\nwindow "));
        EXPECT_NE(frames.find("button \"Rename\""), std::string::npos) << edition << run.out;
        EXPECT_TRUE(controlsInsideAndApart(run.out)) << edition;
        std::filesystem::remove_all(home);
    }
}
