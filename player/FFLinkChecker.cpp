/*
 * Answers questions about a media file or address by opening it with FFmpeg and looking at its
 * container, streams and tags. The probes share no state: each one that needs the input makes its
 * own guard, opens the input, and releases both on return. Some questions are settled by what
 * opening alone reveals, while others first read stream information, which costs more because
 * packets have to be read. What a failed open means differs by question, so callers should not
 * take one method's answer for another's.
 */
#include "player/FFLinkChecker.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/media/Input.h"
#include "platform/media/NetworkProxy.h"

namespace kestrel {

using platform::klog;

namespace {

// A probe's bound on the network: the whole probe (opening and reading the stream
// information) ends at one deadline. It outlives the context it is installed in.
struct ProbeGuard {
    platform::media::InputInterrupt interrupt;
    // A local path sets no deadline; the clock starts here, before the open, so opening and any
    // later reading share the same time.
    explicit ProbeGuard(const std::string& path) {
        if (platform::media::isNetworkAddress(path))
            interrupt.expireIn(platform::media::kNetworkOpenTimeout);
    }
};

// Opens the container with no forced format (a network address with the read timeout);
// null when FFmpeg cannot.
FormatContextPtr open(const std::string& path, const ProbeGuard& guard) {
    int error = 0;
    return platform::media::openFormat(path, guard.interrupt, error);
}

bool readStreamInfo(AVFormatContext* ctx) {
    return avformat_find_stream_info(ctx, nullptr) >= 0;
}

// The audio gate: the first stream whose codec is one of `refused` closes the question.
bool acceptsAudio(const std::string& path, FFLinkChecker::AudioGate gate,
                  std::initializer_list<AVCodecID> refused) {
    // Returns before touching the input, so this setting costs no open.
    if (gate == FFLinkChecker::AudioGate::AcceptAll)
        return true;
    klog("checking audio codecs");
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input) {
        klog("FAILED FILE");
        klog("failed file");
        // An input that cannot be opened is accepted: the gate refuses only when it has found a
        // refused codec. Use check to learn whether the input opens.
        return true;
    }
    klog("OPENED FILE!");
    klog("opened file");
    // The result is ignored on purpose of the loop below, which can still judge whatever streams
    // are known when reading their information fails.
    readStreamInfo(input.get());
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVCodecID id = input->streams[i]->codecpar->codec_id;
        klog("CODEC::: %s", avcodec_get_name(id));
        klog("Found audio");
        if (std::find(refused.begin(), refused.end(), id) != refused.end()) {
            klog("Found ac3");
            return false;
        }
    }
    return true;
}

} // namespace

bool FFLinkChecker::check(const std::string& path) {
    // The guard is declared before the input in each probe, because locals are destroyed in
    // reverse order and the input must close while its interrupt still exists.
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input) {
        klog("FAILED FILE");
        return false;
    }
    klog("OPENED FILE!");
    return true;
}

bool FFLinkChecker::hasDecodableStream(const std::string& path) {
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    // Here a failure to read stream information does decide the answer, unlike in acceptsAudio.
    if (!input || !readStreamInfo(input.get())) {
        klog("not media: %@", path);
        return false;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        // FFmpeg presents cover art as a video stream. Leaving it out means a song with a cover
        // counts through its audio, while a file with nothing but a cover does not count.
        const bool picture =
            type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
        if ((picture || type == AVMEDIA_TYPE_AUDIO) && avcodec_find_decoder(st->codecpar->codec_id))
            return true;
    }
    klog("no stream to decode: %@", path);
    return false;
}

std::optional<FFLinkChecker::Tags> FFLinkChecker::getid3(const std::string& path) {
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input) {
        klog("FAILED FILE");
        return std::nullopt;
    }
    klog("OPENED FILE!");
    readStreamInfo(input.get());
    Tags tags;
    const AVDictionaryEntry* tag = nullptr;
    // An empty key with IGNORE_SUFFIX matches every entry, and passing the previous entry back
    // moves on to the next. An input without tags gives an empty result, not nullopt.
    while ((tag = av_dict_get(input->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        klog("Key: %s Value: %s", tag->key, tag->value);
        tags.emplace(tag->key, tag->value);
    }
    return tags;
}

// Does the same walk as getid3 but skips reading stream information and does not log the entries,
// so it returns the tags that opening alone provides.
std::optional<FFLinkChecker::Tags> FFLinkChecker::tagsOf(const std::string& path) {
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input)
        return std::nullopt;
    Tags tags;
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(input->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)))
        tags.emplace(tag->key, tag->value);
    return tags;
}

std::optional<FFLinkChecker::Picture> FFLinkChecker::coverArt(const std::string& path) {
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input)
        return std::nullopt;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0)
            continue;
        const AVCodecID id = st->codecpar->codec_id;
        const char* extension = id == AV_CODEC_ID_PNG     ? "png"
                                : id == AV_CODEC_ID_MJPEG ? "jpg"
                                : id == AV_CODEC_ID_BMP   ? "bmp"
                                                          : nullptr;
        // A cover in another format is passed over, not treated as the answer, so a later PNG,
        // JPEG or BMP cover can still be returned.
        if (!extension)
            continue;
        // The size is given explicitly because image data contains zero bytes, which would
        // otherwise end the string early.
        return Picture{std::string(reinterpret_cast<const char*>(st->attached_pic.data),
                                   static_cast<size_t>(st->attached_pic.size)),
                       extension};
    }
    return std::nullopt;
}

bool FFLinkChecker::canIosPlay(const std::string& path) {
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input) {
        klog("FAILED FILE %s", path);
        return false;
    }
    klog("OPENED FILE!");
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* par = input->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        klog("Found video");
        // One H.264 video stream is enough; the container, the sound and the picture's profile
        // play no part in the answer.
        if (par->codec_id == AV_CODEC_ID_H264) {
            klog("Found h264");
            return true;
        }
    }
    return false;
}

bool FFLinkChecker::canPlayCodec(const std::string& path, AudioGate gate) {
    return acceptsAudio(path, gate, {AV_CODEC_ID_TRUEHD, AV_CODEC_ID_EAC3, AV_CODEC_ID_AC3});
}

// DTS has its own question, so a file with DTS sound passes canPlayCodec and is refused only here.
bool FFLinkChecker::canPlayCodecDTS(const std::string& path, AudioGate gate) {
    return acceptsAudio(path, gate, {AV_CODEC_ID_DTS});
}

bool FFLinkChecker::isFlv(const std::string& path) {
    klog("checking flv %@", path);
    ProbeGuard guard(path);
    FormatContextPtr input = open(path, guard);
    if (!input) {
        klog("FAILED FILE");
        klog("failed file");
        return false;
    }
    klog("OPENED FILE!");
    klog("opened file");
    readStreamInfo(input.get());
    // A missing format name becomes an empty string, which fails the prefix test below and so
    // answers false.
    const std::string name = input->iformat && input->iformat->name ? input->iformat->name : "";
    klog("FORMAT: %s", name);
    return platform::text::lower(name).starts_with("flv");
}

} // namespace kestrel
