// The line-oriented shell through which a person or a script uses the application without
// a screen. Commands run on the main run loop, one after another.
#pragma once

#include <deque>
#include <functional>
#include <ostream>
#include <string>

namespace platform {
class Application;
class RunLoop;
namespace ui {
class Window;
class View;
} // namespace ui
} // namespace platform

namespace host {

// The shell's commands, one a line with what each does, and how alerts are printed.
std::string shellCommandsText();

class Shell {
public:
    Shell(platform::Application& app, platform::ui::Window& window, platform::RunLoop& loop,
          std::ostream& out);
    ~Shell();

    // Queues a line read from the input (main thread); commands run in order, each after
    // the work the previous one posted.
    void enqueue(std::string line);
    // The input ended: acts as quit once the queued commands have run.
    void endOfInput();

    // Runs one command at once. Returns false for an unknown or failed command (an error
    // line has been printed).
    bool execute(const std::string& line);

    // The text of the `screen` command.
    std::string renderScreen() const;
    // The text of the `help` command: the shell's commands and where the files are.
    std::string helpText() const;

    // Commands wait until the application is ready for them (its launch work is done);
    // a shell made without a launch to wait for is ready at once.
    void setReady();
    bool ready() const { return ready_; }
    // Printed before each command is read (when standard input is a terminal).
    void setPrompt(std::string prompt);

    bool quitting() const { return quitting_; }
    // Called after quit has sent the terminate notification.
    std::function<void()> onQuit;
    // The `wifi` command: starts the transfer servers. False when they cannot be started.
    std::function<bool()> onWifi;
    // The `download` command: starts a download of the address. False when it cannot.
    std::function<bool(const std::string& url)> onDownload;

private:
    void pump();
    void schedulePump();
    void quit();
    void showPrompt();
    bool tap(const std::string& name);
    bool type(const std::string& text);
    bool slide(const std::string& args);
    bool answer(const std::string& button);
    void print(const std::string& line);

    platform::Application& app_;
    platform::ui::Window& window_;
    platform::RunLoop& loop_;
    std::ostream& out_;
    std::deque<std::string> lines_;
    bool waiting_ = false;
    bool pumpScheduled_ = false;
    bool quitting_ = false;
    bool inputEnded_ = false;
    bool ready_ = true;
    bool prompted_ = false;
    std::string prompt_;

public:
    // For the kestrel program: hold commands until setReady().
    void holdUntilReady() { ready_ = false; }
};

} // namespace host
