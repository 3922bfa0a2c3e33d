// kestrel-companion: the web service Kestrel asks about pages, themes, metadata, the Kindle
// converter and radio stations.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/prctl.h>

#include "companion/Config.h"
#include "companion/Server.h"

namespace {

const char* kUsage =
    "usage: kestrel-companion [options]\n"
    "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDRESS     address to listen on (default 127.0.0.1; 0.0.0.0 for a network)\n"
    "  --data DIR         data folder: themes/ (background videos), metadata cache\n"
    "                     (default $XDG_DATA_HOME/kestrel-companion)\n"
    "  --config FILE      settings (JSON); see the README for the keys\n"
    "  --allow-loopback   let the page fetcher reach loopback addresses\n"
    "  --tls-cert FILE    certificate chain (PEM): the port answers https as well\n"
    "  --tls-key FILE     its private key (PEM; default: in the certificate file)\n"
    "  --port-file FILE   write the port listened on into FILE once listening\n"
    "  --stop-with-parent stop when the process that started this one ends\n";

// Variables that are set but empty count as unset. With only HOME=/home/u the result is
// /home/u/.local/share/kestrel-companion; with neither, the folder is relative to the working
// directory.
std::string defaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/kestrel-companion";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/kestrel-companion";
    return "kestrel-companion-data";
}

bool parsePort(const char* text, unsigned& port) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // The whole text must be consumed, so "80x" is refused, as is 65536. On failure, port keeps
    // its earlier value.
    if (!end || *end || v > 65535)
        return false;
    port = static_cast<unsigned>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    unsigned port = 8080;
    std::string bind = "127.0.0.1", dataDir = defaultDataDir(), configFile, portFile;
    // Kept apart from the configuration while parsing, so that they can be applied after the
    // settings file whatever the order of the options.
    std::string tlsCertificate, tlsKey;
    bool allowLoopback = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value, so the loop does not read it as an option. Whatever follows
        // is taken as the value, even if it starts with dashes; at the end of the list the program
        // exits with 2.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "kestrel-companion: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            if (!parsePort(next(), port)) {
                std::cerr << "kestrel-companion: --port takes a number from 0 to 65535\n";
                return 2;
            }
        } else if (a == "--bind") {
            bind = next();
        } else if (a == "--data") {
            dataDir = next();
        } else if (a == "--config") {
            configFile = next();
        } else if (a == "--tls-cert") {
            tlsCertificate = next();
        } else if (a == "--tls-key") {
            tlsKey = next();
        } else if (a == "--allow-loopback") {
            allowLoopback = true;
        } else if (a == "--port-file") {
            portFile = next();
        } else if (a == "--stop-with-parent") {
            // The kernel then sends SIGTERM when the parent ends, which leads to the same orderly
            // stop as a SIGTERM from outside once sigwait is reached.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "kestrel-companion: unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }

    companion::Config config;
    // Settings are layered: built-in values first, then the settings file, then command-line
    // options.
    config.stations = companion::defaultStations();
#ifdef KESTREL_COMPANION_PAGE_SCRIPT
    config.pageScript = KESTREL_COMPANION_PAGE_SCRIPT;
#endif
    if (!configFile.empty()) {
        std::string error;
        if (!companion::loadConfig(configFile, config, error)) {
            std::cerr << "kestrel-companion: " << error << "\n";
            return 2;
        }
    }
    // The option can only switch this on; without it, the configured value stands.
    if (allowLoopback)
        config.allowLoopback = true;
    // Empty means the option was not given, so a certificate or key from the settings file is
    // kept.
    if (!tlsCertificate.empty())
        config.tlsCertificate = tlsCertificate;
    if (!tlsKey.empty())
        config.tlsKey = tlsKey;
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);

    // SIGINT and SIGTERM end the service; they are waited for here, not handled.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must happen before the server starts its threads, because new threads inherit this mask. A
    // thread with these signals unblocked could receive one, and the default action would end the
    // process without reaching server.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    companion::Server server(config, dataDir);
    if (!server.start(bind, static_cast<std::uint16_t>(port))) {
        std::cerr << "kestrel-companion: cannot listen on " << bind << ":" << port << "\n";
        return 1;
    }
    if (!portFile.empty()) {
        // Written under a temporary name and then renamed, so a process waiting for the file never
        // sees it without its number. The stream is a temporary object, closed at the end of its
        // statement and thus before the rename.
        std::string temp = portFile + ".part";
        // Taken from the server, not from the option: with --port 0 only the server knows the real
        // number.
        std::ofstream(temp) << server.port() << "\n";
        std::filesystem::rename(temp, portFile, ec);
    }
    int signal = 0;
    // The main thread sleeps here while the server's own threads answer requests.
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
