#include "player/Transcode2.h"

#include <algorithm>
#include <cctype>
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

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool endsWithLower(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size())
        return false;
    std::string tail = s.substr(s.size() - suffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == suffix;
}

OutputPtr makeOutput(const char* format, const std::string& path) {
    const AVOutputFormat* fmt = av_guess_format(format, nullptr, nullptr);
    if (!fmt) {
        klog("Can't determine format for output stream");
        return nullptr;
    }
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, fmt, nullptr, path.substr(0, 1023).c_str()) < 0 || !ctx) {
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
        size_t cut = path.find_first_of("?#", path.find("://") == std::string::npos ? 0 : path.find("://") + 3);
        if (cut != std::string::npos)
            path.resize(cut);
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (address)
        name = percentDecode(name);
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
    OutputPtr audio = makeOutput(endsWithLower(input, "mts") ? "wav" : "matroska", outAudio);

    // Where each input stream's packets go: -1 dropped, else the output stream's index.
    std::vector<int> videoMap(in->nb_streams, -1), audioMap(in->nb_streams, -1);
    bool audioChosen = false;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        auto type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && video) {
            if (AVStream* o = addCopyStream(video.get(), st))
                videoMap[i] = o->index;
        } else if (type == AVMEDIA_TYPE_AUDIO && !audioChosen && audio) {
            audioChosen = true;
            if (AVStream* o = addCopyStream(audio.get(), st))
                audioMap[i] = o->index;
        }
    }

    bool videoOpen = video && openOutput(video.get());
    bool audioOpen = audio && openOutput(audio.get());
    in->flags |= AVFMT_FLAG_GENPTS | AVFMT_FLAG_IGNIDX;

    if (reporter_.updateGrid)
        reporter_.updateGrid();
    if (reporter_.progress)
        reporter_.progress(0.0f, outVideo);

    if (audioOpen && avformat_write_header(audio.get(), nullptr) < 0) {
        klog("Could not write header for '%@'", outAudio);
        audioOpen = false;
    }
    if (videoOpen && avformat_write_header(video.get(), nullptr) < 0) {
        klog("Could not write header for '%@'", outVideo);
        videoOpen = false;
    }

    const int64_t size = in->pb ? avio_size(in->pb) : -1;
    float lastReported = 0;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (size > 0 && pkt->pos >= 0) {
            float progress = static_cast<float>(static_cast<double>(pkt->pos) / static_cast<double>(size));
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
            if (av_write_frame(target, pkt.get()) < 0)
                klog("Error while writing frame");
        }
        av_packet_unref(pkt.get());
    }

    if (audioOpen) {
        audio->duration = in->duration;
        av_write_trailer(audio.get());
    }
    if (videoOpen) {
        video->duration = in->duration;
        av_write_trailer(video.get());
    }
    audio.reset();
    video.reset();
    if (reporter_.progress)
        reporter_.progress(100.0f, outVideo);
    return true;
}

} // namespace kestrel
