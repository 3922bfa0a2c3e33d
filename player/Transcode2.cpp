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
#include "platform/media/NetworkProxy.h"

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
    // The stream's side data travels with it: the display matrix above all, without which a
    // telephone's upright video comes out lying down.
    for (int i = 0; i < in->nb_side_data; ++i) {
        const AVPacketSideData& sd = in->side_data[i];
        if (uint8_t* copy = av_stream_new_side_data(st, sd.type, sd.size))
            std::memcpy(copy, sd.data, sd.size);
    }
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

namespace {

std::string reason(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return std::string(text);
}

// The idle timer is off for the length of a run.
struct IdleTimerOff {
    platform::Device& device = platform::Device::current();
    IdleTimerOff() { device.setIdleTimerDisabled(true); }
    ~IdleTimerOff() { device.setIdleTimerDisabled(false); }
    IdleTimerOff(const IdleTimerOff&) = delete;
    IdleTimerOff& operator=(const IdleTimerOff&) = delete;
};

// One run: the input, both outputs and where each input stream's packets go (-1 dropped,
// else the output stream's index). The first failure is kept as the run's reason.
struct Run {
    explicit Run(std::string& why) : failure(why) {}

    FormatContextPtr in;
    OutputPtr video, audio;
    bool videoOpen = false, audioOpen = false;
    std::vector<int> videoMap, audioMap;
    int bestVideo = -1, bestAudio = -1;
    // Packets written to each output, and the latest time a written packet reaches
    // (microseconds from the input's start).
    int64_t videoPackets = 0, audioPackets = 0;
    double reached = 0;
    std::string& failure;

    void fail(const std::string& why) {
        if (failure.empty())
            failure = why;
        klog("%@", why);
    }
};

FormatContextPtr openSource(const std::string& input) {
    AVFormatContext* raw = nullptr;
    if (platform::media::openThroughProxy(&raw, input) < 0) {
        klog("cant open file");
        return nullptr;
    }
    FormatContextPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0)
        klog("Could not find stream information");
    av_dump_format(in.get(), 0, input.c_str(), 0);
    return in;
}

// The sound is the one FFmpeg judges best; every picture stream goes into the MP4, cover art
// does not count as one.
void mapStreams(Run& r) {
    AVFormatContext* in = r.in.get();
    r.videoMap.assign(in->nb_streams, -1);
    r.audioMap.assign(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
            in->streams[i]->discard = AVDISCARD_ALL;
    r.bestVideo = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (r.bestVideo >= 0 && (in->streams[r.bestVideo]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        r.bestVideo = -1;
    r.bestAudio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, r.bestVideo, nullptr, 0);
    for (unsigned i = 0; r.video && i < in->nb_streams; ++i) {
        const AVStream* s = in->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
            (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        if (AVStream* o = addCopyStream(r.video.get(), s))
            r.videoMap[i] = o->index;
    }
    if (r.bestAudio >= 0 && r.audio) {
        if (AVStream* o = addCopyStream(r.audio.get(), in->streams[r.bestAudio]))
            r.audioMap[static_cast<unsigned>(r.bestAudio)] = o->index;
    }
}

// Headers go out sound first; an output that cannot be made or begun is the run's failure.
void writeHeaders(Run& r, const std::string& outVideo, const std::string& outAudio) {
    if (r.audioOpen) {
        if (int e = avformat_write_header(r.audio.get(), nullptr); e < 0) {
            r.fail("cannot write the sound to " + outAudio + ": " + reason(e));
            r.audioOpen = false;
        }
    } else if (r.bestAudio >= 0) {
        r.fail("cannot create " + outAudio);
    }
    if (r.videoOpen) {
        if (int e = avformat_write_header(r.video.get(), nullptr); e < 0) {
            const char* codec = avcodec_get_name(r.video->streams[0]->codecpar->codec_id);
            r.fail("cannot write the picture to " + outVideo + ": " + reason(e) +
                   " (MP4 cannot hold " + codec + " video; play the file as it is instead)");
            r.videoOpen = false;
        }
    } else if (r.bestVideo >= 0) {
        r.fail("cannot create " + outVideo + " (the picture's codec does not go into MP4)");
    }
}

// The output a packet of input stream `si` goes to, with its stream index there.
std::pair<AVFormatContext*, int> destination(Run& r, unsigned si) {
    if (si < r.videoMap.size() && r.videoMap[si] >= 0 && r.videoOpen)
        return {r.video.get(), r.videoMap[si]};
    if (si < r.audioMap.size() && r.audioMap[si] >= 0 && r.audioOpen)
        return {r.audio.get(), r.audioMap[si]};
    return {nullptr, -1};
}

void writePacket(Run& r, AVPacket* pkt) {
    const auto si = static_cast<unsigned>(pkt->stream_index);
    auto [target, outIndex] = destination(r, si);
    if (!target)
        return;
    const AVRational tb = r.in->streams[si]->time_base;
    int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (t != AV_NOPTS_VALUE) {
        double start =
            r.in->start_time != AV_NOPTS_VALUE ? static_cast<double>(r.in->start_time) : 0;
        double end = static_cast<double>(av_rescale_q(t + std::max<int64_t>(pkt->duration, 0), tb,
                                                      AVRational{1, 1000000})) -
                     start;
        r.reached = std::max(r.reached, end);
    }
    // The muxer may have chosen its own time base: same times, new units.
    av_packet_rescale_ts(pkt, tb, target->streams[outIndex]->time_base);
    pkt->stream_index = outIndex;
    pkt->pos = -1;
    if (int e = av_write_frame(target, pkt); e < 0)
        return r.fail("cannot write " + std::string(target->url) + ": " + reason(e));
    ++(target == r.video.get() ? r.videoPackets : r.audioPackets);
}

std::string clockTime(double micros) {
    auto s = static_cast<long long>(micros / 1e6);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// Reading stopped: the input's end only when the demuxer says so, nothing failed below it
// and the packets reach the length the input declares; a copy with nothing in it is none.
void checkInputEnded(Run& r, int lastRead) {
    if (!r.failure.empty())
        return;
    AVIOContext* pb = r.in->pb;
    if (lastRead != AVERROR_EOF || (pb && pb->error < 0 && pb->error != AVERROR_EOF)) {
        int e = lastRead != AVERROR_EOF ? lastRead : pb->error;
        return r.fail("the input could not be read past " + clockTime(r.reached) + ": " +
                      reason(e));
    }
    if (!r.videoOpen && !r.audioOpen)
        return r.fail("the input holds nothing to copy");
    if ((r.videoOpen && r.videoPackets == 0) || (r.audioOpen && r.audioPackets == 0))
        return r.fail(std::string("the input holds no ") +
                      (r.videoOpen && r.videoPackets == 0 ? "pictures" : "sound") + " to copy");
    // A length guessed from the bit rate is no promise; one the input states is. A few
    // seconds (or a twentieth) short is the usual slack between a header and its packets.
    const double length = static_cast<double>(r.in->duration);
    if (r.in->duration > 0 && r.in->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
        r.reached < length - std::max(2e6, length / 20))
        r.fail("the input ended at " + clockTime(r.reached) + " of its " + clockTime(length));
}

// Every packet in input order, with the fraction of the input read reported as it grows by
// more than a thousandth.
void copyPackets(Run& r, const std::function<void(float)>& progress) {
    const int64_t size = r.in->pb ? avio_size(r.in->pb) : -1;
    float lastReported = 0;
    PacketPtr pkt(av_packet_alloc());
    int read = 0;
    while (r.failure.empty() && (read = av_read_frame(r.in.get(), pkt.get())) >= 0) {
        if (size > 0 && pkt->pos >= 0) {
            auto fraction =
                static_cast<float>(static_cast<double>(pkt->pos) / static_cast<double>(size));
            if (fraction - lastReported > 0.001f) {
                lastReported = fraction;
                progress(fraction);
            }
        }
        writePacket(r, pkt.get());
        av_packet_unref(pkt.get());
    }
    checkInputEnded(r, read);
}

// The index and the buffered end go out last: a full disk shows here, or when closing.
void finishOutput(Run& r, AVFormatContext* out) {
    out->duration = r.in->duration;
    if (int e = av_write_trailer(out); e < 0)
        return r.fail("cannot finish " + std::string(out->url) + ": " + reason(e));
    if (out->pb) {
        avio_flush(out->pb);
        if (out->pb->error < 0)
            r.fail("cannot finish " + std::string(out->url) + ": " + reason(out->pb->error));
    }
}

void finishOutputs(Run& r) {
    if (r.audioOpen && r.failure.empty())
        finishOutput(r, r.audio.get());
    if (r.videoOpen && r.failure.empty())
        finishOutput(r, r.video.get());
    int audioClosed = r.audio && r.audio->pb ? avio_closep(&r.audio->pb) : 0;
    int videoClosed = r.video && r.video->pb ? avio_closep(&r.video->pb) : 0;
    if (audioClosed < 0 || videoClosed < 0)
        r.fail("cannot close the outputs: " + reason(audioClosed < 0 ? audioClosed : videoClosed));
    r.audio.reset();
    r.video.reset();
}

} // namespace

bool Transcode2::transcode(const std::string& input) {
    IdleTimerOff idleTimerOff;
    inFile = input;
    outVideo = videoOutputPath(input, documents_);
    outAudio = audioOutputPath(input, documents_);
    failure.clear();
    Run r(failure);
    r.in = openSource(input);
    if (!r.in)
        return false;
    r.video = makeOutput("mp4", outVideo);
    r.audio = makeOutput(platform::text::endsWithIgnoringCase(input, "mts") ? "wav" : "matroska",
                         outAudio);
    mapStreams(r);
    r.videoOpen = r.video && openOutput(r.video.get());
    r.audioOpen = r.audio && openOutput(r.audio.get());
    r.in->flags |= AVFMT_FLAG_GENPTS | AVFMT_FLAG_IGNIDX;
    // The output is known to be in production before the library lists it.
    reportProgress(0.0f);
    if (reporter_.updateGrid)
        reporter_.updateGrid();
    writeHeaders(r, outVideo, outAudio);
    copyPackets(r, [this](float fraction) { reportProgress(fraction); });
    finishOutputs(r);
    if (!failure.empty()) {
        // Nothing half written is left to be taken for a finished file.
        std::remove(outVideo.c_str());
        std::remove(outAudio.c_str());
        return false;
    }
    reportProgress(100.0f);
    return true;
}

void Transcode2::reportProgress(float progress) {
    if (reporter_.progress)
        reporter_.progress(progress, outVideo);
}

} // namespace kestrel
