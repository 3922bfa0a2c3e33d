#include "platform/ui/gtk/GlibDriver.h"

#include <cmath>

#include <gio/gio.h>
#include <glib.h>

#include "platform/Log.h"

namespace platform::gtk {

namespace {

struct LoopSource {
    GSource base;
    RunLoop* loop;
    GlibDriver* driver;
};

// Milliseconds GLib may sleep before the loop has something due; -1 for as long as it likes.
gboolean prepare(GSource* source, gint* timeout) {
    double due = reinterpret_cast<LoopSource*>(source)->loop->secondsUntilDue();
    if (due == 0) {
        *timeout = 0;
        return TRUE;
    }
    // Rounded up: waking a little late runs the timer, waking early would only spin.
    *timeout = due < 0 ? -1 : static_cast<gint>(std::ceil(due * 1000));
    return FALSE;
}

gboolean check(GSource* source) {
    return reinterpret_cast<LoopSource*>(source)->loop->secondsUntilDue() == 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* s = reinterpret_cast<LoopSource*>(source);
    if (s->loop->dispatch() && s->driver->afterDispatch)
        s->driver->afterDispatch();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs loopSourceFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

gboolean timeoutDone(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

GlibDriver::GlibDriver(RunLoop& loop) : loop_(loop) {
    context_ = g_main_context_ref_thread_default();
    source_ = g_source_new(&loopSourceFuncs, sizeof(LoopSource));
    reinterpret_cast<LoopSource*>(source_)->loop = &loop_;
    reinterpret_cast<LoopSource*>(source_)->driver = this;
    g_source_set_name(source_, "kestrel run loop");
    // Work that waits for other work (a nested runUntil) must be able to run the loop again.
    g_source_set_can_recurse(source_, TRUE);
    g_source_attach(source_, context_);
    loop_.setDriver(this);
}

GlibDriver::~GlibDriver() {
    loop_.setDriver(nullptr);
    g_source_destroy(source_);
    g_source_unref(source_);
    g_main_context_unref(context_);
}

void GlibDriver::wake() {
    g_main_context_wakeup(context_);
}

void GlibDriver::iterate(double maxWaitSeconds) {
    if (maxWaitSeconds <= 0) {
        g_main_context_iteration(context_, FALSE);
        return;
    }
    bool timedOut = false;
    GSource* timeout = g_timeout_source_new(static_cast<guint>(std::ceil(maxWaitSeconds * 1000)));
    g_source_set_callback(timeout, timeoutDone, &timedOut, nullptr);
    g_source_attach(timeout, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
}

bool openWithDesktop(const std::string& url) {
    char* scheme = g_uri_parse_scheme(url.c_str());
    if (!scheme)
        return false;
    const std::string kind = scheme;
    g_free(scheme);
    for (const char* refused : {"http", "https", "file", "javascript", "data", "about"})
        if (kind == refused)
            return false;
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) {
        platform::klog("No application opens %@: %@", url, error->message);
        g_error_free(error);
    }
    return ok;
}

} // namespace platform::gtk
