// Runs both Wi-Fi transfer servers over a given web root and documents folder until a
// SIGTERM/SIGINT arrives or, when stdin is a pipe, until that pipe closes, for clients outside this
// process: the browser test and the benchmarks.
//
//   transfer_serve --web DIR --docs DIR [--resources DIR] [--http-port N] [--ftp-port N]
//                  [--ftp-user NAME] [--ftp-password WORD] [--http-login on] [--log FILE]
//
// With --http-login on, the web page asks for the FTP user and password (HTTP Basic).
// Once both listen it prints "http PORT" and "ftp PORT", one line each, and flushes.
// Port 0 (the default) takes any free port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "transfer/FtpServer.h"
#include "transfer/HTTPServer.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 's';
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

int usage(const char* message) {
    std::fprintf(stderr,
                 "transfer_serve: %s\nusage: transfer_serve --web DIR --docs DIR [--resources DIR] "
                 "[--http-port N] [--ftp-port N] [--ftp-user NAME] [--ftp-password WORD] "
                 "[--http-login on] [--log FILE]\n",
                 message);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string web, docs, logFile;
    std::string resources = std::string(KESTREL_SOURCE_DIR) + "/resources";
    std::string user = "kestrel", password = "kestrel";
    long httpPort = 0, ftpPort = 0;
    bool httpLogin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value of " + a).c_str());
        std::string v = argv[++i];
        if (a == "--web")
            web = v;
        else if (a == "--docs")
            docs = v;
        else if (a == "--resources")
            resources = v;
        else if (a == "--ftp-user")
            user = v;
        else if (a == "--ftp-password")
            password = v;
        else if (a == "--log")
            logFile = v;
        else if (a == "--http-login")
            httpLogin = v == "on";
        else if (a == "--http-port" || a == "--ftp-port") {
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            if (*end || port < 0 || port > 65535)
                return usage(("bad port " + v).c_str());
            (a == "--http-port" ? httpPort : ftpPort) = port;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (web.empty() || docs.empty())
        return usage("--web and --docs are required");

    // The servers confine requests to these folders by comparing absolute paths.
    std::error_code ec;
    web = std::filesystem::weakly_canonical(web, ec).string();
    docs = std::filesystem::weakly_canonical(docs, ec).string();
    resources = std::filesystem::weakly_canonical(resources, ec).string();
    std::unique_ptr<platform::StderrLog> log;
    if (!logFile.empty()) {
        log = std::make_unique<platform::StderrLog>(logFile, false);
        platform::Log::setShared(log.get());
    }
    auto& loop = platform::RunLoop::main();
    // The FTP server reads its command table from the bundle.
    platform::HostApplication app("com.example.kestrel.serve", resources,
                                  std::filesystem::path(docs).parent_path().string());
    platform::Application::setShared(&app);

    kestrel::HTTPServer http;
    http.setPort(static_cast<std::uint16_t>(httpPort));
    http.setFallbackPort(0);
    http.setDocumentRoot(web);
    http.setDocumentsFolder(docs);
    if (httpLogin)
        http.setLogin(kestrel::FtpLogin{user, password});
    // The drive under /dav/ asks for the FTP account, as in the application.
    http.setDavLogin(kestrel::FtpLogin{user, password});
    if (!http.start()) {
        std::fprintf(stderr, "transfer_serve: the HTTP server did not start\n");
        return 1;
    }
    kestrel::FtpServer ftp(
        static_cast<std::uint16_t>(ftpPort), docs, [] {}, kestrel::FtpLogin{user, password}, 0);
    if (!ftp.isListening()) {
        std::fprintf(stderr, "transfer_serve: the FTP server did not start\n");
        return 1;
    }
    std::printf("http %u\nftp %u\ndav %u\n", static_cast<unsigned>(http.listeningPort()),
                static_cast<unsigned>(ftp.portNumber), static_cast<unsigned>(http.davPort()));
    std::fflush(stdout);

    // A signal or the end of stdin stops the loop; the watcher only posts to it.
    if (::pipe(signalPipe) != 0)
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    // A parent that holds our stdin pipe and dies takes us with it.
    struct stat in {};
    if (::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode)) {
        std::thread stdinWatcher([&loop] {
            char buf[256];
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            loop.post([&loop] { loop.stop(); });
        });
        stdinWatcher.detach();
    }
    std::thread signalWatcher([&loop] {
        char c;
        while (::read(signalPipe[0], &c, 1) < 0) {
        }
        loop.post([&loop] { loop.stop(); });
    });
    signalWatcher.detach();
    loop.run();

    ftp.stopFtpServer();
    http.stop();
    platform::Application::setShared(nullptr);
    platform::Log::setShared(nullptr);
    return 0;
}
