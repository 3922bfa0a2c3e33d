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
#include "platform/media/FFmpegPtr.h"
#include "platform/media/NetworkProxy.h"

namespace kestrel {

using platform::klog;

namespace {

// Opens the container with no forced format and no options; null when FFmpeg cannot.
FormatContextPtr open(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (platform::media::openThroughProxy(&ctx, path) < 0)
        return nullptr;
    return FormatContextPtr(ctx);
}

bool readStreamInfo(AVFormatContext* ctx) {
    return avformat_find_stream_info(ctx, nullptr) >= 0;
}

// The audio gate: the first stream whose codec is one of `refused` closes the question.
bool acceptsAudio(const std::string& path, FFLinkChecker::AudioGate gate,
                  std::initializer_list<AVCodecID> refused) {
    if (gate == FFLinkChecker::AudioGate::AcceptAll)
        return true;
    klog("checking audio codecs");
    FormatContextPtr input = open(path);
    if (!input) {
        klog("FAILED FILE");
        klog("failed file");
        return true;
    }
    klog("OPENED FILE!");
    klog("opened file");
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
    FormatContextPtr input = open(path);
    if (!input) {
        klog("FAILED FILE");
        return false;
    }
    klog("OPENED FILE!");
    return true;
}

bool FFLinkChecker::hasDecodableStream(const std::string& path) {
    FormatContextPtr input = open(path);
    if (!input || !readStreamInfo(input.get())) {
        klog("not media: %@", path);
        return false;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        const bool picture =
            type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
        if ((picture || type == AVMEDIA_TYPE_AUDIO) && avcodec_find_decoder(st->codecpar->codec_id))
            return true;
    }
    klog("no stream to decode: %@", path);
    return false;
}

std::optional<FFLinkChecker::Tags> FFLinkChecker::getid3(const std::string& path) {
    FormatContextPtr input = open(path);
    if (!input) {
        klog("FAILED FILE");
        return std::nullopt;
    }
    klog("OPENED FILE!");
    readStreamInfo(input.get());
    Tags tags;
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(input->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        klog("Key: %s Value: %s", tag->key, tag->value);
        tags.emplace(tag->key, tag->value);
    }
    return tags;
}

bool FFLinkChecker::canIosPlay(const std::string& path) {
    FormatContextPtr input = open(path);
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

bool FFLinkChecker::canPlayCodecDTS(const std::string& path, AudioGate gate) {
    return acceptsAudio(path, gate, {AV_CODEC_ID_DTS});
}

bool FFLinkChecker::isFlv(const std::string& path) {
    klog("checking flv %@", path);
    FormatContextPtr input = open(path);
    if (!input) {
        klog("FAILED FILE");
        klog("failed file");
        return false;
    }
    klog("OPENED FILE!");
    klog("opened file");
    readStreamInfo(input.get());
    std::string name = input->iformat && input->iformat->name ? input->iformat->name : "";
    klog("FORMAT: %s", name);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.starts_with("flv");
}

} // namespace kestrel
