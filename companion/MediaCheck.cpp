/*
 * Works out the media address of a page and writes the answer as labelled text lines. checkPage
 * tries the cheapest evidence first: the address's own extension, then the type of the response,
 * then the markup through findMedia. What it finds gets a type, from the response or the extension
 * table, and on request a length from a second fetch. If found is false, error tells a failed
 * check from a page that gave no media.
 */
#include "companion/MediaCheck.h"

#include <map>

#include "companion/MediaFinder.h"
#include "platform/Text.h"

namespace companion {

namespace {

// One header-style line; a value never breaks the line structure.
std::string line(std::string_view label, std::string value) {
    for (char& c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    return std::string(label) + value + "\n";
}

} // namespace

std::string mediaTypeForAddress(const std::string& address) {
    // Built once, on the first call. The keys match kMediaExtensions in MediaFinder.cpp; an
    // extension added only there would be found as media but get no type here.
    static const std::map<std::string, std::string> types = {
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"},
        {"flv", "video/x-flv"},
        {"wmv", "video/x-ms-wmv"},
        {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"ts", "video/mp2t"},
        {"3gp", "video/3gpp"},
        {"ogv", "video/ogg"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/opus"},
        {"flac", "audio/flac"},
        {"wav", "audio/wav"},
        {"m3u8", "application/vnd.apple.mpegurl"},
        {"mpd", "application/dash+xml"},
    };
    std::string path = address.substr(0, address.find_first_of("?#"));
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    auto it = types.find(platform::text::lower(path.substr(dot + 1)));
    return it == types.end() ? std::string() : it->second;
}

MediaCheck checkPage(const std::string& pageAddress, bool wantSize, const FetchLimits& limits) {
    MediaCheck check;
    check.page = pageAddress;
    if (!isWebAddress(pageAddress)) {
        check.error = FetchError::BadAddress;
        check.message = "only http and https pages can be checked";
        return check;
    }
    if (hasMediaExtension(pageAddress)) {
        // The address names a media file itself: nothing to fetch.
        check.found = true;
        check.media = pageAddress;
        check.foundIn = "address";
    } else {
        FetchOptions options;
        options.stopAtMedia = true;
        FetchResult page = fetch(pageAddress, limits, options);
        // A failed fetch may leave finalUrl empty. The address set here is also the base for
        // relative addresses in findMedia.
        check.page = page.finalUrl.empty() ? pageAddress : page.finalUrl;
        if (page.error != FetchError::None) {
            check.error = page.error;
            check.message = page.message;
            return check;
        }
        if (page.isMedia) {
            check.found = true;
            check.media = page.finalUrl;
            check.foundIn = "response";
            check.mediaType = page.contentType;
            check.mediaLength = page.contentLength;
        } else if (page.status >= 400) {
            // error stays None, so formatAnswer reports "none", and the HTTP status appears only
            // in the message.
            check.message = "the page answered HTTP " + std::to_string(page.status);
            return check;
        } else {
            auto found = findMedia(page.body, check.page);
            if (found.empty()) {
                check.message = "no media on the page";
                return check;
            }
            check.found = true;
            // The candidates come sorted by rank, so the first is the best.
            check.media = found.front().address;
            check.foundIn = found.front().source;
        }
    }
    // The server's own type takes precedence over the guess. A video tag may name an address
    // without a known extension, and then the type stays empty.
    if (check.mediaType.empty())
        check.mediaType = mediaTypeForAddress(check.media);
    if (wantSize && check.mediaLength < 0 && isWebAddress(check.media)) {
        FetchLimits headLimits = limits;
        // The second request gets at most five seconds: a limit of 15000 ms becomes 5000, one of
        // 3000 stays.
        headLimits.timeoutMs = std::min(limits.timeoutMs, 5000L);
        FetchOptions head;
        head.headOnly = true;
        FetchResult r = fetch(check.media, headLimits, head);
        // A failed HEAD does not undo the find; the length stays -1 and is written as an empty
        // value.
        if (r.error == FetchError::None && r.status < 400)
            check.mediaLength = r.contentLength;
    }
    return check;
}

std::string formatAnswer(const MediaCheck& check) {
    std::string out;
    out += line("Status: ", check.found                       ? "found"
                            : check.error == FetchError::None ? "none"
                                                              : "error");
    out += line("Page: ", check.page);
    // Without media the line is empty but still present, so the later lines keep their places and
    // Content-Type is always the fourth.
    out += check.found ? line("Content-Location: ", check.media) : std::string("\n");
    out += line("Content-Type: ", check.mediaType);
    // Zero is a known length and is written; only a negative one means unknown.
    out += line("Content-Length: ",
                check.mediaLength >= 0 ? std::to_string(check.mediaLength) : std::string());
    out += line("Found-In: ", check.foundIn);
    out += line("Message: ", check.message);
    return out;
}

} // namespace companion
