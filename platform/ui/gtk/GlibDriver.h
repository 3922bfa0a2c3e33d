// Runs the main RunLoop from GLib's main context: posted work and timers are dispatched by a
// GSource on the loop's thread, woken from other threads, with no polling tick. While the
// driver is installed, the RunLoop's own run/runOnce/runUntil turn GLib's context, so the
// toolkit's events and the loop's work share the main thread.
#pragma once

#include <string>

#include <functional>

#include "platform/RunLoop.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace platform::gtk {

class GlibDriver : public RunLoop::Driver {
public:
    // Attaches to the thread-default context of the calling thread (the global default when
    // none) and installs itself on `loop`.
    explicit GlibDriver(RunLoop& loop);
    ~GlibDriver() override;
    GlibDriver(const GlibDriver&) = delete;
    GlibDriver& operator=(const GlibDriver&) = delete;

    void wake() override;
    void iterate(double maxWaitSeconds) override;

    RunLoop& loop() { return loop_; }

    // Runs on the loop's thread after each round of the loop's work (the window looks for
    // changes to the view model there).
    std::function<void()> afterDispatch;

private:
    RunLoop& loop_;
    GMainContext* context_;
    GSource* source_;
};

// Hands an address to the desktop's application for its scheme (GIO's default handler);
// false when none takes it. Web pages, local files, scripts and inline data are never
// handed on: the browser loads the first itself and opens the others for nobody.
bool openWithDesktop(const std::string& url);

} // namespace platform::gtk
