// The kestrel program: sets up the platform, runs the process entry and then the main run
// loop with the command shell on standard input; or runs one job subcommand.
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "platform/media/FFmpegLog.h"

#include "app/KestrelAppDelegate.h"
#include "controller/BrowseriPadViewController.h"
#include "core/Config.h"
#include "core/Editions.h"
#include "host/Jobs.h"
#include "host/OneInstance.h"
#include "host/Options.h"
#include "host/OwnCompanion.h"
#include "host/Shell.h"
#include "host/WindowHost.h"
#include "platform/Application.h"
#include "platform/AudioQueue.h"
#include "platform/Device.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/display/Display.h"
#include "platform/remote/MprisRemoteControl.h"
#include "platform/secrets/SecretServiceKeychain.h"
#include "platform/ui/Window.h"
#include "proxy/ProxyRegistration.h"

#ifndef KESTREL_RESOURCES_DIR
#define KESTREL_RESOURCES_DIR "resources"
#endif

namespace {

std::atomic<bool> inputStop{false};

// Reads standard input line by line and hands each line to the shell on the main loop.
// With a window, the end of the input leaves the application to the window.
void readInput(host::Shell& shell, platform::RunLoop& loop, bool quitAtEnd) {
    std::string pending;
    char buf[4096];
    while (!inputStop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            loop.post([&shell, line] { shell.enqueue(line); });
        }
    }
    if (!pending.empty())
        loop.post([&shell, line = pending] { shell.enqueue(line); });
    if (quitAtEnd)
        loop.post([&shell] { shell.endOfInput(); });
}

std::string executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

// The bundle: as named, else beside the executable (installed under a prefix, or in a build
// tree wherever it was moved), else where the build put it.
std::string resourcesDir(const host::Options& options) {
    namespace fs = std::filesystem;
    if (!options.resources.empty())
        return options.resources;
    if (const char* env = std::getenv("KESTREL_RESOURCES"); env && *env)
        return env;
    const std::string executable = executablePath();
    if (!executable.empty()) {
        const fs::path prefix = fs::path(executable).parent_path().parent_path();
        std::error_code ec;
        for (const fs::path& bundle :
             {prefix / "share" / "kestrel" / "resources", prefix / "resources"})
            if (fs::is_regular_file(bundle / "config.json", ec))
                return bundle.string();
    }
    return KESTREL_RESOURCES_DIR;
}

// With no companion address configured, the program's own service is started and the
// configuration in use points at it; without it the program runs on, its companion's
// features failing as they would offline.
std::unique_ptr<host::OwnCompanion> startOwnCompanion(const platform::HostApplication& app) {
    const kestrel::Config& config = kestrel::Config::shared();
    if (!host::needsOwnCompanion(config))
        return nullptr;
    std::string pageScript = app.resourcePath() + "/scripts/javascript2.txt";
    if (!std::filesystem::is_regular_file(pageScript))
        pageScript.clear();
    std::string error;
    auto companion =
        host::OwnCompanion::start(host::companionProgramBeside(executablePath()),
                                  app.folders().caches() + "/companion", pageScript, error);
    if (!companion) {
        std::cerr << "kestrel: no companion service: " << error << "\n";
        platform::klog("companion service not started: %@", error);
        return nullptr;
    }
    platform::klog("companion service on 127.0.0.1:%d", companion->port());
    kestrel::Config::setShared(companion->pointedAt(config));
    return companion;
}

// "--help" (or "-h") before a "--" asks a job for its usage.
bool asksForHelp(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--")
            return false;
        if (a == "--help" || a == "-h")
            return true;
    }
    return false;
}

int runJob(const host::Job& job, int argc, char** argv) {
    std::vector<std::string> args(argv + 2, argv + argc);
    if (asksForHelp(args)) {
        std::cout << "usage: kestrel " << job.name << " " << job.summary << "\n";
        return 0;
    }
    return job.run(args);
}

// Says what an identifier that selects no edition lacks, with the editions to choose from.
std::string editionError(const std::string& appId) {
    const std::string prefix = kestrel::Config::shared().identifierPrefix;
    std::string text;
    bool bareKey = false;
    for (const auto& key : kestrel::Edition::keys())
        if (appId == key || appId.starts_with(key + "."))
            bareKey = true;
    if (bareKey)
        text = "kestrel: the identifier " + appId + " lacks the identifier prefix; use --app-id " +
               prefix + "." + appId + "\n";
    else
        text = "kestrel: " + appId + " is not the identifier of an edition\n";
    text +=
        "an identifier is the prefix \"" + prefix + "\", a dot and an edition key; the editions:\n";
    std::string row;
    for (const auto& key : kestrel::Edition::keys()) {
        if (row.size() + key.size() > 76) {
            text += " " + row + "\n";
            row.clear();
        }
        row += " " + key;
    }
    text += " " + row + "\nfor example: kestrel --app-id " + prefix + ".marlin\n";
    return text;
}

// Answers the options that need no application (help, version, a missing or malformed
// identifier); nullopt when the application should start.
std::optional<int> answerWithoutStarting(const host::Options& options) {
    if (options.help) {
        std::cout << host::usage() << "\njob subcommands (each answers --help):\n";
        for (const auto& job : host::jobs())
            std::cout << "  kestrel " << job.name << " " << job.summary << "\n";
        return 0;
    }
    if (options.version) {
        std::cout << host::versionText() << "\n";
        return 0;
    }
    if (options.appId.empty()) {
        std::cerr << "kestrel: --app-id is required\n\n" << host::usage();
        return 2;
    }
    if (!platform::isValidIdentifier(options.appId)) {
        std::cerr << "kestrel: the identifier may hold letters, digits, '.', '-' and '_' only\n";
        return 2;
    }
    return std::nullopt;
}

// The home folder as an absolute path without a trailing "/": a relative home names the
// same folder whatever the process later does.
std::string absoluteHome(const host::Options& options) {
    namespace fs = std::filesystem;
    std::string home =
        options.home.empty() ? platform::defaultHomeFor(options.appId) : options.home;
    std::error_code ec;
    home = fs::absolute(home, ec).lexically_normal().string();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// The log goes to a file in the cache folder, or the one named; none with "--log -" (the
// terminal only).
std::string logFileFor(const host::Options& options, const platform::HostApplication& app) {
    if (options.logFile == "-")
        return {};
    return options.logFile.empty() ? app.folders().caches() + "/kestrel.log" : options.logFile;
}

// SIGTERM, SIGINT and SIGHUP end the application as the platform does: terminate, then exit.
// They are blocked before the first thread starts, so every thread inherits the mask and
// none of them can take one and end the process on the spot; a signal that comes early
// stays pending until the watcher below takes it. The first thread is not ours: the web
// engine's allocator starts one while its library loads, before main, so the mask is set
// from the executable's pre-initialisers, which run before any library's.
sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void blockStopSignalsAtLoad(int, char**, char**) {
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const blockAtLoad)(int, char**, char**) = &blockStopSignalsAtLoad;

// A job subcommand ends on the signals as any command-line program does.
void unblockStopSignals() {
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The one thread that takes the stop signals: it asks the shell to quit, as its own command.
std::thread watchStopSignals(const sigset_t& stopSignals, platform::RunLoop& loop,
                             host::Shell& shell) {
    return std::thread([&stopSignals, &loop, &shell] {
        int sig = 0;
        if (sigwait(&stopSignals, &sig) == 0 && sig != 0 && !inputStop)
            loop.post([&shell] {
                shell.setReady();
                shell.execute("quit");
            });
    });
}

// The shell's hooks into the application, its prompt on a terminal, and its wait for the
// launch: a first `screen` shows the library with its tiles.
void connectShell(host::Shell& shell, platform::RunLoop& loop,
                  platform::ApplicationDelegate* delegate, bool terminal) {
    shell.onQuit = [&loop] { loop.stop(); };
    shell.onWifi = [] {
        auto* app = kestrel::KestrelAppDelegate::shared();
        if (!app || !app->viewController)
            return false;
        app->viewController->startWebServer();
        return true;
    };
    shell.onDownload = [](const std::string& url) {
        auto* app = kestrel::KestrelAppDelegate::shared();
        return app && app->viewController && app->viewController->downloadVideo(url) != nullptr;
    };
    if (terminal)
        shell.setPrompt("kestrel> ");
    if (auto* kestrelDelegate = dynamic_cast<kestrel::KestrelAppDelegate*>(delegate)) {
        shell.holdUntilReady();
        kestrelDelegate->whenLaunched = [&shell] { shell.setReady(); };
        // Should the launch never say so, the shell does not wait for ever.
        loop.schedule(15, [&shell] { shell.setReady(); });
    }
}

// The files and addresses of the command line reach the application as they would from
// another application: a file through the document entry point, an address through the
// address one.
void handOver(platform::Application& app, const std::vector<host::HandedOver>& items) {
    for (const auto& item : items) {
        if (item.kind == host::HandedOver::Kind::Address) {
            app.openURL(item.value);
            continue;
        }
        std::string error;
        if (!app.openDocument(item.value, "kestrel-command-line", error)) {
            std::cerr << "kestrel: " << error << "\n";
            platform::klog("cannot open %@: %@", item.value, error);
        }
    }
}

// Hands the command line's files and addresses over once the launch is done, before the
// shell's first command.
void handOverAtLaunch(platform::Application& app, platform::ApplicationDelegate* delegate,
                      std::vector<host::HandedOver> items) {
    auto* kestrelDelegate = dynamic_cast<kestrel::KestrelAppDelegate*>(delegate);
    if (!kestrelDelegate || items.empty())
        return;
    kestrelDelegate->whenLaunched = [&app, items = std::move(items),
                                     then = kestrelDelegate->whenLaunched] {
        handOver(app, items);
        if (then)
            then();
    };
}

} // namespace

int main(int argc, char** argv) {
    platform::RunLoop& loop = platform::RunLoop::main();
    std::signal(SIGPIPE, SIG_IGN);
    platform::media::sendFFmpegMessagesToLog();

    if (argc >= 2 && argv[1][0] != '-') {
        for (const auto& job : host::jobs())
            if (job.name == argv[1]) {
                unblockStopSignals();
                return runJob(job, argc, argv);
            }
        std::cerr << "kestrel: unknown command " << argv[1] << "\n" << host::usage();
        return 2;
    }

    std::string error;
    auto options = host::parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "kestrel: " << error << "\n\n" << host::usage();
        return 2;
    }
    if (auto code = answerWithoutStarting(*options))
        return *code;
    const sigset_t stopSignals = stopSignalSet();

    const std::string home = absoluteHome(*options);
    platform::HostApplication app(options->appId, resourcesDir(*options), home);
    // The default home follows the XDG base directories: settings and keychain under the
    // configuration folder, caches (and the log) under the cache folder. A home of one's
    // own keeps everything together.
    if (options->home.empty())
        app.setConfigAndCacheHomes(platform::defaultConfigHomeFor(options->appId),
                                   platform::defaultCacheHomeFor(options->appId));
    platform::Application::setShared(&app);
    if (!kestrel::Edition::current().isKnown()) {
        std::cerr << editionError(options->appId);
        platform::Application::setShared(nullptr);
        return 2;
    }
    // The editions that browse through the proxy from their first request.
    if (kestrel::Edition::current().registersProxyProtocolAtEntry())
        kestrel::registerProxyURLProtocol();
    if (!app.folders().create()) {
        std::cerr << "kestrel: cannot create the home folder " << home << "\n";
        return 1;
    }
    // A later launch on the same home hands its files and addresses to the running one and
    // brings it to the front, where the session bus allows it.
    host::OneInstance::Role role = host::OneInstance::Role::NoBus;
    auto instance = host::OneInstance::claim(options->appId, home, options->handedOver, role);
    if (role == host::OneInstance::Role::HandedOver) {
        std::cerr << "kestrel: handed over to the Kestrel running with the home folder " << home
                  << "\n";
        platform::Application::setShared(nullptr);
        return 0;
    }
    // One process per home: two would overwrite each other's settings and database.
    platform::HomeLock homeLock;
    if (platform::HomeLock::acquire(home, homeLock, error) != platform::HomeLock::Result::Locked) {
        std::cerr << "kestrel: " << error << "\n";
        platform::Application::setShared(nullptr);
        return 1;
    }

    const std::string logFile = logFileFor(*options, app);
    platform::StderrLog log(logFile, logFile.empty() || options->verbose);
    log.setTimestamps(true);
    if (!logFile.empty() && !log.hasFile()) {
        std::cerr << "kestrel: cannot write the log file " << logFile
                  << "; the log goes to the terminal\n";
        log.setToStderr(true);
    }
    platform::Log::setShared(&log);
    const auto ownCompanion = startOwnCompanion(app);

    platform::JsonUserDefaults defaults(app.folders().preferences() + "/" + options->appId +
                                        ".json");
    // Secrets go to the desktop's keyring when one answers; the files stay otherwise.
    platform::FileKeychain fileKeychain(app.folders().keychain());
    std::unique_ptr<platform::SecretServiceKeychain> keyring;
    platform::Keychain& keychain =
        platform::chooseKeychain(fileKeychain, app.folders().keychain(), keyring);
    // The device is asked by player threads that may still be ending when main returns: it
    // lives as long as the process.
    auto& device = *new platform::HostDevice(options->device);
    platform::UserDefaults::setStandard(&defaults);
    platform::Keychain::setShared(&keychain);
    platform::Device::setCurrent(&device);
    // Every player the application makes (own, movie, companion audio) uses these.
    platform::AudioQueue::setBackend(options->audio);
    platform::Display::setShared(platform::Display::make(options->display));

    using platform::ui::Rect;
    auto window = std::make_shared<platform::ui::Window>(
        options->device == platform::DeviceKind::Tablet ? Rect(0, 0, 768, 1024)
                                                        : Rect(0, 0, 320, 480));
    platform::ui::Window::setShared(window);

    // The music editions take the desktop's media keys over MPRIS, when a session bus runs.
    if (kestrel::Edition::current().isMp3() && std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        if (auto mpris = platform::MprisRemoteControl::create())
            platform::RemoteControl::setShared(std::move(mpris));

    auto delegate = host::makeApplicationDelegate();
    app.setDelegate(delegate.get());

    kestrel::TransferServers::requestedHttpPort = static_cast<std::uint16_t>(options->httpPort);
    kestrel::TransferServers::requestedFtpPort = static_cast<std::uint16_t>(options->ftpPort);
    host::Shell shell(app, *window, loop, std::cout);
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    connectShell(shell, loop, delegate.get(), terminal);
    handOverAtLaunch(app, delegate.get(), options->handedOver);
    std::string edition = kestrel::Edition::current().key();
    std::cout << "Kestrel " << edition << " \u2014 type help" << std::endl;

    std::thread signals = watchStopSignals(stopSignals, loop, shell);

    std::unique_ptr<host::WindowHost> windowHost;
    if (host::wantsWindow(*options))
        windowHost = host::WindowHost::open(*window, loop, app.resourcePath(),
                                            kestrel::Edition::current().name());
    // The window shows the pictures, unless a display was asked for by name.
    if (windowHost && options->display != "none")
        platform::Display::setShared(platform::Display::make(options->display));
    auto webEngine = host::openWebEngine(loop, app.folders().library());
    kestrel::applyProxyToWebEngine();
    if (windowHost)
        windowHost->setOnClose([&loop, &shell] { loop.post([&shell] { shell.execute("quit"); }); });

    if (instance) {
        instance->onHandOver = [&loop, &app](std::vector<host::HandedOver> items) {
            loop.post([&app, items = std::move(items)] { handOver(app, items); });
        };
        instance->onRaise = [&loop, &windowHost] {
            loop.post([&windowHost] {
                platform::klog("brought to the front by a later launch");
                if (windowHost)
                    windowHost->raise();
            });
        };
        instance->listenWith(loop);
    }

    loop.post([&app] { app.finishLaunching(); });
    std::thread input(readInput, std::ref(shell), std::ref(loop), windowHost == nullptr);
    loop.run();

    inputStop = true;
    input.join();
    instance.reset();
    webEngine.reset();
    windowHost.reset();
    platform::Display::setShared(nullptr);
    // Wake the signal thread so it can end.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    defaults.synchronize();
    if (terminal)
        std::cout << std::endl;
    app.setDelegate(nullptr);
    // The bus thread ends before the controller its events went to.
    platform::RemoteControl::setShared(nullptr);
    delegate.reset();
    platform::Application::setShared(nullptr);
    platform::Keychain::setShared(nullptr);
    platform::Log::setShared(nullptr);
    return 0;
}
