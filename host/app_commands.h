// Job subcommands of the application core, for checking it from outside.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class ApplicationDelegate;
}

namespace host {

// kestrel probe [--app-id ID] FILE
int runProbeCommand(const std::vector<std::string>& args);
// kestrel editions --app-id ID
int runEditionsCommand(const std::vector<std::string>& args);

// The application's own delegate for the process entry.
std::unique_ptr<platform::ApplicationDelegate> makeKestrelAppDelegate();

} // namespace host
