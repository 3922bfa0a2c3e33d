// The kestrel program's options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Device.h"

namespace host {

struct Options {
    std::string appId;
    std::string home;      // empty: the default home of the identifier
    std::string resources; // empty: the installed bundle
    platform::DeviceKind device = platform::DeviceKind::Phone;
    std::string display = "none"; // none | window | png:DIR
    std::string audio = "auto";   // auto | null | pulse
    std::string ui = "auto";      // auto | window | shell
    std::string logFile;          // empty: the log file in the cache folder; "-": the terminal
    bool verbose = false;         // the log on the terminal too
    int httpPort = 0;             // 0: the transfer servers choose
    int ftpPort = 0;
    bool help = false;
    bool version = false;
};

// "kestrel 0.1"
std::string versionText();

// Parses the program's options; nullopt with `error` set when they are wrong.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

std::string usage();

} // namespace host
