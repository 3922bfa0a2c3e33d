// "gfv/check.php": the media address of a page, as plain text lines.
//
//   Status: found | none | error
//   Page: <the page address after redirects>
//   Content-Location: <the media address>      (the line is empty when there is none)
//   Content-Type: <the media's type, guessed from its name, or empty>
//   Content-Length: <bytes, when asked with "size" and the media answered a HEAD; or empty>
//   Found-In: <video, source, meta, embed, link, script, address or response>
//   Message: <why nothing was found, or empty>
#pragma once

#include <string>

#include "companion/Fetcher.h"

namespace companion {

struct MediaCheck {
    bool found = false;
    std::string page;
    std::string media;
    std::string foundIn;
    std::string mediaType;
    long long mediaLength = -1;
    FetchError error = FetchError::None;
    std::string message;
};

// Fetches the page within the limits and finds its best media address. With `wantSize` the
// media address (http or https) is asked for its length with a HEAD request.
MediaCheck checkPage(const std::string& pageAddress, bool wantSize, const FetchLimits& limits);

// The plain-text answer above.
std::string formatAnswer(const MediaCheck& check);

// A media type from an address's file extension ("video/mp4" for ".mp4"); empty if unknown.
std::string mediaTypeForAddress(const std::string& address);

} // namespace companion
