/*
 * Reads one input and a home folder from the command line, creates the folders and runs a
 * Transcode2 into the documents folder. Progress comes back through the reporter while transcode
 * works; the output paths or the failure text are read from the same object afterwards.
 */
#include "host/optimize_command.h"

#include <cstdio>
#include <iostream>

#include "platform/Folders.h"
#include "player/Transcode2.h"

namespace {

// Returns the exit code, so that a caller can report and leave in one statement.
int usage(const std::string& why) {
    std::cerr << "kestrel optimize: " << why << "\n"
              << "usage: kestrel optimize FILE|URL [--home DIR] [--app-id ID]\n";
    return 2;
}

} // namespace

int runOptimizeCommand(const std::vector<std::string>& args) {
    std::string input, home, appId = "net.kestrelapp.marlin";
    bool plainOnly = false; // after "--"
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!plainOnly && a == "--") {
            plainOnly = true;
        } else if (plainOnly) {
            if (!input.empty())
                return usage("expected one FILE");
            input = a;
        } else if (a == "--home" || a == "--app-id") {
            if (i + 1 >= args.size())
                return usage(a + " needs a value");
            (a == "--home" ? home : appId) = args[++i];
        } else if (a.starts_with("--home=")) {
            // "--home=" has 7 characters, so "--home=/tmp/a" yields "/tmp/a". An empty value
            // leaves home empty, and the default is used.
            home = a.substr(7);
        } else if (a.starts_with("--app-id=")) {
            appId = a.substr(9);
        } else if (a.starts_with("--")) {
            return usage("unknown option " + a);
        } else if (input.empty()) {
            input = a;
        } else {
            return usage("expected one FILE");
        }
    }
    if (input.empty())
        return usage("expected one FILE");
    // The identifier serves only to derive the default home, so it is not checked when --home is
    // given.
    if (home.empty()) {
        if (!platform::isValidIdentifier(appId))
            return usage("invalid identifier " + appId);
        home = platform::defaultHomeFor(appId);
    }
    platform::Folders folders{home, {}, {}};
    if (!folders.create()) {
        std::cerr << "kestrel optimize: cannot create the home folder " << home << "\n";
        return 1;
    }

    kestrel::Transcode2::Reporter reporter;
    // Flushed for each report, since output into a pipe would otherwise sit in the buffer.
    reporter.progress = [](float progress, const std::string&) {
        std::printf("progress %g\n", static_cast<double>(progress));
        std::fflush(stdout);
    };
    kestrel::Transcode2 run(folders.documents(), reporter);
    // transcode can fail without setting a failure text; the input is then reported as impossible
    // to open.
    if (!run.transcode(input)) {
        std::cerr << "kestrel optimize: "
                  << (run.failure.empty() ? "cannot open " + input : run.failure) << "\n";
        return 1;
    }
    std::printf("video %s\naudio %s\n", run.outVideo.c_str(), run.outAudio.c_str());
    return 0;
}
