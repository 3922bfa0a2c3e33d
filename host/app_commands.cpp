/*
 * Answers two command-line jobs, one testing a media file and one listing an edition's predicates,
 * and makes the application's delegate. Each job parses its words, then installs a HostApplication
 * on its own stack as the shared one, because the current edition is looked up while it is in
 * place. Answers go to standard output and complaints to standard error. The shared pointers are
 * cleared before the objects behind them go out of scope.
 */
#include "host/app_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "app/KestrelAppDelegate.h"
#include "core/Config.h"
#include "core/Editions.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "player/FFLinkChecker.h"

namespace host {

namespace {

#ifndef KESTREL_RESOURCES_DIR
#define KESTREL_RESOURCES_DIR "resources"
#endif

const char* yesNo(bool v) {
    return v ? "yes" : "no";
}

// An empty KESTREL_RESOURCES counts as unset and falls back to the path fixed at build time.
std::string resourcesDir() {
    if (const char* env = std::getenv("KESTREL_RESOURCES"); env && *env)
        return env;
    return KESTREL_RESOURCES_DIR;
}

// Reads "--app-id ID" (in any position) and the remaining words.
bool parse(const std::vector<std::string>& args, std::string& appId, std::vector<std::string>& rest,
           std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            // Options end: what follows are plain words, even when they begin with "-".
            rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // The next word is taken as the value whatever it looks like, and stepping over it keeps
        // it out of `rest`. When the option is repeated, the last one wins.
        if (args[i] == "--app-id") {
            if (i + 1 >= args.size()) {
                error = "--app-id needs a value";
                return false;
            }
            appId = args[++i];
        } else if (args[i].starts_with("--app-id=")) {
            // Nine is the length of "--app-id=". Nothing after the sign gives an empty identifier,
            // which the editions command refuses and the probe accepts.
            appId = args[i].substr(9);
        } else if (args[i].starts_with("-") && args[i].size() > 1) {
            // A lone "-" is a plain word, hence the size test. A file named "-a.mp3" has to follow
            // "--".
            error = "unknown option " + args[i];
            return false;
        } else {
            rest.push_back(args[i]);
        }
    }
    return true;
}

// A tag value as printed: as it is when it is one plain line, otherwise in double quotes
// with its line breaks, quotes and other control characters escaped, so that every tag
// stays on one line of the output.
std::string printable(const std::string& value) {
    // A leading quote forces the quoted form, so a value printed plain is never mistaken for a
    // quoted one. Quotes further in do not: say "hi" is printed as it is.
    bool plain =
        value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '"');
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and pass for
    // control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F || c == '\\')
            plain = false;
    if (plain)
        return value;
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                // The escape takes four characters and a terminating null, so eight bytes are
                // enough: 0x1B becomes \x1b.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Log lines go to a quiet sink so that standard output holds only the answers.
class QuietLog : public platform::Log {
public:
    void write(std::string_view) override {}
};

} // namespace

int runProbeCommand(const std::vector<std::string>& args) {
    std::string appId, error;
    std::vector<std::string> rest;
    // `error` stays empty when the words parsed but their number is wrong, which selects the
    // general message.
    if (!parse(args, appId, rest, error) || rest.size() != 1) {
        std::cerr << "kestrel probe: " << (error.empty() ? "expected one FILE" : error)
                  << "\nusage: kestrel probe [--app-id ID] FILE\n";
        return 2;
    }
    const std::string& file = rest.front();
    // A local file must be there to be read; an address is the probe's to try.
    if (file.find("://") == std::string::npos) {
        // With an error code these calls do not throw; a path that cannot be examined is reported
        // as missing.
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            std::cerr << "kestrel probe: " << file << ": no such file\n";
            return 1;
        }
        if (std::filesystem::is_directory(file, ec)) {
            std::cerr << "kestrel probe: " << file << ": is a folder, not a media file\n";
            return 1;
        }
        if (::access(file.c_str(), R_OK) != 0) {
            std::cerr << "kestrel probe: " << file << ": cannot be read (" << std::strerror(errno)
                      << ")\n";
            return 1;
        }
    }
    QuietLog quiet;
    // `quiet` must be installed before the checks run, and it stays owned by this function.
    platform::Log::setShared(&quiet);
    // The identifier steers the ZNPLAY short cut of the audio tests.
    platform::HostApplication app(appId, resourcesDir(), "");
    platform::Application::setShared(&app);
    using kestrel::FFLinkChecker;
    // Taken after the application is shared, since the edition depends on it; both codec tests get
    // the same gate.
    FFLinkChecker::AudioGate gate = FFLinkChecker::audioGate(kestrel::Edition::current());
    std::cout << "check: " << yesNo(FFLinkChecker::check(file)) << "\n"
              << "canIosPlay: " << yesNo(FFLinkChecker::canIosPlay(file)) << "\n"
              << "canPlayCodec: " << yesNo(FFLinkChecker::canPlayCodec(file, gate)) << "\n"
              << "canPlayCodecDTS: " << yesNo(FFLinkChecker::canPlayCodecDTS(file, gate)) << "\n"
              << "isFlv: " << yesNo(FFLinkChecker::isFlv(file)) << "\n";
    // No tags at all prints "getid3: none", while an empty set of tags prints nothing.
    if (auto tags = FFLinkChecker::getid3(file)) {
        for (const auto& [key, value] : *tags)
            std::cout << "tag " << key << "=" << printable(value) << "\n";
    } else {
        std::cout << "getid3: none\n";
    }
    platform::Application::setShared(nullptr);
    platform::Log::setShared(nullptr);
    // Zero means the probe ran, even if every answer was "no"; a script has to read the lines. Bad
    // usage gives 2, an unusable local file 1.
    return 0;
}

int runEditionsCommand(const std::vector<std::string>& args) {
    std::string appId, error;
    std::vector<std::string> rest;
    // Unlike the probe, this command insists on an identifier and takes no further words.
    if (!parse(args, appId, rest, error) || appId.empty() || !rest.empty()) {
        std::cerr << "kestrel editions: " << (error.empty() ? "expected --app-id ID" : error)
                  << "\nusage: kestrel editions --app-id ID\n";
        return 2;
    }
    platform::HostApplication app(appId, resourcesDir(), "");
    platform::Application::setShared(&app);
    kestrel::Edition edition = kestrel::Edition::current();
    // `edition` is held by value, so the application can be withdrawn before the predicates are
    // printed.
    platform::Application::setShared(nullptr);
    for (const auto& [name, value] : edition.predicates())
        std::cout << name << ": " << yesNo(value) << "\n";
    return 0;
}

// The caller owns the delegate and sees only the base type, so the header does not need the
// concrete class.
std::unique_ptr<platform::ApplicationDelegate> makeKestrelAppDelegate() {
    return std::make_unique<kestrel::KestrelAppDelegate>();
}

} // namespace host
