/*
 * Runs a companion service as a child process and points a configuration at it. The child is
 * spawned with port 0 and the path of a port file; the parent polls that file until a valid port
 * appears, the child exits or the time bound passes. A successful start hands the pid and port to
 * an OwnCompanion, whose destructor stops and collects the child. The state folder ties the two
 * processes together: it holds the port file, settings, log and data.
 */
#include "host/OwnCompanion.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

// POSIX leaves declaring this to the program; posix_spawn gets it so that the child inherits this
// process's environment.
extern char** environ;

namespace host {

namespace fs = std::filesystem;

namespace {

// How long the service may take to listen before the program carries on without it.
constexpr auto kStartBound = std::chrono::seconds(10);

// Returns 0 while there is nothing usable: the file is missing or empty, holds no number, or the
// number is out of range (70000 gives 0). The caller treats 0 as "ask again".
int readPort(const std::string& portFile) {
    std::ifstream in(portFile);
    int port = 0;
    if (in >> port && port > 0 && port < 65536)
        return port;
    return 0;
}

// Ends the child and collects it; SIGKILL when it does not stop within a moment.
void endChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    // 200 rounds of 10 ms give the child about two seconds to act on SIGTERM.
    for (int i = 0; i < 200; ++i) {
        // Nonzero is either the collected pid or -1, when there is no such child to wait for; both
        // end the wait.
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

bool needsOwnCompanion(const kestrel::Config& config) {
    return config.companionBaseAddress.empty();
}

// For /opt/bin/kestrel this tries /opt/bin/kestrel-companion, then
// /opt/companion/kestrel-companion; the first that may be executed wins.
std::string companionProgramBeside(const std::string& executable) {
    const fs::path folder = fs::path(executable).parent_path();
    for (const fs::path& candidate :
         {folder / "kestrel-companion", folder.parent_path() / "companion" / "kestrel-companion"})
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    return {};
}

std::unique_ptr<OwnCompanion> OwnCompanion::start(const std::string& program,
                                                  const std::string& stateDir,
                                                  const std::string& pageScript,
                                                  std::string& error) {
    if (program.empty()) {
        error = "kestrel-companion is not installed beside kestrel";
        return nullptr;
    }
    std::error_code ec;
    fs::create_directories(stateDir + "/data", ec);
    const std::string portFile = stateDir + "/port";
    // A port file left by an earlier run would be read below as this child's port, so it goes
    // before the spawn.
    fs::remove(portFile, ec);
    nlohmann::json settings = nlohmann::json::object();
    if (!pageScript.empty())
        settings["pageScript"] = pageScript;
    const std::string settingsFile = stateDir + "/companion.json";
    std::ofstream(settingsFile) << settings.dump(2) << "\n";

    std::vector<std::string> args = {
        program,     "--port",           "0",        "--bind",
        "127.0.0.1", "--port-file",      portFile,   "--stop-with-parent",
        "--data",    stateDir + "/data", "--config", settingsFile};
    // These pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child starts with no signal blocked (this process blocks its stop signals), its
    // input closed and its messages in its own log.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec; resetting them lets the SIGTERM of endChild take
    // its default effect.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set are applied just when their flags are set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string logFile = stateDir + "/companion.log";
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(spawned) below and not errno.
    int spawned = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        error = "cannot start " + program + ": " + std::strerror(spawned);
        return nullptr;
    }

    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (int port = readPort(portFile))
            return std::unique_ptr<OwnCompanion>(new OwnCompanion(pid, port));
        int status = 0;
        // This waitpid has already collected the child, so endChild is not called on this path.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            error = "kestrel-companion ended at start, see " + logFile;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No object owns the child yet, so it must be stopped and collected here.
    endChild(pid);
    error = "kestrel-companion did not report its port, see " + logFile;
    return nullptr;
}

OwnCompanion::~OwnCompanion() {
    endChild(pid_);
}

kestrel::Config OwnCompanion::pointedAt(kestrel::Config config) const {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    config.companionBaseAddress = "http://" + host + "/";
    config.companionStreamingAddress = "http://" + host + "/";
    config.companionSecureHost = host;
    return config;
}

} // namespace host
