// The desktop front end of the kestrel program: the GTK window over the view model, with
// the main run loop driven from GLib's main context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/Options.h"
#include "platform/RunLoop.h"
#include "platform/ui/Window.h"

namespace host {

// Whether the options and the surroundings ask for the window: `--ui window`, or no `--ui`
// with a display present and standard input a terminal.
bool wantsWindow(const Options& options);
// A display server is named in the environment.
bool displayPresent();

class WindowHost {
public:
    // Opens the window; null (with the reason logged) when no display can be opened.
    static std::unique_ptr<WindowHost> open(platform::ui::Window& model, platform::RunLoop& loop,
                                            const std::string& resourceDir,
                                            const std::string& title);
    virtual ~WindowHost() = default;
    // Called when the user closes the window.
    virtual void setOnClose(std::function<void()> onClose) = 0;
    // Brings the window to the front (a later launch asked for it).
    virtual void raise() = 0;
};

// The web engine the browser's pages run in, when a display is present (with either front
// end: the shell's scripted sessions browse too); its cookies live in `libraryDir`. Null
// without a display; the browser then says that it needs one. While it is held, the run
// loop is driven from GLib's main context, as the engine needs.
std::shared_ptr<void> openWebEngine(platform::RunLoop& loop, const std::string& libraryDir);

} // namespace host
