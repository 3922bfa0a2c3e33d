#include "player/Transcode2.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/media/FFmpegPtr.h"

namespace kestrel {

using platform::klog;

namespace {

// An output context and the file it writes; closes the file and frees the context.
struct OutputClose {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE))
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputClose>;

OutputPtr makeOutput(const char* format, const std::string& path) {
    const AVOutputFormat* fmt = av_guess_format(format, nullptr, nullptr);
    if (!fmt) {
        klog("Can't determine format for output stream");
        return nullptr;
    }
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, fmt, nullptr, path.substr(0, 1023).c_str()) < 0 ||
        !ctx) {
        klog("Can't determine format for output stream");
        return nullptr;
    }
    return OutputPtr(ctx);
}

// A new output stream copying the input stream's parameters; null when it cannot be added.
AVStream* addCopyStream(AVFormatContext* out, const AVStream* in) {
    AVStream* st = avformat_new_stream(out, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) {
        klog("Can't add stream");
        return nullptr;
    }
    AVCodecParameters* par = st->codecpar;
    // Keep the input's tag only where the output format agrees with it.
    uint32_t tag = in->codecpar->codec_tag;
    const AVCodecTag* const* table = out->oformat->codec_tag;
    if (table && tag && av_codec_get_id(table, tag) != par->codec_id &&
        av_codec_get_tag(table, par->codec_id) != 0)
        tag = 0;
    par->codec_tag = tag;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (par->width == 0 || par->height == 0) {
            par->width = 720;
            par->height = 576;
        }
        st->sample_aspect_ratio = in->sample_aspect_ratio;
        st->avg_frame_rate = in->avg_frame_rate;
        st->r_frame_rate = in->r_frame_rate;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3)
            par->block_align = 0;
    }
    st->time_base = in->time_base;
    st->duration = in->duration;
    st->start_time = in->start_time;
    av_dict_copy(&st->metadata, in->metadata, 0);
    return st;
}

// Opens the file and writes the header; false (logged) when the output is not usable.
bool openOutput(AVFormatContext* out) {
    if (out->nb_streams == 0)
        return false;
    out->max_delay = 700000;
    if (!(out->oformat->flags & AVFMT_NOFILE)) {
        int r = avio_open(&out->pb, out->url, AVIO_FLAG_WRITE);
        if (r < 0) {
            klog("Could not open '%@'", out->url);
            return false;
        }
    }
    av_dump_format(out, 0, out->url, 1);
    return true;
}

} // namespace

Transcode2::Transcode2(std::string documents, Reporter reporter)
    : documents_(std::move(documents)), reporter_(std::move(reporter)) {}

std::string Transcode2::outputBaseName(const std::string& input) {
    std::string path = input;
    bool address = input.starts_with("http");
    if (address) {
        // The address's path only: no query or fragment.
        size_t cut = path.find_first_of(
            "?#", path.find("://") == std::string::npos ? 0 : path.find("://") + 3);
        if (cut != std::string::npos)
            path.resize(cut);
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (address)
        name = platform::text::percentDecode(name);
    // A name that would climb out of the documents folder is kept inside it.
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty() || name == "." || name == "..")
        name = "video";
    return name;
}

std::string Transcode2::videoOutputPath(const std::string& input, const std::string& documents) {
    return documents + "/" + outputBaseName(input) + ".mp4";
}

std::string Transcode2::audioOutputPath(const std::string& input, const std::string& documents) {
    return documents + "/" + outputBaseName(input) + ".aud";
}

std::thread Transcode2::test2WithOutFile(const std::string& input, const std::string& output) {
    klog("in: %@", input);
    klog("out: %@", output);
    Transcode2 copy = *this;
    return std::thread([copy, input]() mutable { copy.transcode(input); });
}

bool Transcode2::transcode(const std::string& input) {
    auto& device = platform::Device::current();
    device.setIdleTimerDisabled(true);
    struct IdleTimerBack {
        platform::Device& device;
        ~IdleTimerBack() { device.setIdleTimerDisabled(false); }
    } idleTimerBack{device};

    inFile = input;
    outVideo = videoOutputPath(input, documents_);
    outAudio = audioOutputPath(input, documents_);
    if (input.starts_with("http"))
        avformat_network_init();

    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, input.c_str(), nullptr, nullptr) < 0) {
        klog("cant open file");
        return false;
    }
    FormatContextPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0)
        klog("Could not find stream information");
    av_dump_format(in.get(), 0, input.c_str(), 0);

    OutputPtr video = makeOutput("mp4", outVideo);
    OutputPtr audio = makeOutput(
        platform::text::endsWithIgnoringCase(input, "mts") ? "wav" : "matroska", outAudio);

    // Where each input stream's packets go: -1 dropped, else the output stream's index.
    // The sound is the one FFmpeg judges best.
    std::vector<int> videoMap(in->nb_streams, -1), audioMap(in->nb_streams, -1);
    failure.clear();
    int bestVideo = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
            in->streams[i]->discard = AVDISCARD_ALL;
    bestVideo = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (bestVideo >= 0 && (in->streams[bestVideo]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        bestVideo = -1;
    int bestAudio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, bestVideo, nullptr, 0);
    // Every picture stream goes into the MP4; cover art does not count as one.
    for (unsigned i = 0; video && i < in->nb_streams; ++i) {
        const AVStream* s = in->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
            (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        if (AVStream* o = addCopyStream(video.get(), in->streams[i]))
            videoMap[i] = o->index;
    }
    if (bestAudio >= 0 && audio) {
        if (AVStream* o = addCopyStream(audio.get(), in->streams[bestAudio]))
            audioMap[static_cast<unsigned>(bestAudio)] = o->index;
    }
    auto fail = [&](const std::string& why) {
        if (failure.empty())
            failure = why;
        klog("%@", why);
    };

    bool videoOpen = video && openOutput(video.get());
    bool audioOpen = audio && openOutput(audio.get());
    in->flags |= AVFMT_FLAG_GENPTS | AVFMT_FLAG_IGNIDX;

    if (reporter_.updateGrid)
        reporter_.updateGrid();
    if (reporter_.progress)
        reporter_.progress(0.0f, outVideo);

    auto reason = [](int err) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(err, text, sizeof text);
        return std::string(text);
    };
    if (audioOpen) {
        if (int r = avformat_write_header(audio.get(), nullptr); r < 0) {
            fail("cannot write the sound to " + outAudio + ": " + reason(r));
            audioOpen = false;
        }
    } else if (bestAudio >= 0) {
        fail("cannot create " + outAudio);
    }
    if (videoOpen) {
        if (int r = avformat_write_header(video.get(), nullptr); r < 0) {
            fail("cannot write the picture to " + outVideo + ": " + reason(r));
            videoOpen = false;
        }
    } else if (bestVideo >= 0) {
        fail("cannot create " + outVideo + " (the picture's codec does not go into MP4)");
    }

    const int64_t size = in->pb ? avio_size(in->pb) : -1;
    float lastReported = 0;
    PacketPtr pkt(av_packet_alloc());
    while (failure.empty() && av_read_frame(in.get(), pkt.get()) >= 0) {
        if (size > 0 && pkt->pos >= 0) {
            float progress =
                static_cast<float>(static_cast<double>(pkt->pos) / static_cast<double>(size));
            if (progress - lastReported > 0.001f) {
                lastReported = progress;
                if (reporter_.progress)
                    reporter_.progress(progress, outVideo);
            }
        }
        const unsigned si = static_cast<unsigned>(pkt->stream_index);
        AVFormatContext* target = nullptr;
        int outIndex = -1;
        if (si < videoMap.size() && videoMap[si] >= 0 && videoOpen) {
            target = video.get();
            outIndex = videoMap[si];
        } else if (si < audioMap.size() && audioMap[si] >= 0 && audioOpen) {
            target = audio.get();
            outIndex = audioMap[si];
        }
        if (target) {
            // The muxer may have chosen its own time base: same times, new units.
            av_packet_rescale_ts(pkt.get(), in->streams[si]->time_base,
                                 target->streams[outIndex]->time_base);
            pkt->stream_index = outIndex;
            pkt->pos = -1;
            if (int r = av_write_frame(target, pkt.get()); r < 0)
                fail("cannot write " + std::string(target->url) + ": " + reason(r));
        }
        av_packet_unref(pkt.get());
    }

    // The index and the buffered end go out last: a full disk shows here, or when closing.
    auto finish = [&](AVFormatContext* out) {
        out->duration = in->duration;
        if (int r = av_write_trailer(out); r < 0)
            return fail("cannot finish " + std::string(out->url) + ": " + reason(r));
        if (out->pb) {
            avio_flush(out->pb);
            if (out->pb->error < 0)
                fail("cannot finish " + std::string(out->url) + ": " + reason(out->pb->error));
        }
    };
    if (audioOpen && failure.empty())
        finish(audio.get());
    if (videoOpen && failure.empty())
        finish(video.get());
    int audioClosed = audio && audio->pb ? avio_closep(&audio->pb) : 0;
    int videoClosed = video && video->pb ? avio_closep(&video->pb) : 0;
    if (audioClosed < 0 || videoClosed < 0)
        fail("cannot close the outputs: " + reason(audioClosed < 0 ? audioClosed : videoClosed));
    audio.reset();
    video.reset();
    if (!failure.empty()) {
        // Nothing half written is left to be taken for a finished file.
        std::remove(outVideo.c_str());
        std::remove(outAudio.c_str());
        return false;
    }
    if (reporter_.progress)
        reporter_.progress(100.0f, outVideo);
    return true;
}

} // namespace kestrel
