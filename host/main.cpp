// The kestrel program: sets up the platform, runs the process entry and then the main run
// loop with the command shell on standard input; or runs one job subcommand.
#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "host/Jobs.h"
#include "app/BrowseriPadViewController.h"
#include "app/KestrelAppDelegate.h"
#include "host/Options.h"
#include "host/Shell.h"
#include "host/WindowHost.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Window.h"

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "0"
#endif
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

std::string resourcesDir(const host::Options& options) {
    if (!options.resources.empty())
        return options.resources;
    if (const char* env = std::getenv("KESTREL_RESOURCES"); env && *env)
        return env;
    return KESTREL_RESOURCES_DIR;
}

int runJob(const host::Job& job, int argc, char** argv) {
    std::vector<std::string> args(argv + 2, argv + argc);
    return job.run(args);
}

} // namespace

int main(int argc, char** argv) {
    platform::RunLoop& loop = platform::RunLoop::main();
    std::signal(SIGPIPE, SIG_IGN);

    if (argc >= 2 && argv[1][0] != '-') {
        for (const auto& job : host::jobs())
            if (job.name == argv[1])
                return runJob(job, argc, argv);
        std::cerr << "kestrel: unknown command " << argv[1] << "\n" << host::usage();
        return 2;
    }

    std::string error;
    auto options = host::parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "kestrel: " << error << "\n\n" << host::usage();
        return 2;
    }
    if (options->help) {
        std::cout << host::usage() << "\njob subcommands:\n";
        for (const auto& job : host::jobs())
            std::cout << "  kestrel " << job.name << "  " << job.summary << "\n";
        return 0;
    }
    if (options->version) {
        std::cout << "kestrel " << KESTREL_VERSION << "\n";
        return 0;
    }
    if (options->appId.empty()) {
        std::cerr << "kestrel: --app-id is required\n\n" << host::usage();
        return 2;
    }
    if (!platform::isValidIdentifier(options->appId)) {
        std::cerr << "kestrel: the identifier may hold letters, digits, '.', '-' and '_' only\n";
        return 2;
    }

    platform::StderrLog log(options->logFile);
    platform::Log::setShared(&log);

    std::string home =
        options->home.empty() ? platform::defaultHomeFor(options->appId) : options->home;
    platform::HostApplication app(options->appId, resourcesDir(*options), home);
    if (!app.folders().create()) {
        std::cerr << "kestrel: cannot create the home folder " << home << "\n";
        return 1;
    }
    platform::JsonUserDefaults defaults(app.folders().preferences() + "/" + options->appId +
                                        ".json");
    platform::FileKeychain keychain(app.folders().keychain());
    platform::HostDevice device(options->device);
    platform::UserDefaults::setStandard(&defaults);
    platform::Keychain::setShared(&keychain);
    platform::Device::setCurrent(&device);
    platform::Application::setShared(&app);

    using platform::ui::Rect;
    auto window = std::make_shared<platform::ui::Window>(
        options->device == platform::DeviceKind::Tablet ? Rect(0, 0, 768, 1024)
                                                        : Rect(0, 0, 320, 480));
    platform::ui::Window::setShared(window);

    auto delegate = host::makeApplicationDelegate();
    app.setDelegate(delegate.get());

    host::Shell shell(app, *window, loop, std::cout);
    shell.onQuit = [&loop] { loop.stop(); };
    kestrel::TransferServers::requestedHttpPort = static_cast<std::uint16_t>(options->httpPort);
    kestrel::TransferServers::requestedFtpPort = static_cast<std::uint16_t>(options->ftpPort);
    shell.onWifi = [] {
        auto* delegate = kestrel::KestrelAppDelegate::shared();
        if (!delegate || !delegate->viewController)
            return false;
        delegate->viewController->startWebServer();
        return true;
    };

    // SIGTERM and SIGINT end the application as the platform does: terminate, then exit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread signals([&] {
        int sig = 0;
        if (sigwait(&stopSignals, &sig) == 0 && sig != 0 && !inputStop)
            loop.post([&shell] { shell.execute("quit"); });
    });

    std::unique_ptr<host::WindowHost> windowHost;
    if (host::wantsWindow(*options))
        windowHost = host::WindowHost::open(*window, loop, app.resourcePath(), "Kestrel");
    auto webEngine = host::openWebEngine(loop, app.folders().library());
    if (windowHost)
        windowHost->setOnClose([&loop, &shell] { loop.post([&shell] { shell.execute("quit"); }); });

    loop.post([&app] { app.finishLaunching(); });
    std::thread input(readInput, std::ref(shell), std::ref(loop), windowHost == nullptr);
    loop.run();

    inputStop = true;
    input.join();
    webEngine.reset();
    windowHost.reset();
    // Wake the signal thread so it can end.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    defaults.synchronize();
    platform::Application::setShared(nullptr);
    platform::Log::setShared(nullptr);
    return 0;
}
