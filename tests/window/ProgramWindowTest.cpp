// The kestrel program with its window, as a person meets it: on the virtual screen, driven
// by the real pointer (xdotool) and looked at in screenshots of its X window (ImageMagick's
// import); and without any display at all.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Png.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The standard output of a shell command line, without its last newline.
std::string output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// One kestrel session: commands go to its shell on standard input; what it prints and logs
// is read back from files.
class Session {
public:
    // `env` comes before the program ("env -u NAME …").
    Session(const std::string& args, const std::string& dir, const std::string& env = "")
        : dir_(dir) {
        int in[2];
        if (::pipe(in) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir + "/out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir + "/err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string line = "exec " + env + " " + std::string(KESTREL_PROGRAM) + " " + args;
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        input_ = in[1];
    }
    ~Session() {
        if (input_ >= 0)
            ::close(input_);
        if (pid_ > 0 && !ended(10)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    void send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(input_, l.data(), l.size()) < 0)
            ADD_FAILURE() << "the session's input is closed";
    }
    std::string out() const { return readFile(dir_ + "/out.txt"); }
    std::string err() const { return readFile(dir_ + "/err.txt"); }
    // Waits until the text appears in what the session printed.
    bool prints(const std::string& text, double seconds = 20) {
        return until([&] { return out().find(text) != std::string::npos; }, seconds);
    }
    bool ended(double seconds) {
        return pid_ <= 0 ||
               until([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, seconds);
    }
    int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    pid_t pid() const { return pid_; }

    template <typename F> static bool until(F done, double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
};

class ProgramWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ::testing::TempDir() + "/kestrel-window-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string args(const std::string& edition) const {
        return "--app-id net.kestrelapp." + edition + " --home " + dir + "/home-" + edition;
    }
    static bool haveScreen() {
        return std::getenv("DISPLAY") && std::system("command -v xdotool >/dev/null 2>&1") == 0 &&
               std::system("command -v import >/dev/null 2>&1") == 0;
    }
    // The session's shown window, once it is there.
    std::string windowOf(const Session& s) {
        std::string id;
        Session::until(
            [&] {
                id = output("xdotool search --onlyvisible --pid " + std::to_string(s.pid()) +
                            " 2>/dev/null | head -n1");
                return !id.empty();
            },
            30);
        return id;
    }
    // The window's width and height as the X server has them.
    std::pair<int, int> sizeOf(const std::string& window) {
        std::string g = output("xdotool getwindowgeometry --shell " + window);
        auto value = [&](const std::string& key) {
            auto at = g.find(key + "=");
            return at == std::string::npos ? -1 : std::atoi(g.c_str() + at + key.size() + 1);
        };
        return {value("WIDTH"), value("HEIGHT")};
    }
    std::optional<platform::ui::Image> screenshot(const std::string& window) {
        std::string file = dir + "/shot.png";
        if (std::system(("import -window " + window + " " + file + " 2>/dev/null").c_str()) != 0)
            return std::nullopt;
        return platform::png::decode(readFile(file));
    }

    std::string dir;
};

struct Rgb {
    int r, g, b;
};

Rgb pixelAt(const platform::ui::Image& image, int x, int y) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height)
        return {-1, -1, -1};
    const unsigned char* p = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

} // namespace

namespace {

// The environment of a session whose companion service is a loopback port where nothing
// listens: no description of a clip comes to prompt about while the script plays it.
std::string silentCompanion(const std::string& dir) {
    std::string config = readFile(std::string(KESTREL_BINARY_DIR) + "/resources/config.json");
    config.insert(config.find('{') + 1, R"("companionBaseAddress": "http://127.0.0.1:9/",
        "companionStreamingAddress": "http://127.0.0.1:9/", "companionSecureHost": "127.0.0.1:9",)");
    std::ofstream(dir + "/silent-companion.json") << config;
    return "env KESTREL_CONFIG=" + dir + "/silent-companion.json";
}

} // namespace

TEST_F(ProgramWindowTest, WithoutADisplayTheWindowIsRefusedPlainlyAndTheShellRuns) {
    struct Case {
        const char* env;
        const char* edition;
        const char* said;
    } cases[] = {
        {"env -u DISPLAY -u WAYLAND_DISPLAY", "marlin", "neither DISPLAY nor WAYLAND_DISPLAY"},
        {"env -u DISPLAY -u WAYLAND_DISPLAY", "kestrel", "neither DISPLAY nor WAYLAND_DISPLAY"},
        // A display named that is not there.
        {"env -u WAYLAND_DISPLAY DISPLAY=:87", "marlin", "the display named cannot be opened"},
    };
    for (const auto& c : cases) {
        Session s("--ui window " + args(c.edition), dir, c.env);
        s.send("screen");
        s.send("quit");
        ASSERT_TRUE(s.ended(30)) << c.env << " " << c.edition;
        EXPECT_EQ(s.exitCode(), 0) << c.env << " " << c.edition;
        EXPECT_NE(s.err().find(std::string("kestrel: no display for the window (") + c.said),
                  std::string::npos)
            << s.err();
        EXPECT_NE(s.out().find("button \"Wifi\""), std::string::npos) << s.out();
    }
}

TEST_F(ProgramWindowTest, PlayerEditionShowsItsLandscapeLayoutAndAClickOpensTheInfoPanel) {
    if (!haveScreen())
        GTEST_SKIP() << "needs the virtual screen (scripts/test.d/xvfb.sh), xdotool, ImageMagick";
    Session s("--ui window " + args("marlin"), dir);
    std::string window = windowOf(s);
    ASSERT_FALSE(window.empty()) << s.err();
    // The player edition turns only to landscape: its window is the phone's screen on its side,
    // made as large as fits the screen (below the title bar the toolkit draws where no window
    // manager does), and titled with the edition's name.
    std::pair<int, int> size;
    double k = 0;
    ASSERT_TRUE(Session::until(
        [&] {
            size = sizeOf(window);
            k = size.first / 480.0;
            const double bar = size.second - 320 * k;
            // Rounding of the fitted size may leave the height a pixel short.
            return k > 1.5 && bar > -2 && bar < 80;
        },
        20))
        << size.first << "x" << size.second;
    EXPECT_LE(size.first, 1280) << "wider than the screen";
    EXPECT_EQ(output("xdotool getwindowname " + window), "Marlin");
    const int ox = 0, oy = std::max(0, size.second - static_cast<int>(std::lround(320 * k)));
    s.send("screen");
    ASSERT_TRUE(s.prints("tile "));

    // The application's drawing (its black view, or the clip playing behind the library)
    // reaches every corner: neither the margin beside a smaller drawing nor the toolkit's
    // empty window shows anywhere.
    std::optional<platform::ui::Image> shot;
    auto at = [&](int x, int y) {
        return pixelAt(*shot, ox + static_cast<int>(x * k), oy + static_cast<int>(y * k));
    };
    auto drawn = [](Rgb c) {
        bool margin = c.r == c.g && c.g == c.b && c.r > 20 && c.r < 40;
        bool bare = c.r > 240 && c.g > 240 && c.b > 235;
        return c.r >= 0 && !margin && !bare;
    };
    ASSERT_TRUE(Session::until(
        [&] {
            shot = screenshot(window);
            return shot && drawn(at(2, 2)) && drawn(at(477, 2)) && drawn(at(2, 317)) &&
                   drawn(at(477, 317));
        },
        20))
        << "corners " << at(2, 2).r << "," << at(2, 2).g << "," << at(2, 2).b << " " << at(477, 2).r
        << "," << at(477, 2).g << "," << at(477, 2).b << " " << at(2, 317).r << "," << at(2, 317).g
        << "," << at(2, 317).b << " " << at(477, 317).r << "," << at(477, 317).g << ","
        << at(477, 317).b;
    // The buttons laid out from the right edge of the landscape view are all there.
    for (const char* button : {"button \"Wifi\"", "button \"FTP\""})
        EXPECT_NE(s.out().find(button), std::string::npos) << button;

    // A click on the first tile (the welcome clip) opens the info panel with its buttons.
    // Three 150-point tiles share the 480-point row: 7.5 points apart, the grid 72 points down.
    std::string click = "xdotool mousemove --sync --window " + window + " " +
                        std::to_string(ox + static_cast<int>(82 * k)) + " " +
                        std::to_string(oy + static_cast<int>(144 * k)) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    s.send("wait 0.5");
    s.send("screen");
    EXPECT_TRUE(s.prints("button \"Play HD\"")) << s.out();
    s.send("quit");
    ASSERT_TRUE(s.ended(30));
    EXPECT_EQ(s.exitCode(), 0);
}

// A landscape clip played in the window stands upright and fills the landscape player view:
// red at the top left, blue at the top right, green across the bottom half.
TEST_F(ProgramWindowTest, PlayerEditionPlaysAClipUprightInItsWindow) {
    if (!haveScreen())
        GTEST_SKIP() << "needs the virtual screen (scripts/test.d/xvfb.sh), xdotool, ImageMagick";
    const std::string fixtures = std::string(KESTREL_BINARY_DIR) + "/player-fixtures";
    ASSERT_EQ(
        std::system(("flock " + fixtures + ".lock " + KESTREL_SOURCE_DIR +
                     "/tests/fixtures/make_player_fixtures.sh " + fixtures + " >/dev/null 2>&1")
                        .c_str()),
        0);
    const std::string documents = dir + "/home-marlin/Documents";
    std::filesystem::create_directories(documents);
    std::filesystem::copy_file(fixtures + "/quadrants.mkv", documents + "/quadrants.mkv");
    Session s("--ui window " + args("marlin"), dir, silentCompanion(dir));
    std::string window = windowOf(s);
    ASSERT_FALSE(window.empty()) << s.err();
    std::pair<int, int> size;
    double k = 0;
    ASSERT_TRUE(Session::until(
        [&] {
            size = sizeOf(window);
            k = size.first / 480.0;
            return k > 1 && size.second > 320 * k - 2;
        },
        20));
    const int oy = std::max(0, size.second - static_cast<int>(std::lround(320 * k)));
    s.send("tap quadrants.mkv");
    s.send("tap Play SD");
    s.send("wait 1");
    s.send("screen");
    ASSERT_TRUE(s.prints("button \"Pause\"")) << s.out();
    // The controls go, leaving the picture: a 16:9 picture in the 480 × 320 view fills its
    // width, 270 points high.
    s.send("tap Picture");
    std::optional<platform::ui::Image> shot;
    auto near = [](Rgb c, Rgb want) {
        return std::abs(c.r - want.r) < 40 && std::abs(c.g - want.g) < 40 &&
               std::abs(c.b - want.b) < 40;
    };
    auto at = [&](int x, int y) {
        return pixelAt(*shot, static_cast<int>(x * k), oy + static_cast<int>(y * k));
    };
    const Rgb red{255, 0, 0}, blue{0, 0, 255}, green{0, 128, 0};
    EXPECT_TRUE(Session::until(
        [&] {
            shot = screenshot(window);
            return shot && near(at(120, 100), red) && near(at(360, 100), blue) &&
                   near(at(120, 230), green) && near(at(360, 230), green) &&
                   near(at(10, 40), red) && near(at(470, 40), blue);
        },
        20))
        << "top left " << at(120, 100).r << "," << at(120, 100).g << "," << at(120, 100).b
        << " top right " << at(360, 100).r << "," << at(360, 100).g << "," << at(360, 100).b
        << " bottom " << at(240, 230).r << "," << at(240, 230).g << "," << at(240, 230).b;
    s.send("quit");
    ASSERT_TRUE(s.ended(30));
}

namespace {

// A plain web site on loopback (Python's HTTP server over a folder), as the companion service
// and the pages the browser visits.
class Site {
public:
    explicit Site(const std::string& root) : root_(root) {
        std::string log = root + "/../site.log";
        std::string line = "python3 -u -m http.server 0 --bind 127.0.0.1 --directory " + root +
                           " >" + log + " 2>&1 & echo $!";
        pid_ = std::atoi(output(line).c_str());
        Session::until(
            [&] {
                std::string text = readFile(log);
                auto at = text.find(" port ");
                if (at == std::string::npos)
                    return false;
                port_ = std::atoi(text.c_str() + at + 6);
                return port_ > 0;
            },
            10);
    }
    ~Site() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    std::string address(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    bool up() const { return port_ > 0; }

private:
    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

// The browser edition in a session with a display: a page with a video is found by the page
// script (fetched from the companion service and checked against its digest) and offered.
TEST_F(ProgramWindowTest, BrowserFindsThePagesVideoWithItsScriptAndOffersIt) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs the virtual screen (scripts/test.d/xvfb.sh)";
    const std::string site = dir + "/site";
    std::filesystem::create_directories(site + "/videos");
    std::filesystem::copy_file(std::string(KESTREL_BINARY_DIR) +
                                   "/resources/scripts/javascript2.txt",
                               site + "/videos/javascript2.txt");
    std::ofstream(site + "/history") << "<html><title>Start</title><body>start</body></html>";
    std::ofstream(site + "/video.html")
        << "<html><head><title>A video</title></head><body>"
           "<video src=\"/clips/clip.mp4\" width=\"320\" height=\"180\"></video></body></html>";
    Site server(site);
    ASSERT_TRUE(server.up());
    // The bundle, with the companion service's addresses on the site.
    const std::string resources = dir + "/resources";
    std::filesystem::copy(std::string(KESTREL_BINARY_DIR) + "/resources", resources,
                          std::filesystem::copy_options::recursive);
    std::string config = readFile(resources + "/config.json");
    config.insert(config.find('{') + 1, "\"companionBaseAddress\": \"" + server.address() +
                                            "\", \"companionStreamingAddress\": \"" +
                                            server.address() +
                                            "\", \"companionSecureHost\": \"127.0.0.1\",");
    std::ofstream(resources + "/config.json") << config;

    Session s("--ui shell --resources " + resources + " " + args("kestrel"), dir);
    s.send("wait 2");
    s.send("go " + server.address("video.html"));
    s.send("wait 3");
    s.send("screen");
    ASSERT_TRUE(s.prints("item \"A video\"")) << s.out() << s.err();
    s.send("tap Find Media");
    EXPECT_TRUE(s.prints("\"Media Found\" \"" + server.address("clips/clip.mp4") + "\""))
        << s.out() << s.err();
    s.send("quit");
    ASSERT_TRUE(s.ended(30));
}

namespace {

// Where a control is in the window's model, from the session's "frames": its centre, or at
// `fx` of its width.
std::optional<platform::ui::Point> frameOf(Session& s, const std::string& line, double fx = 0.5) {
    const std::string before = s.out();
    s.send("frames");
    std::optional<platform::ui::Point> at;
    Session::until(
        [&] {
            const std::string out = s.out();
            if (out.size() <= before.size())
                return false;
            const std::string fresh = out.substr(before.size());
            // The line that starts with `line`; where it is follows its " at ".
            auto found = fresh.find("\n" + line + " ");
            if (found == std::string::npos)
                return false;
            auto where = fresh.find(" at ", found + 1);
            if (where == std::string::npos || where > fresh.find('\n', found + 1))
                return false;
            double x = 0, y = 0, w = 0, h = 0;
            if (std::sscanf(fresh.c_str() + where + 4, "%lf %lf %lf %lf", &x, &y, &w, &h) != 4)
                return false;
            at = platform::ui::Point{x + w * fx, y + h / 2};
            return true;
        },
        10);
    return at;
}

} // namespace

// A person's evening with the player edition, by mouse and keyboard: a tile opens its panel,
// Play SD plays, the space bar pauses, the slider is dragged to 80 %, escape goes back to the
// grid; the file is renamed from the panel with the return key, then deleted.
TEST_F(ProgramWindowTest, PlayerEditionJourneyByMouseAndKeyboard) {
    if (!haveScreen())
        GTEST_SKIP() << "needs the virtual screen (scripts/test.d/xvfb.sh), xdotool, ImageMagick";
    const std::string fixtures = std::string(KESTREL_BINARY_DIR) + "/player-fixtures";
    ASSERT_EQ(
        std::system(("flock " + fixtures + ".lock " + KESTREL_SOURCE_DIR +
                     "/tests/fixtures/make_player_fixtures.sh " + fixtures + " >/dev/null 2>&1")
                        .c_str()),
        0);
    const std::string documents = dir + "/home-marlin/Documents";
    std::filesystem::create_directories(documents);
    std::filesystem::copy_file(fixtures + "/seek.mkv", documents + "/seek.mkv");
    Session s("--ui window --audio null " + args("marlin"), dir, silentCompanion(dir));
    std::string window = windowOf(s);
    ASSERT_FALSE(window.empty()) << s.err();
    std::pair<int, int> size;
    double k = 0;
    ASSERT_TRUE(Session::until(
        [&] {
            size = sizeOf(window);
            k = size.first / 480.0;
            return k > 1 && size.second > 320 * k - 2;
        },
        20));
    const int oy = std::max(0, size.second - static_cast<int>(std::lround(320 * k)));
    auto mouse = [&](platform::ui::Point p) {
        return " mousemove --sync --window " + window + " " +
               std::to_string(static_cast<int>(p.x * k)) + " " +
               std::to_string(oy + static_cast<int>(p.y * k));
    };
    auto click = [&](platform::ui::Point p) {
        return std::system(("xdotool" + mouse(p) + " click 1").c_str()) == 0;
    };
    auto key = [&](const std::string& keys) {
        return std::system(("xdotool windowfocus --sync " + window + " key " + keys).c_str()) == 0;
    };
    // The screen as the shell prints it now: the lines between the command and a refusal.
    int asked = 0;
    auto screenNow = [&] {
        const std::string before = s.out();
        const std::string mark = "error: no command of \"end" + std::to_string(++asked) + "\"";
        s.send("screen");
        s.send("key end" + std::to_string(asked));
        std::string fresh;
        Session::until(
            [&] {
                fresh = s.out().substr(std::min(before.size(), s.out().size()));
                return fresh.find(mark) != std::string::npos;
            },
            10);
        return fresh.substr(0, fresh.find(mark));
    };
    auto shows = [&](const std::string& text) {
        return Session::until([&] { return screenNow().find(text) != std::string::npos; }, 15);
    };
    ASSERT_TRUE(shows("tile \"seek.mkv\"")) << s.out();
    // The tiles in the grid's order: three a row, 150 × 130 points, 7.5 apart, 72 down.
    auto tileAt = [&](const std::string& name) -> std::optional<platform::ui::Point> {
        const std::string screen = screenNow();
        const size_t at = screen.find("tile \"" + name + "\"");
        if (at == std::string::npos)
            return std::nullopt;
        int index = 0;
        for (size_t t = screen.find("tile \""); t < at; t = screen.find("tile \"", t + 5))
            ++index;
        return platform::ui::Point{7.5 + (index % 3) * 157.5 + 75,
                                   72 + 7.5 + (index / 3) * 137.5 + 65};
    };
    auto tile = tileAt("seek.mkv");
    ASSERT_TRUE(tile);
    ASSERT_TRUE(click(*tile));
    // A small clip is offered at its own size only.
    ASSERT_TRUE(shows("button \"Play SD\"")) << s.out();

    auto playHD = frameOf(s, "button \"Play SD\"");
    ASSERT_TRUE(playHD) << s.out();
    ASSERT_TRUE(click(*playHD));
    ASSERT_TRUE(shows("button \"Pause\"")) << s.out();
    ASSERT_TRUE(key("space"));
    EXPECT_TRUE(shows("button \"Play\" image=\"play64.png\"")) << s.out();

    // Dragged along the slider to 80 % of its width.
    auto from = frameOf(s, "slider \"Position\"", 0.2), to = frameOf(s, "slider \"Position\"", 0.8);
    ASSERT_TRUE(from && to) << s.out();
    ASSERT_EQ(std::system(("xdotool" + mouse(*from) + " mousedown 1" +
                           mouse({(from->x + to->x) / 2, to->y}) + mouse(*to) + " mouseup 1")
                              .c_str()),
              0);
    EXPECT_TRUE(shows("slider \"Position\" 0.8")) << s.out();

    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(shows("tile \"seek.mkv\"")) << s.out();

    // Renamed from the panel: the prompt's text field takes the new name and the return key.
    tile = tileAt("seek.mkv");
    ASSERT_TRUE(click(*tile));
    ASSERT_TRUE(shows("button \"Rename\"")) << s.out();
    auto rename = frameOf(s, "button \"Rename\"");
    ASSERT_TRUE(rename);
    ASSERT_TRUE(click(*rename));
    ASSERT_TRUE(shows("alert 0 \"Rename File\"") || shows("\"Rename File\"")) << s.out();
    std::string dialog;
    ASSERT_TRUE(Session::until(
        [&] {
            dialog = output("xdotool search --onlyvisible --name '^Rename File$' | head -n1");
            return !dialog.empty();
        },
        10));
    ASSERT_EQ(
        std::system(("xdotool windowfocus --sync " + dialog + " key ctrl+a type evening").c_str()),
        0);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + dialog + " key Return").c_str()), 0);
    ASSERT_TRUE(shows("tile \"evening.mkv\"")) << s.out();
    EXPECT_TRUE(std::filesystem::exists(documents + "/evening.mkv"));

    // Deleted from the panel, once the prompt is answered.
    tile = tileAt("evening.mkv");
    ASSERT_TRUE(click(*tile));
    ASSERT_TRUE(shows("button \"Delete\"")) << s.out();
    auto del = frameOf(s, "button \"Delete\"");
    ASSERT_TRUE(del);
    ASSERT_TRUE(click(*del));
    ASSERT_TRUE(shows("\"Delete File\"")) << s.out();
    s.send("answer OK");
    EXPECT_TRUE(
        Session::until([&] { return !std::filesystem::exists(documents + "/evening.mkv"); }, 10));
    s.send("quit");
    ASSERT_TRUE(s.ended(30));
}

// The browser edition by keyboard: Ctrl+L takes the address, typed and entered it opens the
// page; Ctrl+T opens a second tab and Ctrl+W closes it.
TEST_F(ProgramWindowTest, BrowserEditionByKeyboard) {
    if (!haveScreen())
        GTEST_SKIP() << "needs the virtual screen (scripts/test.d/xvfb.sh), xdotool, ImageMagick";
    const std::string site = dir + "/site";
    std::filesystem::create_directories(site);
    std::ofstream(site + "/history") << "<html><title>Start</title><body>start</body></html>";
    std::ofstream(site + "/evening.html")
        << "<html><head><title>An evening page</title></head><body>evening</body></html>";
    Site server(site);
    ASSERT_TRUE(server.up());
    const std::string resources = dir + "/resources";
    std::filesystem::copy(std::string(KESTREL_BINARY_DIR) + "/resources", resources,
                          std::filesystem::copy_options::recursive);
    std::string config = readFile(resources + "/config.json");
    for (const char* key : {"http://kestrel.example/", "http://stream.kestrel.example/"})
        for (size_t at; (at = config.find(key)) != std::string::npos;)
            config.replace(at, std::strlen(key), server.address());
    std::ofstream(resources + "/config.json") << config;

    Session s("--ui window --audio null --resources " + resources + " " + args("kestrel"), dir);
    std::string window = windowOf(s);
    ASSERT_FALSE(window.empty()) << s.err();
    auto key = [&](const std::string& keys) {
        return std::system(("xdotool windowfocus --sync " + window + " key " + keys).c_str()) == 0;
    };
    int asked = 0;
    auto screenNow = [&] {
        const std::string before = s.out();
        const std::string mark = "error: no command of \"end" + std::to_string(++asked) + "\"";
        s.send("screen");
        s.send("key end" + std::to_string(asked));
        std::string fresh;
        Session::until(
            [&] {
                fresh = s.out().substr(std::min(before.size(), s.out().size()));
                return fresh.find(mark) != std::string::npos;
            },
            10);
        return fresh.substr(0, fresh.find(mark));
    };
    auto shows = [&](const std::string& text) {
        return Session::until([&] { return screenNow().find(text) != std::string::npos; }, 20);
    };
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(shows("placeholder=\"Address\"")) << s.out();
    ASSERT_TRUE(key("ctrl+l"));
    ASSERT_TRUE(shows("placeholder=\"Address\" focused")) << s.out();
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window + " key ctrl+a type " +
                           server.address("evening.html"))
                              .c_str()),
              0);
    ASSERT_TRUE(key("Return"));
    EXPECT_TRUE(shows("item \"An evening page\"")) << s.out();

    const int tabs = count(screenNow(), "item \"");
    ASSERT_TRUE(key("ctrl+t"));
    EXPECT_TRUE(Session::until([&] { return count(screenNow(), "item \"") > tabs; }, 15))
        << s.out();
    ASSERT_TRUE(key("ctrl+w"));
    EXPECT_TRUE(Session::until([&] { return count(screenNow(), "item \"") == tabs; }, 15))
        << s.out();
    s.send("quit");
    ASSERT_TRUE(s.ended(30));
}
