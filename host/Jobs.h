// What the program runs: the application's delegate and the one-shot job subcommands.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class ApplicationDelegate;
}

namespace host {

struct Job {
    std::string name;
    std::string summary;
    int (*run)(const std::vector<std::string>& args);
};

// Job subcommands: `kestrel <name> args…`.
const std::vector<Job>& jobs();

std::unique_ptr<platform::ApplicationDelegate> makeApplicationDelegate();

} // namespace host
