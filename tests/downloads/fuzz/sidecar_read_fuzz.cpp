// Reads arbitrary bytes as a video's metadata sidecar: never a crash, and what it reads back
// is text the grid can show.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/Sidecar.h"
#include "platform/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sidecar = kestrel::sidecarFromText(text);
    if (sidecar) {
        // Every field came from a string of the document, so it is no longer than the text.
        if (sidecar->image.size() > size || sidecar->detail.size() > size ||
            sidecar->link.size() > size || sidecar->text.size() > size)
            __builtin_trap();
    }
    // A document that parses nests within the bound, so writing it back never recurses deep.
    auto doc = platform::parseJson(text);
    if (!doc.is_discarded())
        (void)doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
