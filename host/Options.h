// The kestrel program's options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Device.h"

namespace host {

// A file (absolute path) or an address named on the command line.
struct HandedOver {
    enum class Kind { File, Address };
    Kind kind;
    std::string value;
};

// What a command-line word names: a "file://" address or a path of an existing file is a
// file, a word with a scheme an address; nullopt (with `error`) for anything else.
std::optional<HandedOver> handedOverFromWord(const std::string& word, std::string& error);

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
    // Files and addresses given after the options (a launcher's "%U"), handed to the
    // application once it has launched, as another application would hand them over.
    std::vector<HandedOver> handedOver;
};

// "kestrel 0.1"
std::string versionText();

// Parses the program's options; nullopt with `error` set when they are wrong.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

std::string usage();

} // namespace host
