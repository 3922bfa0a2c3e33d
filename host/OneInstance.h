// One Kestrel per home on the desktop: the first launch owns a name on the session bus
// (GApplication's uniqueness), and a later launch on the same home hands its files and
// addresses to it and asks it to come to the front, instead of starting a second program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/Options.h"
#include "platform/RunLoop.h"

typedef struct _GApplication GApplication;

namespace platform::gtk {
class GlibDriver;
}

namespace host {

class OneInstance {
public:
    enum class Role {
        First,      // this process owns the name: it runs, and hears later launches
        HandedOver, // another process owns it and has the arguments now: this one ends
        NoBus,      // no session bus: each launch is on its own (the home lock decides)
    };

    // Claims the name of the edition `identifier` on `home`. As `HandedOver`, `items` have
    // been sent to the running process (or, with none, a request to come to the front).
    static std::unique_ptr<OneInstance> claim(const std::string& identifier,
                                              const std::string& home,
                                              const std::vector<HandedOver>& items, Role& role);
    ~OneInstance();
    OneInstance(const OneInstance&) = delete;
    OneInstance& operator=(const OneInstance&) = delete;

    // On the first process, from GLib's main context: a later launch's files and addresses,
    // and its request to be shown (after every launch, with or without items).
    std::function<void(std::vector<HandedOver>)> onHandOver;
    std::function<void()> onRaise;

    // The bus name used for an identifier and a home: the identifier's elements made valid,
    // and a digest of the home, so that two homes run side by side.
    static std::string nameFor(const std::string& identifier, const std::string& home);

    // Makes sure GLib's main context turns with `loop` (the window or the web engine may do
    // so already), so that later launches are heard in the shell alone too.
    void listenWith(platform::RunLoop& loop);

private:
    explicit OneInstance(GApplication* application);
    GApplication* application_;
    std::unique_ptr<platform::gtk::GlibDriver> driver_;
};

} // namespace host
