/*
 * Builds the companion service's addresses from the hosts and base addresses in Config, which is
 * read anew on each call, and tells whether a given address belongs to that service.
 */
#include "app/Companion.h"

#include "app/Config.h"
#include "platform/Text.h"

namespace kestrel::companion {

// Each "%@" takes the next argument in order. A placeholder left without one becomes nothing and
// surplus arguments are ignored: "a/%@/b/%@" with only "x" gives "a/x/b/".
std::string fill(std::string_view path, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == '@') {
            if (arg != args.end())
                out += *arg++;
            ++i;
        } else {
            out += path[i];
        }
    }
    return out;
}

std::string baseURL(std::string_view path) {
    return Config::shared().companionBaseAddress + std::string(path);
}

std::string streamingURL(std::string_view path) {
    return Config::shared().companionStreamingAddress + std::string(path);
}

std::string kindleURL(std::string_view path) {
    return "https://" + Config::shared().companionSecureHost + "/" + std::string(path);
}

std::string backgroundsURL() {
    return "http://" + Config::shared().companionSecureHost + "/" + std::string(kBackgrounds);
}

OwnAddresses ownAddresses() {
    const std::string& base = Config::shared().companionBaseAddress;
    if (base.empty())
        return {};
    auto schemeEnd = base.find("://");
    size_t hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    std::string other = base;
    if (base.compare(hostStart, 4, "www.") == 0)
        other.erase(hostStart, 4);
    else
        other.insert(hostStart, "www.");
    return {base, other};
}

bool isOwnAddress(std::string_view url) {
    auto own = ownAddresses();
    // Without this check an empty base would match every address, since any string starts with the
    // empty one.
    if (own.configured.empty())
        return false;
    return url.starts_with(own.configured) || url.starts_with(own.other);
}

std::string percentEscape(std::string_view text) {
    return platform::text::percentEncode(text);
}

} // namespace kestrel::companion
