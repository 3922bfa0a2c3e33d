/*
 * Checks and repairs a finished download by running the external par2 program as a child process
 * in the download's directory. The check picks one recovery file out of the names, verifies with
 * it, and starts a repair only when the exit status says the data is damaged. Unfinished files are
 * deleted only after that run has failed or was stopped. A stop flag shared with other threads is
 * polled while a child runs and ends it early. Without a program or a complete main file the
 * result stays as default-constructed and nothing is touched.
 */
#include "usenet/par2.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Log.h"

using platform::klog;

namespace {

// Lies outside the exit statuses 0 to 255 and differs from -1, so callers can tell a stop from a
// failed run.
constexpr int kStopped = -2;

// Runs the program in `dir` with its output thrown away; the exit status, or -1 when it could
// not run or was stopped.
int run_par2(const std::string& program, const std::string& dir,
             const std::vector<std::string>& args, const std::atomic<bool>* stop) {
    // Holds borrowed pointers into `program` and `args`, which must stay unchanged until the child
    // has called execv; the closing null marks the end of the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        klog("par2: cannot start: %s", std::strerror(errno));
        return -1;
    }
    // A failed chdir or execv ends the child with 127, which the parent sees as an ordinary exit
    // status that leads to no repair.
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::chdir(dir.c_str()) != 0)
            ::_exit(127);
        // Its worker threads sleep while they wait instead of spinning on every core.
        ::setenv("OMP_WAIT_POLICY", "passive", 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Polls every 50 ms instead of blocking in waitpid, so that a stop request is noticed while
    // par2 still works.
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (stop && stop->load()) {
            ::kill(pid, SIGTERM);
            // The signalled child is still waited for, without a time limit, so no zombie remains
            // and par2 no longer writes when this returns.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A run that ended on its own just before the signal keeps its result.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return 0;
            return kStopped;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool is_par2(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".par2") == 0;
}

} // namespace

// A non-empty KESTREL_PAR2 decides alone: if it is not executable the result is empty and PATH is
// not searched.
std::string par2_program() {
    if (const char* env = std::getenv("KESTREL_PAR2"); env && *env)
        return ::access(env, X_OK) == 0 ? env : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        // Empty entries are skipped, so "/a::/b" tries only /a/par2 and /b/par2.
        if (!dir.empty()) {
            std::string candidate = dir + "/par2";
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        at = end + 1;
    }
    return {};
}

// Prefers the first index file, such as "x.par2", over volumes like "x.vol03+04.par2"; the first
// volume serves only when no index file is listed.
std::string par2_main_file(const std::vector<std::string>& names) {
    static const std::regex volume(R"(\.vol[0-9]+[+-][0-9]+\.par2$)", std::regex::icase);
    std::string any;
    for (const auto& name : names) {
        if (!is_par2(name))
            continue;
        if (!std::regex_search(name, volume))
            return name;
        if (any.empty())
            any = name;
    }
    return any;
}

par2_result_s par2_verify_repair(const std::string& dir, const std::string& par2_file,
                                 const std::vector<std::string>& extra_files,
                                 const std::atomic<bool>* stop) {
    par2_result_s result;
    std::string program = par2_program();
    if (program.empty() || par2_file.empty())
        return result;
    // The "--" ends the options, so a file name starting with a dash is not read as one.
    std::vector<std::string> args{"v", "-q", "-q", "--", par2_file};
    int rc = run_par2(program, dir, args, stop);
    auto stopped = [&] {
        klog("par2: %s stopped", par2_file);
        result.status = PAR2_STOPPED;
        result.text = "stopped before it ended";
        return result;
    };
    if (rc == kStopped)
        return stopped();
    if (rc == 0) {
        klog("par2: %s verified", par2_file);
        result.status = PAR2_VERIFIED;
        result.text = "verified";
    } else {
        // 1: repairable, 2: not enough recovery blocks; other codes: par2 could not work.
        args = {"r", "-q", "-q", "-p", "--", par2_file};
        args.insert(args.end(), extra_files.begin(), extra_files.end());
        // Status 2 is tried as well, because the extra files are passed only here and may supply
        // blocks the verify run did not see. Other codes skip the repair and are reported as they
        // are, for example 127.
        int repair = rc == 1 || rc == 2 ? run_par2(program, dir, args, stop) : rc;
        if (repair == kStopped)
            return stopped();
        if (repair == 0) {
            klog("par2: %s repaired", par2_file);
            result.status = PAR2_REPAIRED;
            result.text = "repaired";
            return result; // -p has removed the backups and the .par2 files
        }
        klog("par2: %s cannot be repaired (par2 status %d)", par2_file, repair);
        result.status = PAR2_FAILED;
        result.text = repair == 2 ? "damaged: not enough recovery data to repair"
                                  : "damaged: par2 could not check the files";
        return result;
    }
    return result;
}

par2_result_s par2_check_download(const std::string& dir, const std::vector<std::string>& names,
                                  const std::vector<bool>& complete,
                                  const std::vector<std::string>& partials,
                                  const std::atomic<bool>* stop) {
    std::string main = par2_main_file(names);
    bool mainComplete = false;
    // `complete` runs parallel to `names`; entries beyond the shorter list are ignored, and the
    // last of duplicate names decides.
    for (size_t i = 0; i < names.size() && i < complete.size(); ++i)
        if (names[i] == main)
            mainComplete = complete[i];
    if (main.empty() || !mainComplete || par2_program().empty())
        return {};
    par2_result_s result = par2_verify_repair(dir, main, partials, stop);
    // The `complete` flags date from before the repair, so a rebuilt file is still marked
    // incomplete; deleting after a successful run would lose it.
    if (result.status == PAR2_FAILED || result.status == PAR2_STOPPED) {
        for (size_t i = 0; i < names.size() && i < complete.size(); ++i) {
            if (complete[i] || names[i].empty() || names[i].find('/') != std::string::npos)
                continue;
            // With an error code, remove does not throw on failure and returns false for a file
            // that is not there, so only real removals are logged.
            std::error_code ec;
            if (std::filesystem::remove(dir + "/" + names[i], ec))
                klog("par2: removed the unfinished %s", names[i]);
        }
    }
    return result;
}

void par2_remove_recovery_files(const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // Names with a slash are passed over, which keeps the deletion to entries directly in
        // `dir`.
        if (!is_par2(name) || name.find('/') != std::string::npos)
            continue;
        std::error_code ec;
        std::filesystem::remove(dir + "/" + name, ec);
    }
}
