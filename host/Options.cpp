/*
 * Turns the command line into `Options` in one pass from left to right. The first bad word ends it
 * with no result and the reason in `error`. Words that are not options go through
 * `handedOverFromWord`, which makes a local file an absolute path and keeps an address as written,
 * so that both can be passed to another process. The help text is written by hand and has to be
 * changed together with the options that `parseOptions` takes.
 */
#include "host/Options.h"

#include "host/Shell.h"

#include <cctype>
#include <charconv>
#include <filesystem>

namespace host {

namespace {

// The whole text must be the number: "80x", "+80" and an empty text are refused, and a value too
// large for int comes back as an error from from_chars. `port` is written only on success.
bool parsePort(const std::string& text, int& port) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

// "scheme:" at the start: a letter, then letters, digits, "+", "-" or ".".
bool hasScheme(const std::string& word) {
    size_t colon = word.find(':');
    // A scheme needs at least two characters, so "C:clip" counts as a path.
    if (colon == std::string::npos || colon < 2 ||
        !std::isalpha(static_cast<unsigned char>(word[0])))
        return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// "%41" → "A"; a broken escape stays as written.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both digits were checked, so stoi cannot throw. Each escape is decoded once: "%2541"
            // gives "%41", because the loop goes on behind the two digits.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::optional<HandedOver> handedOverFromWord(const std::string& word, std::string& error) {
    namespace fs = std::filesystem;
    std::string path = word;
    if (word.starts_with("file://")) {
        // file:///path or file://localhost/path; another host's file is no file of ours.
        std::string rest = word.substr(7);
        // Drops the nine letters of "localhost" and keeps the slash: "localhost/a.mp4" becomes
        // "/a.mp4".
        if (rest.starts_with("localhost/"))
            rest = rest.substr(9);
        if (!rest.starts_with("/")) {
            error = "not a local file: " + word;
            return std::nullopt;
        }
        path = percentDecoded(rest);
    } else if (hasScheme(word)) {
        return HandedOver{HandedOver::Kind::Address, word};
    }
    std::error_code ec;
    // With the error code, a path that cannot be read counts as no file instead of throwing.
    // Folders are refused as well.
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        error = "no such file: " + word;
        return std::nullopt;
    }
    // Absolute, so that it does not depend on the working directory of whoever opens it. ".." is
    // resolved in the text alone: "/a/../b.mp4" becomes "/b.mp4".
    return HandedOver{HandedOver::Kind::File, fs::absolute(path, ec).lexically_normal().string()};
}

// A repeated option overwrites the earlier value, while files and addresses add up in their order.
// `--help` and `--version` only set a flag, so a bad word after them still fails the parse. A
// missing `--app-id` is not reported here.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word whatever it looks like, which is what lets "--log -" through, and
        // moves `i` past it. `a` still refers to the option itself, so later messages name the
        // right word.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            // Options end here; what follows are files and addresses, whatever they look like.
            for (++i; i < args.size(); ++i) {
                auto given = handedOverFromWord(args[i], error);
                if (!given)
                    return std::nullopt;
                o.handedOver.push_back(*given);
            }
            // The inner loop has used up the remaining words, so the outer one ends too.
            break;
        }
        if (!a.starts_with("-")) {
            auto given = handedOverFromWord(a, error);
            if (!given)
                return std::nullopt;
            o.handedOver.push_back(*given);
            continue;
        }
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--app-id") {
            if (!value(o.appId))
                return std::nullopt;
        } else if (a == "--home") {
            if (!value(o.home))
                return std::nullopt;
        } else if (a == "--resources") {
            if (!value(o.resources))
                return std::nullopt;
        } else if (a == "--log") {
            if (!value(o.logFile))
                return std::nullopt;
        } else if (a == "--device") {
            if (!value(v))
                return std::nullopt;
            if (v == "phone")
                o.device = platform::DeviceKind::Phone;
            else if (v == "tablet")
                o.device = platform::DeviceKind::Tablet;
            else if (v == "unknown")
                o.device = platform::DeviceKind::Unknown;
            else {
                error = "--device takes phone, tablet or unknown";
                return std::nullopt;
            }
        } else if (a == "--display") {
            if (!value(v))
                return std::nullopt;
            // "png:" needs a folder behind it: four characters alone are refused, "png:out"
            // passes.
            if (v != "none" && v != "window" && !(v.rfind("png:", 0) == 0 && v.size() > 4)) {
                error = "--display takes none, window or png:DIR";
                return std::nullopt;
            }
            o.display = v;
        } else if (a == "--audio") {
            if (!value(v))
                return std::nullopt;
            if (v != "auto" && v != "null" && v != "pulse") {
                error = "--audio takes auto, null or pulse";
                return std::nullopt;
            }
            o.audio = v;
        } else if (a == "--ui") {
            if (!value(v))
                return std::nullopt;
            if (v != "window" && v != "shell") {
                error = "--ui takes window or shell";
                return std::nullopt;
            }
            o.ui = v;
        } else if (a == "--http-port" || a == "--ftp-port") {
            if (!value(v))
                return std::nullopt;
            // One branch serves both ports, and the option's name picks the field that parsePort
            // fills.
            if (!parsePort(v, a == "--http-port" ? o.httpPort : o.ftpPort)) {
                error = a + " takes a port number from 1 to 65535";
                return std::nullopt;
            }
        } else {
            error = (a.starts_with("-") ? "unknown option " : "unexpected argument ") + a;
            return std::nullopt;
        }
    }
    return o;
}

// KESTREL_VERSION, when the build defines it, has to be a string, as it is appended to one.
std::string versionText() {
#ifdef KESTREL_VERSION
    return std::string("kestrel ") + KESTREL_VERSION;
#else
    return "kestrel";
#endif
}

std::string usage() {
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the text must not contain that pair. The shell's command list is added behind it at run
    // time.
    return R"(usage: kestrel --app-id ID [options] [FILE|ADDRESS…]
                                              run Kestrel with a command shell on stdin,
                                              handing it the files and addresses named
       kestrel <command> [arguments]          run one job and exit

options:
  --app-id ID            application identifier (identifier prefix + "." + edition key);
                         it chooses the edition
  --home DIR             home folder with Documents/ (the library) and Library/; by default
                         $XDG_DATA_HOME/kestrel/ID, with settings and keychain in
                         $XDG_CONFIG_HOME/kestrel/ID and caches in $XDG_CACHE_HOME/kestrel/ID
  --device KIND          phone (default), tablet or unknown
  --display MODE         none (default), window (an SDL2 window), png:DIR (frames as PNG files)
  --ui MODE              window (a desktop window over the application; the default with a
                         display and a terminal) or shell (the command shell alone)
  --audio MODE           auto (default: PulseAudio when a server answers), null or pulse
  --http-port N          port of the Wi-Fi transfer web server
  --ftp-port N           port of the Wi-Fi transfer FTP server
  --resources DIR        application bundle to use instead of the installed one
  --log FILE             append the log to FILE instead of kestrel.log in the cache folder
                         (HOME/Library/Caches with --home); "--log -" writes it to the terminal
  --verbose, -v          the log on the terminal too
  --version              print the version and exit
  --help                 this text
  --                     end of options: the words after it are files or addresses

shell commands (one per line on stdin; end of input acts as quit):
)" + shellCommandsText();
}

} // namespace host
