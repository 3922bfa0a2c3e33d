/*
 * Resamples decoded frames to 16-bit stereo and appends the bytes to the caller's buffer. The
 * resampler is kept from call to call and rebuilt when the input's format, rate or layout differs
 * from the remembered one.
 */
#include "player/StereoConverter.h"

#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

bool StereoConverter::convert(const AVFrame* frame, std::vector<uint8_t>& out) {
    if (!frame || frame->nb_samples <= 0)
        return true;
    bool changed = !swr_ || frame->format != inFormat_ || frame->sample_rate != inRate_ ||
                   av_channel_layout_compare(&frame->ch_layout, &inLayout_) != 0;
    if (changed) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        AVChannelLayout in{};
        // A layout without channel positions is replaced by FFmpeg's default for its channel
        // count, or for two channels when the count is missing.
        if (frame->ch_layout.nb_channels > 0 &&
            frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_copy(&in, &frame->ch_layout);
        else
            av_channel_layout_default(&in, frame->ch_layout.nb_channels > 0
                                               ? frame->ch_layout.nb_channels
                                               : 2);
        SwrContext* raw = nullptr;
        int ret = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, outRate_, &in,
                                      static_cast<AVSampleFormat>(frame->format),
                                      frame->sample_rate, 0, nullptr);
        swr_.reset(raw);
        if (ret < 0 || swr_init(swr_.get()) < 0) {
            // With no converter left, the next frame tries the setup again.
            swr_.reset();
            av_channel_layout_uninit(&in);
            return false;
        }
        av_channel_layout_uninit(&inLayout_);
        // The struct copy hands over whatever `in` owns, so `in` must not be released after this.
        inLayout_ = in;
        inFormat_ = frame->format;
        inRate_ = frame->sample_rate;
    }
    int maxOut = swr_get_out_samples(swr_.get(), frame->nb_samples);
    if (maxOut <= 0)
        return true;
    size_t at = out.size();
    // Room for the upper bound at 4 bytes a sample (two channels of 2 bytes): 1024 samples take
    // 4096 bytes. The unused tail is cut off after the conversion.
    out.resize(at + static_cast<size_t>(maxOut) * 4);
    uint8_t* dst = out.data() + at;
    int got = swr_convert(swr_.get(), &dst, maxOut, const_cast<const uint8_t**>(frame->extended_data),
                          frame->nb_samples);
    if (got < 0) {
        // A failed conversion leaves the caller's earlier bytes as they were.
        out.resize(at);
        return false;
    }
    out.resize(at + static_cast<size_t>(got) * 4);
    return true;
}
