// Questions about a media file, each answered by opening it with FFmpeg, looking, and
// closing it again. Every call keeps its state to itself, so probes may run at once. A probe
// of a network address gives up after the inputs' open timeout, whatever the server does.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/Editions.h"

namespace kestrel {

class FFLinkChecker {
public:
    FFLinkChecker() = delete;

    using Tags = std::map<std::string, std::string>;

    // Whether the audio questions look at the file at all: editions whose player decodes
    // every codec accept every file without opening it.
    enum class AudioGate { Check, AcceptAll };
    // How the edition treats audio codecs: the ZNPLAY player decodes every one.
    static AudioGate audioGate(const Edition& edition) {
        return edition.isZNPLAY() ? AudioGate::AcceptAll : AudioGate::Check;
    }

    // True when FFmpeg can open the container.
    static bool check(const std::string& path);
    // The container's metadata tags; nullopt when the file cannot be opened.
    static std::optional<Tags> getid3(const std::string& path);
    // The container's tags as its header holds them, read without decoding and without a
    // log line (the music scan reads thousands); nullopt when the file cannot be opened.
    static std::optional<Tags> tagsOf(const std::string& path);
    // The cover picture a file carries (its bytes and the usual file name extension of its
    // kind, "jpg" or "png"); nullopt when it has none.
    struct Picture {
        std::string bytes, extension;
    };
    static std::optional<Picture> coverArt(const std::string& path);
    // True when a video stream is H.264.
    static bool canIosPlay(const std::string& path);
    // False when a stream uses AC-3, E-AC-3 or Dolby TrueHD (always true with AcceptAll).
    static bool canPlayCodec(const std::string& path, AudioGate gate);
    // False when a stream uses DTS (always true with AcceptAll).
    static bool canPlayCodecDTS(const std::string& path, AudioGate gate);
    // True when FFmpeg opens the container and finds a picture (not cover art) or a sound
    // stream it has a decoder for: a file that fails here cannot play in any player.
    static bool hasDecodableStream(const std::string& path);
    // True when the detected container is FLV, whatever the file is called.
    static bool isFlv(const std::string& path);
};

} // namespace kestrel
