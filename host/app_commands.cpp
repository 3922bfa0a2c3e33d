#include "host/app_commands.h"

#include <cstdlib>
#include <iostream>

#include "app/Config.h"
#include "app/Editions.h"
#include "app/KestrelAppDelegate.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "player/FFLinkChecker.h"

namespace host {

namespace {

#ifndef KESTREL_RESOURCES_DIR
#define KESTREL_RESOURCES_DIR "resources"
#endif

const char* yesNo(bool v) { return v ? "yes" : "no"; }

std::string resourcesDir() {
    if (const char* env = std::getenv("KESTREL_RESOURCES"); env && *env)
        return env;
    return KESTREL_RESOURCES_DIR;
}

// Reads "--app-id ID" (in any position) and the remaining words.
bool parse(const std::vector<std::string>& args, std::string& appId, std::vector<std::string>& rest,
           std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--app-id") {
            if (i + 1 >= args.size()) {
                error = "--app-id needs a value";
                return false;
            }
            appId = args[++i];
        } else if (args[i].starts_with("--app-id=")) {
            appId = args[i].substr(9);
        } else {
            rest.push_back(args[i]);
        }
    }
    return true;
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
    if (!parse(args, appId, rest, error) || rest.size() != 1) {
        std::cerr << "kestrel probe: " << (error.empty() ? "expected one FILE" : error)
                  << "\nusage: kestrel probe [--app-id ID] FILE\n";
        return 2;
    }
    QuietLog quiet;
    platform::Log::setShared(&quiet);
    // The identifier steers the ZNPLAY short cut of the audio tests.
    platform::HostApplication app(appId, resourcesDir(), "");
    platform::Application::setShared(&app);
    const std::string& file = rest.front();
    using kestrel::FFLinkChecker;
    FFLinkChecker::AudioGate gate = kestrel::Edition::current().audioGate();
    std::cout << "check: " << yesNo(FFLinkChecker::check(file)) << "\n"
              << "canIosPlay: " << yesNo(FFLinkChecker::canIosPlay(file)) << "\n"
              << "canPlayCodec: " << yesNo(FFLinkChecker::canPlayCodec(file, gate)) << "\n"
              << "canPlayCodecDTS: " << yesNo(FFLinkChecker::canPlayCodecDTS(file, gate)) << "\n"
              << "isFlv: " << yesNo(FFLinkChecker::isFlv(file)) << "\n";
    if (auto tags = FFLinkChecker::getid3(file)) {
        for (const auto& [key, value] : *tags)
            std::cout << "tag " << key << "=" << value << "\n";
    } else {
        std::cout << "getid3: none\n";
    }
    platform::Application::setShared(nullptr);
    platform::Log::setShared(nullptr);
    return 0;
}

int runEditionsCommand(const std::vector<std::string>& args) {
    std::string appId, error;
    std::vector<std::string> rest;
    if (!parse(args, appId, rest, error) || appId.empty() || !rest.empty()) {
        std::cerr << "kestrel editions: " << (error.empty() ? "expected --app-id ID" : error)
                  << "\nusage: kestrel editions --app-id ID\n";
        return 2;
    }
    platform::HostApplication app(appId, resourcesDir(), "");
    platform::Application::setShared(&app);
    kestrel::Edition edition = kestrel::Edition::current();
    platform::Application::setShared(nullptr);
    for (const auto& [name, value] : edition.predicates())
        std::cout << name << ": " << yesNo(value) << "\n";
    return 0;
}

std::unique_ptr<platform::ApplicationDelegate> makeKestrelAppDelegate() {
    return std::make_unique<kestrel::KestrelAppDelegate>();
}

} // namespace host
