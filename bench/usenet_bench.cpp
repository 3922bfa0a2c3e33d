// yEnc decoding (with the CRC check) of 768 KB articles, and .nzb parsing measured against
// expat alone reading the same document with empty callbacks.
#include <benchmark/benchmark.h>

#include <expat.h>

#include "usenet/parse_nzb.h"
#include "usenet/yenc.h"
#include "yenc_writer.h"

using namespace usenet_test;

namespace {

const std::string& article() {
    static const std::string wire = [] {
        std::string data = random_bytes(768 * 1024, 42);
        YencPart p;
        p.name = "bench.bin";
        p.part = 1;
        p.total = 1;
        p.file_size = static_cast<int64_t>(data.size());
        return "222 0 <bench@x> body\r\n" + nntp_wire_body(yenc_article(data, p));
    }();
    return wire;
}

const std::string& nzb() {
    static const std::string doc = [] {
        std::vector<NzbFile> files;
        for (int f = 0; f < 400; ++f) {
            NzbFile file{"[" + std::to_string(f) + "/400] - \"archive.part" + std::to_string(f) +
                             ".rar\" yEnc (1/100)",
                         {"alt.binaries.test", "alt.binaries.misc"},
                         {}};
            for (int s = 100; s >= 1; --s)
                file.segments.push_back({s, 792000,
                                         "part" + std::to_string(s) + "of100.AbCdEfGhIjKl" +
                                             std::to_string(f) + "@news.example.com"});
            files.push_back(std::move(file));
        }
        return nzb_document(files);
    }();
    return doc;
}

void BM_YencDecode768K(benchmark::State& state) {
    const std::string& wire = article();
    int64_t decoded = 0;
    for (auto _ : state) {
        std::unique_ptr<char[]> out;
        std::string name;
        int64_t size = 0;
        int number = 0;
        int64_t n = yenc_decode(wire.data(), wire.size(), out, name, size, number);
        if (n <= 0)
            state.SkipWithError("decode failed");
        decoded += n;
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(decoded);
}
BENCHMARK(BM_YencDecode768K);

// What the engine runs per article: the decoder with its CRC into a buffer reused across
// articles.
// Argument: the inner loop (0 plain, 1 SSE2, 2 SSSE3; what the processor lacks falls back).
void BM_YencDecodePart768K(benchmark::State& state) {
    const std::string& wire = article();
    yenc_set_decoder(static_cast<int>(state.range(0)));
    std::vector<char> out;
    int64_t decoded = 0;
    for (auto _ : state) {
        yenc_part_s part;
        int64_t n = yenc_decode_part(wire.data(), wire.size(), out, part);
        if (n <= 0)
            state.SkipWithError("decode failed");
        decoded += n;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(decoded);
    yenc_set_decoder(-1);
}
BENCHMARK(BM_YencDecodePart768K)
    ->Arg(YENC_DECODER_PLAIN)
    ->Arg(YENC_DECODER_SSE2)
    ->Arg(YENC_DECODER_SSSE3);

// The CRC the decoder uses (carry-less multiplication where the processor has it), and the
// byte-wise loop it is checked against.
void BM_Crc32Fast768K(benchmark::State& state) {
    std::string data = random_bytes(768 * 1024, 43);
    for (auto _ : state)
        benchmark::DoNotOptimize(yenc_crc32(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32Fast768K);

// The CRC alone over the same amount of data: the floor under the decoder's figure.
void BM_Crc32Zlib768K(benchmark::State& state) {
    std::string data = random_bytes(768 * 1024, 43);
    for (auto _ : state)
        benchmark::DoNotOptimize(zlib_crc(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32Zlib768K);

void BM_NzbParse(benchmark::State& state) {
    const std::string& doc = nzb();
    for (auto _ : state) {
        auto posts = parse_nzb_buffer(doc.data(), doc.size(), 8192);
        benchmark::DoNotOptimize(posts.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NzbParse)->Unit(benchmark::kMillisecond);

void start_noop(void*, const char*, const char**) {}
void end_noop(void*, const char*) {}
void text_noop(void*, const char*, int) {}

void BM_ExpatAlone(benchmark::State& state) {
    const std::string& doc = nzb();
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate("ISO-8859-1");
        XML_SetElementHandler(parser, start_noop, end_noop);
        XML_SetCharacterDataHandler(parser, text_noop);
        for (size_t at = 0;; at += 8192) {
            size_t piece = std::min<size_t>(8192, doc.size() - at);
            XML_Parse(parser, doc.data() + at, static_cast<int>(piece), piece < 8192);
            if (piece < 8192)
                break;
        }
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExpatAlone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
