// The delegate the program runs with: the application's own.
#include "host/Jobs.h"
#include "host/app_commands.h"

#include "platform/Application.h"

namespace host {

std::unique_ptr<platform::ApplicationDelegate> makeApplicationDelegate() {
    return makeKestrelAppDelegate();
}

} // namespace host
