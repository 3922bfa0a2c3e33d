#include "player/av_seek_frame_zn.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <memory>

namespace {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A key frame of the stream: where its packet starts and its time in the stream's time base.
// `indexed` when it came from the demuxer's index, whose own seek then lands on it exactly.
struct KeyFrame {
    int64_t pos = -1;
    int64_t time = AV_NOPTS_VALUE;
    bool indexed = false;
    // For an indexed one: the presentation time it was found for.
    int64_t target = AV_NOPTS_VALUE;
    bool found() const { return pos >= 0 || indexed; }
};

// The key frames met while reading forward: the last at or before the target and the first
// after it.
struct Scan {
    KeyFrame atOrBefore;
    KeyFrame after;
};

constexpr int64_t kMicros = 1000000;

// Moves the input to a byte position through the library's byte seek, which also drops
// what the demuxer had buffered.
int seekToByte(AVFormatContext* s, int64_t pos) {
    return av_seek_frame(s, -1, pos, AVSEEK_FLAG_BYTE);
}

int64_t streamStart(const AVStream* st) {
    return st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
}

// Back to the first packet.
int seekToStart(AVFormatContext* s, AVStream* st) {
    int64_t start = streamStart(st);
    int ret = avformat_seek_file(s, st->index, INT64_MIN, start, start, 0);
    if (ret < 0)
        ret = seekToByte(s, 0);
    return ret;
}

// An input read forward to find a key frame cannot be moved back where it was: such inputs
// (a web server that ignores ranges) refuse the seek before anything is read.
bool seekable(const AVFormatContext* s) {
    return !s->pb || (s->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

// Formats that find their times by a binary search over the file (transport and program
// streams) index whatever packet the search met, key frame or not: their index is no guide.
bool keepsKeyFrameIndex(const AVFormatContext* s) {
    return !s->iformat->read_timestamp || (s->iformat->flags & AVFMT_GENERIC_INDEX);
}

int entryCount(AVStream* st) {
    return avformat_index_get_entries_count(st);
}

// The index knows every key frame up to the target once it reaches beyond it.
bool indexCovers(AVStream* st, int64_t ts) {
    int n = entryCount(st);
    return n > 0 && avformat_index_get_entry(st, n - 1)->timestamp > ts;
}

int readPacket(AVFormatContext* s, AVPacket* pkt) {
    int r;
    do {
        r = av_read_frame(s, pkt);
    } while (r == AVERROR(EAGAIN));
    return r;
}

// Reads on from where the input is, noting the stream's key frames, until one lies after the
// target or the input ends. Formats that index what they read grow their index on the way.
Scan scanForward(AVFormatContext* s, AVStream* st, int64_t ts) {
    Scan scan;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    while (pkt && readPacket(s, pkt.get()) >= 0) {
        int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        bool key = pkt->stream_index == st->index && (pkt->flags & AV_PKT_FLAG_KEY) &&
                   t != AV_NOPTS_VALUE && pkt->pos >= 0;
        KeyFrame k{pkt->pos, t, false};
        av_packet_unref(pkt.get());
        if (!key)
            continue;
        if (t > ts) {
            scan.after = k;
            break;
        }
        scan.atOrBefore = k;
    }
    return scan;
}

// Reads forward from the last indexed key frame (or the start) so that the index reaches the
// target, or the end when the target lies beyond the last key frame.
Scan growIndex(AVFormatContext* s, AVStream* st, int64_t ts) {
    int n = entryCount(st);
    int ret = n > 0 ? seekToByte(s, avformat_index_get_entry(st, n - 1)->pos) : seekToStart(s, st);
    return ret >= 0 ? scanForward(s, st, ts) : Scan{};
}

// The indexed key frame at or before the target; the first one when the target lies before
// it.
KeyFrame fromIndex(AVStream* st, int64_t ts) {
    int i = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
    if (i < 0)
        i = av_index_search_timestamp(st, ts, 0);
    const AVIndexEntry* e = i >= 0 ? avformat_index_get_entry(st, i) : nullptr;
    if (!e)
        return {};
    return {e->pos, e->timestamp, true, ts};
}

// Without a useful index: the library's own seek brings the input to some point before the
// target, and reading on from there finds the key frame. A point with no key frame before the
// target is stepped back from, twice as far each time, down to the start.
KeyFrame byScanning(AVFormatContext* s, AVStream* st, int64_t ts) {
    int64_t second = av_rescale_q(kMicros, AVRational{1, kMicros}, st->time_base);
    // Stepping back from beyond the end would only read the end again and again.
    int64_t top = ts;
    if (s->duration > 0)
        top = std::min(ts, streamStart(st) +
                               av_rescale_q(s->duration, AVRational{1, kMicros}, st->time_base));
    for (int64_t back = 0;; back = back > 0 ? back * 2 : second) {
        int64_t from = top - back;
        bool atStart =
            from <= streamStart(st) || av_seek_frame(s, st->index, from, AVSEEK_FLAG_BACKWARD) < 0;
        if (atStart && seekToStart(s, st) < 0)
            return {};
        Scan scan = scanForward(s, st, ts);
        if (scan.atOrBefore.found())
            return scan.atOrBefore;
        if (atStart)
            return scan.after;
    }
}

KeyFrame landing(AVFormatContext* s, AVStream* st, int64_t ts) {
    if (keepsKeyFrameIndex(s)) {
        if (!indexCovers(st, ts)) {
            Scan scan = growIndex(s, st, ts);
            // Read to the end: the last key frame read is the last there is (an index may
            // hold an entry with no picture behind it, as FLV's end-of-sequence tag).
            if (!scan.after.found() && scan.atOrBefore.found())
                ts = std::min(ts, scan.atOrBefore.time);
        }
        if (KeyFrame k = fromIndex(st, ts); k.found())
            return k;
    }
    return byScanning(s, st, ts);
}

// Puts the input on the key frame: an indexed one through the format's own seek, else at its
// packet's byte position. The format's seek is given the presentation time the entry was
// found for, not the entry's own time: an index may hold decoding times (MP4 and its kin),
// which its seek first turns back from presentation times, and with B-frames the entry's
// time given as it is lands on the key frame before. A target before the first key frame is
// the start.
int land(AVFormatContext* s, AVStream* st, const KeyFrame& k) {
    avformat_flush(s);
    if (k.indexed) {
        if (k.target < k.time) {
            if (seekToStart(s, st) >= 0)
                return 0;
        } else if (av_seek_frame(s, st->index, k.target, AVSEEK_FLAG_BACKWARD) >= 0) {
            return 0;
        }
    }
    if (k.pos < 0)
        return -1;
    int ret = seekToByte(s, k.pos);
    return ret < 0 ? ret : 0;
}

} // namespace

int av_seek_frame_zn(AVFormatContext* s, int stream_index, int64_t timestamp, int flags) {
    (void)flags; // the landing rule is the same for every caller
    if (!s || !s->iformat || stream_index < 0 || stream_index >= static_cast<int>(s->nb_streams))
        return -1;
    if (!seekable(s))
        return AVERROR(ENOSYS);
    AVStream* st = s->streams[stream_index];
    int64_t resume = s->pb ? avio_tell(s->pb) : -1;
    KeyFrame k = landing(s, st, timestamp);
    int ret = k.found() ? land(s, st, k) : -1;
    if (ret < 0 && resume >= 0) {
        // Reading on from where the demuxer stopped: nothing is played twice.
        avformat_flush(s);
        seekToByte(s, resume);
    }
    return ret;
}
