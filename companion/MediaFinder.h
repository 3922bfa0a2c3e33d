// Finds the media on an HTML page: what a viewer would play, in order of how sure we are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace companion {

struct MediaCandidate {
    std::string address; // absolute
    std::string source;  // where it was found: "video", "source", "meta", "embed", "link", "script"
};

// Every media address of the page, best first: <video>/<audio> src, their <source>
// children, og:video and similar meta tags, <embed>/<object> media, links to media files,
// then absolute media addresses written in the page's scripts. Relative addresses are
// resolved against `pageAddress` (or the page's <base href>); duplicates are dropped.
std::vector<MediaCandidate> findMedia(std::string_view html, const std::string& pageAddress);

// True when the address's path ends in the extension of a media file or stream playlist.
bool hasMediaExtension(std::string_view address);

} // namespace companion
