// The page fetcher: one GET (or HEAD) with libcurl, safe to point at any address a user
// types. Only http and https; every connection, redirects included, goes only to addresses
// the policy permits (checked on the socket address curl is about to connect to, so a name
// that resolves differently the second time gains nothing); redirects are followed here,
// one hop at a time, each re-checked; the body and the whole time are capped.
#pragma once

#include <cstddef>
#include <string>

#include "companion/AddressPolicy.h"

namespace companion {

struct FetchLimits {
    AddressPolicy policy;
    std::size_t maxBytes = 8 * 1024 * 1024;
    long timeoutMs = 15000; // for the whole fetch, every redirect included
    long connectTimeoutMs = 5000;
    int maxRedirects = 5;
};

enum class FetchError {
    None,
    BadAddress, // not an http or https address
    Refused,    // an address the policy does not permit (loopback, private, …)
    TooLarge,
    TimedOut,
    TooManyRedirects,
    Network, // name not found, connection refused, TLS failure, …
};

struct FetchResult {
    FetchError error = FetchError::None;
    std::string message;     // for the log and the answer; empty on success
    long status = 0;         // HTTP status of the last hop
    std::string finalUrl;    // after redirects
    std::string contentType; // of the last hop, lower case, without parameters
    long long contentLength = -1;
    std::string body;
    // The answer was audio or video (or a playlist) and its body was not read.
    bool isMedia = false;
};

struct FetchOptions {
    bool headOnly = false;
    // Stop at the headers when the answer is audio, video or a stream playlist.
    bool stopAtMedia = false;
    // Extra request header lines ("Icy-MetaData: 1").
    std::string extraHeader;
};

FetchResult fetch(const std::string& url, const FetchLimits& limits,
                  const FetchOptions& options = {});

// True for an http or https address with a host, and no control characters or blanks.
bool isWebAddress(const std::string& url);
// `reference` (absolute or relative) resolved against `base`; empty when it cannot be.
std::string resolveAddress(const std::string& base, const std::string& reference);
// True for content types of audio, video and stream playlists.
bool isMediaType(const std::string& contentType);

} // namespace companion
