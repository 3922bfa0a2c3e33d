// FFmpeg objects owned by unique_ptr with their free functions as deleters.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

struct AVFormatContextClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct AVCodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AVFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AVPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsContextFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrContextFree {
    void operator()(SwrContext* c) const { swr_free(&c); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextClose>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, AVFrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, AVPacketFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextFree>;

// Opens a file or address for playing and reads its stream information, logging each step as
// the players do; a stalled network read gives up once `quit` is set. Null on failure.
FormatContextPtr openPlayerInput(const std::string& url, const std::atomic<bool>& quit);

// Decoded audio as 16-bit interleaved stereo at a fixed rate, whatever the decoder gives.
class StereoConverter {
public:
    explicit StereoConverter(int outRate) : outRate_(outRate) {}
    // Appends the frame's samples to `out`; false when the conversion cannot be set up.
    bool convert(const AVFrame* frame, std::vector<uint8_t>& out);
    int outRate() const { return outRate_; }

private:
    SwrContextPtr swr_;
    AVChannelLayout inLayout_{};
    int inFormat_ = -1, inRate_ = 0;
    int outRate_;
};
