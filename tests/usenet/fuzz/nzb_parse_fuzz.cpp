// Feeds arbitrary documents to the .nzb parser, split into reads of a size the input picks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"

namespace {
// Rejected input logs a line per call; the fuzzer runs faster without writing them.
struct QuietLog : platform::Log {
    void write(std::string_view) override {}
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static QuietLog quiet;
    platform::Log::setShared(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    size_t block = 1 + data[0] % 64;
    if (data[0] & 0x80)
        block = 8192;
    nzb_file_s file;
    file.posts = parse_nzb_buffer(reinterpret_cast<const char*>(data + 1), size - 1, block);
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    nzb_file_list_files(&file, entries);
    for (post_s* post = file.posts.get(); post; post = post->next.get()) {
        if (post->status.size() != static_cast<size_t>(post->segment_count) ||
            post->segments.size() != post->status.size())
            __builtin_trap();
        for (size_t i = 1; i < post->segments.size(); ++i)
            if (post->segments[i - 1]->number > post->segments[i]->number)
                __builtin_trap();
    }
    return 0;
}
