/*
 * Writes the station list as text and finds out what a radio stream is playing. readNowPlaying()
 * runs one libcurl transfer: onHeader() notes the metadata interval and the stream's name, then
 * onBody() skips the audio and collects the first non-empty metadata block. Both callbacks share
 * one IcyReader, which carries the state across calls. Once the block is complete the transfer is
 * broken off on purpose, and streamTitleOf() and nowPlayingJson() turn it into fields.
 */
#include "companion/Radio.h"

#include <memory>

#include <curl/curl.h>

#include "platform/Text.h"

namespace companion {

namespace {

// A larger interval is treated like none at all, which limits how much audio is read before the
// first block.
constexpr long kMaxMetaInterval = 512 * 1024;

// libcurl delivers the body in pieces of its own choosing, so a run of audio, the length byte and
// the block may each fall across several calls. All progress is therefore kept here and not in
// onBody().
struct IcyReader {
    long metaInterval = -1; // from the headers; -1 until seen, 0 when the stream sends none
    std::string name;
    long audioLeft = -1;
    int metaLength = -1; // bytes of the block, -1 until its length byte came
    std::string meta;
    // Tells a transfer that we ended ourselves from one that failed, as libcurl reports an error
    // for both.
    bool done = false;
};

// libcurl calls this once for each header line. Returning anything but the full size would abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<IcyReader*>(user);
    std::string line(data, size * count);
    std::string l = platform::text::lower(line);
    // Cut from the original line, not the lowered copy, so the station's name keeps its capitals.
    // Only the first colon separates, so a name may hold more of them.
    auto value = [&line] { return platform::text::trim(line.substr(line.find(':') + 1)); };
    if (l.starts_with("icy-metaint:")) {
        auto interval = platform::text::parseInteger(value());
        r->metaInterval = interval && *interval > 0 ? static_cast<long>(*interval) : 0;
    } else if (l.starts_with("icy-name:")) {
        r->name = value();
    }
    return size * count;
}

// A worked case: with an interval of 16000, a first piece of 16384 bytes loses 16000 to audio; the
// next byte, say 2, announces 32 bytes, which still fit in the piece. The block is then complete
// and 0 is returned, which makes libcurl stop.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<IcyReader*>(user);
    size_t n = size * count;
    if (r->metaInterval <= 0 || r->metaInterval > kMaxMetaInterval) {
        r->done = true; // no metadata in this stream
        return 0;
    }
    if (r->audioLeft < 0)
        r->audioLeft = r->metaInterval;
    size_t i = 0;
    while (i < n) {
        if (r->audioLeft > 0) {
            size_t skip = std::min<size_t>(n - i, static_cast<size_t>(r->audioLeft));
            r->audioLeft -= static_cast<long>(skip);
            i += skip;
            continue;
        }
        if (r->metaLength < 0) {
            // The byte counts units of 16, so a block has at most 255 * 16 = 4080 bytes. Without
            // the cast a byte above 127 could turn negative.
            r->metaLength = static_cast<unsigned char>(data[i++]) * 16;
            if (r->metaLength == 0) {
                // An empty block: the title comes with a later one.
                r->metaLength = -1;
                r->audioLeft = r->metaInterval;
            }
            continue;
        }
        size_t take = std::min(n - i, static_cast<size_t>(r->metaLength) - r->meta.size());
        r->meta.append(data + i, take);
        i += take;
        if (r->meta.size() == static_cast<size_t>(r->metaLength)) {
            r->done = true;
            return 0;
        }
    }
    return n;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

} // namespace

// All three fields are cleaned, not just the title, because a comma in any of them would shift the
// columns.
std::string stationsText(const std::vector<Station>& stations) {
    std::string out;
    auto field = [](std::string s) {
        for (char& c : s)
            if (c == ',' || c == '\n' || c == '\r')
                c = ' ';
        return platform::text::trim(s);
    };
    for (const Station& s : stations)
        out += field(s.title) + "," + field(s.bitrate) + "," + field(s.address) + "\n";
    return out;
}

std::string streamTitleOf(const std::string& metadata) {
    const std::string key = "StreamTitle='";
    size_t start = metadata.find(key);
    if (start == std::string::npos)
        return {};
    start += key.size();
    // The quote followed by a semicolon is tried first so that apostrophes survive:
    // "StreamTitle='Don't Stop';" gives "Don't Stop". A lone quote, the zero padding and the end
    // of the text are the fallbacks, in that order.
    size_t end = metadata.find("';", start);
    if (end == std::string::npos)
        end = metadata.find('\'', start);
    if (end == std::string::npos)
        end = metadata.find('\0', start);
    std::string title =
        metadata.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The explicit length of 5 is needed to get the zero byte into the set; a plain literal would
    // end before it.
    return platform::text::trim(title, std::string(" \t\r\n\0", 5));
}

NowPlaying readNowPlaying(const std::string& stream, long timeoutMs) {
    NowPlaying now;
    CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        now.error = "cannot start a transfer";
        return now;
    }
    IcyReader reader;
    // libcurl keeps a pointer to this list and does not copy it, so it must live until the
    // transfer is over.
    SlistPtr headers(curl_slist_append(nullptr, "Icy-MetaData: 1"), &curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, stream.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reader);
    // A live stream does not end by itself, so this limit on the whole transfer is what ends the
    // wait when block after block is empty.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // Requests run on threads of their own, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "KestrelCompanion/1.0");
    CURLcode code = curl_easy_perform(c);
    now.name = reader.name;
    if (!reader.meta.empty())
        now.streamTitle = streamTitleOf(reader.meta);
    // Our own stop makes libcurl report a write error, so `done` is checked as well. An empty
    // title without an error means the stream sent no metadata; after a real error the name may
    // still be filled in from the headers.
    if (reader.done || code == CURLE_OK)
        return now;
    now.error = curl_easy_strerror(code);
    return now;
}

nlohmann::ordered_json nowPlayingJson(const Station& station, const NowPlaying& now) {
    nlohmann::ordered_json j;
    j["station"] = station.title;
    j["stream"] = station.address;
    j["name"] = now.name;
    j["title"] = now.streamTitle;
    std::string artist, song;
    // Only the first " - " splits: "Artist - Song - Live" gives the song "Song - Live". Without
    // one the whole title is the song and the artist stays empty.
    size_t dash = now.streamTitle.find(" - ");
    if (dash != std::string::npos) {
        artist = now.streamTitle.substr(0, dash);
        song = now.streamTitle.substr(dash + 3);
    } else {
        song = now.streamTitle;
    }
    j["artist"] = artist;
    j["song"] = song;
    return j;
}

} // namespace companion
