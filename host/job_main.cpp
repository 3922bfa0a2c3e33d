// `kestrel-job` and `kestrel-nzb`: the job subcommands that need no window (nzb, probe, play,
// optimize) as programs of their own, built without the window's toolkit and web view, so that
// a download or a remux does not carry them in memory. `kestrel-nzb` is built without the media
// jobs (KESTREL_JOBS_WITHOUT_MEDIA) and so without FFmpeg, SDL and PulseAudio: it is the
// download alone, `kestrel-nzb FILE.nzb ...` as `kestrel nzb FILE.nzb ...`.
#include <csignal>
#include <cstdarg>
#include <iostream>
#include <string>
#include <vector>

#ifndef KESTREL_JOBS_WITHOUT_MEDIA
#include "platform/media/FFmpegLog.h"
#endif

#include "host/nzb_command.h"
#ifndef KESTREL_JOBS_WITHOUT_MEDIA
#include "host/app_commands.h"
#include "host/optimize_command.h"
#include "host/play_command.h"
#endif
#include "platform/Log.h"

namespace {

struct LeanJob {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

const LeanJob kJobs[] = {
    {"nzb",
     "FILE.nzb --host H --port P [--ssl] [--user U] [--password-file F] [--connections N] "
     "[--limit KIB] [--trust CERT.pem] --out DIR  download the posts of an .nzb",
     runNzbCommand},
#ifndef KESTREL_JOBS_WITHOUT_MEDIA
    {"probe", "[--app-id ID] FILE  what the media probe says of a file", host::runProbeCommand},
    {"play", "[--hd] [--audio-only] [--seek F@S] [--no-sync] FILE|URL  play through the own player",
     runPlayCommand},
    {"optimize", "FILE|URL [--home DIR]  remux a video into an MP4 and its companion audio file",
     runOptimizeCommand},
#endif
};

void usage(std::ostream& out) {
    out << "usage: kestrel-job COMMAND ARGS...\n";
    for (const auto& job : kJobs)
        out << "  kestrel-job " << job.name << " " << job.summary << "\n";
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef KESTREL_JOBS_WITHOUT_MEDIA
    // The one job: its words follow the program's name (a leading "nzb" is taken as well).
    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words.front() == "nzb")
        words.erase(words.begin());
    if (words.empty() || words.front() == "--help" || words.front() == "-h") {
        (words.empty() ? std::cerr : std::cout)
            << "usage: kestrel-nzb " << kJobs[0].summary << "\n";
        return words.empty() ? 2 : 0;
    }
    return runNzbCommand(words);
#endif
#ifndef KESTREL_JOBS_WITHOUT_MEDIA
    platform::media::sendFFmpegMessagesToLog();
#endif
    if (argc < 2) {
        usage(std::cerr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        usage(std::cout);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& job : kJobs) {
        if (name != job.name)
            continue;
        for (const auto& a : args) {
            if (a == "--")
                break;
            if (a == "--help" || a == "-h") {
                std::cout << "usage: kestrel-job " << job.name << " " << job.summary << "\n";
                return 0;
            }
        }
        return job.run(args);
    }
    std::cerr << "kestrel-job: unknown command " << name << "\n";
    usage(std::cerr);
    return 2;
}
