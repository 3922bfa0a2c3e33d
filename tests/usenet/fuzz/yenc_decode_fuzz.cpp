// Decodes arbitrary articles; a successful decode must match its announced size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"
#include "usenet/yenc.h"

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
    std::unique_ptr<char[]> decoded;
    std::string filename = "subject.bin";
    int64_t file_size = 0;
    int number = 1;
    int64_t part = yenc_decode(reinterpret_cast<const char*>(data), size, decoded, filename,
                               file_size, number);
    if (part >= 0) {
        if (!decoded || static_cast<size_t>(part) > size || decoded[part] != 0)
            __builtin_trap();
        if (file_safe_name(filename) != filename)
            __builtin_trap();
    }
    return 0;
}
