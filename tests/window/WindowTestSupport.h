// What the window tests share: reading and comparing pixels of the window's picture, and a
// window front end over a model window on the virtual screen.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/RunLoop.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/WindowFrontEnd.h"

namespace windowtest {

struct Rgb {
    int r, g, b;
};

inline Rgb pixel(const platform::ui::Image& image, platform::ui::Point p) {
    int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    if (x < 0 || y < 0 || x >= image.width || y >= image.height)
        return {-1, -1, -1};
    const unsigned char* px = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return {px[0], px[1], px[2]};
}

inline ::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 24) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << got.r << "," << got.g << "," << got.b << ") wanted (" << want.r << ","
           << want.g << "," << want.b << ")";
}

inline GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root))
        return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = findWidget(c, match))
            return found;
    return nullptr;
}

// Runs a program to its end while the main loop keeps turning (the program may be talking to
// this process's own window); false when it could not start, failed or took too long.
inline bool runTurning(std::vector<std::string> args, double seconds = 20) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = -1;
    bool ended = platform::RunLoop::main().runUntil(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool haveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A white model window of `frame` shown by a window front end on the virtual screen.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !platform::gtk::initToolkit())
            GTEST_SKIP() << "no display (scripts/test.d/xvfb.sh starts one)";
        model = std::make_shared<platform::ui::Window>(frame());
        platform::ui::Window::setShared(model);
        model->setBackgroundColor(platform::ui::Color::white());
        driver = std::make_unique<platform::gtk::GlibDriver>(platform::RunLoop::main());
    }
    void TearDown() override {
        frontEnd.reset();
        driver.reset();
        platform::ui::Window::setShared(
            std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 480)));
    }
    virtual platform::ui::Rect frame() const { return {0, 0, 320, 480}; }

    void open(const std::string& bundle = "/nonexistent") {
        frontEnd = std::make_unique<platform::gtk::WindowFrontEnd>(*model, *driver, bundle, "Test");
        frontEnd->show();
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return frontEnd->hasDrawn(); }, 10));
    }

    // Lets the window draw what the model now holds, then takes its picture.
    platform::ui::Image settle() {
        frontEnd->refresh();
        uint64_t drawn = frontEnd->drawCount();
        platform::RunLoop::main().runUntil([&] { return frontEnd->drawCount() > drawn; }, 2);
        platform::RunLoop::main().runFor(0.05);
        return frontEnd->capture();
    }

    Rgb at(const platform::ui::Image& image, double x, double y) {
        return pixel(image, frontEnd->toWindow({x, y}));
    }

    // The X window and a model point in its coordinates, for real pointer input.
    std::string windowId() {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(frontEnd->toplevel()));
        return std::to_string(gdk_x11_surface_get_xid(surface));
    }
    platform::ui::Point onSurface(platform::ui::Point model) {
        platform::ui::Point p = frontEnd->toWindow(model);
        GtkWidget* top = frontEnd->toplevel();
        double x = 0, y = 0, sx = 0, sy = 0;
        gtk_widget_translate_coordinates(gtk_window_get_child(GTK_WINDOW(top)), top, p.x, p.y, &x,
                                         &y);
        gtk_native_get_surface_transform(GTK_NATIVE(top), &sx, &sy);
        return {x + sx, y + sy};
    }
    // Presses the real pointer's button over the model point for `seconds`, then lets go.
    bool pressFor(platform::ui::Point model, double seconds) {
        platform::ui::Point s = onSurface(model);
        return runTurning({"xdotool", "mousemove", "--sync", "--window", windowId(),
                           std::to_string(static_cast<int>(s.x)),
                           std::to_string(static_cast<int>(s.y)), "mousedown", "1", "sleep",
                           std::to_string(seconds), "mouseup", "1"});
    }

    // Waits (a few seconds at most) until the model point shows the colour.
    ::testing::AssertionResult shows(double x, double y, Rgb want, double seconds = 10) {
        platform::ui::Image shot;
        platform::RunLoop::main().runUntil(
            [&] {
                shot = settle();
                return static_cast<bool>(near(at(shot, x, y), want));
            },
            seconds);
        return near(at(shot, x, y), want);
    }

    std::shared_ptr<platform::ui::Window> model;
    std::unique_ptr<platform::gtk::GlibDriver> driver;
    std::unique_ptr<platform::gtk::WindowFrontEnd> frontEnd;
};

} // namespace windowtest
