#include "player/av_seek_frame_zn.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>

namespace {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Moves the input to a byte position through the library's byte seek, which also drops
// what the demuxer had buffered.
int seekToByte(AVFormatContext* s, int64_t pos) {
    return av_seek_frame(s, -1, pos, AVSEEK_FLAG_BYTE);
}

// Back to the first packet, when nothing is indexed yet.
int seekToStart(AVFormatContext* s, AVStream* st) {
    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int ret = avformat_seek_file(s, st->index, INT64_MIN, start, start, 0);
    if (ret < 0)
        ret = seekToByte(s, 0);
    return ret;
}

} // namespace

int av_seek_frame_zn(AVFormatContext* s, int stream_index, int64_t timestamp, int flags) {
    if (!s || stream_index < 0 || stream_index >= static_cast<int>(s->nb_streams))
        return -1;
    AVStream* st = s->streams[stream_index];

    int i = av_index_search_timestamp(st, timestamp, flags);
    int count = avformat_index_get_entries_count(st);
    if (i < 0 && count > 0 && timestamp < avformat_index_get_entry(st, 0)->timestamp)
        return -1;

    if (i < 0 || i == count - 1) {
        int ret;
        if (count > 0)
            ret = seekToByte(s, avformat_index_get_entry(st, count - 1)->pos);
        else
            ret = seekToStart(s, st);
        if (ret < 0)
            return ret;
        // Reading forward grows the index up to the first key frame beyond the target.
        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        if (!pkt)
            return AVERROR(ENOMEM);
        for (;;) {
            int r;
            do {
                r = av_read_frame(s, pkt.get());
            } while (r == AVERROR(EAGAIN));
            if (r < 0)
                break;
            bool done = pkt->stream_index == stream_index && (pkt->flags & AV_PKT_FLAG_KEY) &&
                        pkt->dts != AV_NOPTS_VALUE && pkt->dts > timestamp;
            av_packet_unref(pkt.get());
            if (done)
                break;
        }
        i = av_index_search_timestamp(st, timestamp, flags);
        if (i < 0)
            return -1;
    }

    avformat_flush(s);
    if (s->iformat->read_seek && s->iformat->read_seek(s, stream_index, timestamp, flags) >= 0)
        return 0;
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!e)
        return -1;
    int ret = seekToByte(s, e->pos);
    return ret < 0 ? ret : 0;
}
