/*
 * Builds the companion service's addresses from the configured settings and interprets the
 * service's plain-text answers. The settings are read from Config::shared() on each call and
 * nothing is cached here, so a replaced configuration takes effect at the next call.
 */
#include "core/Companion.h"

#include "core/Config.h"
#include "platform/Text.h"

#include <vector>

namespace kestrel::companion {

// A single pass copies the path and swaps in arguments: "f=%@&t=%@" with "a" and "b" gives
// "f=a&t=b". Placeholders beyond the last argument vanish and surplus arguments are ignored.
// Inserted text is not scanned again, so a "%@" inside an argument stays as it is.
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

// Nothing is put between the two parts, so the setting has to end with the slash the paths lack;
// kindleURL adds the scheme and slash itself.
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
    // Needed because every string starts with an empty one, so an unset base would claim all
    // addresses.
    if (own.configured.empty())
        return false;
    return url.starts_with(own.configured) || url.starts_with(own.other);
}

std::optional<std::string> mediaAddressInCheckAnswer(std::string_view answer) {
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t end = answer.find('\n', start);
        lines.push_back(answer.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // Text after the last newline counts as a line even when empty: "a\nb\nc\n" has four lines and
    // passes, "a\nb\nc" has three and does not.
    if (lines.size() <= 3)
        return std::nullopt;
    std::string_view third = lines[2];
    if (!third.empty() && third.back() == '\r')
        third.remove_suffix(1);
    constexpr std::string_view label = "Content-Location: ";
    if (third.starts_with(label))
        third.remove_prefix(label.size());
    return std::string(third);
}

bool kindleAnswerFailed(std::string_view answer) {
    return answer.starts_with("ERROR");
}

std::string percentEscape(std::string_view text) {
    return platform::text::percentEncode(text);
}

} // namespace kestrel::companion
