// A video's metadata sidecar as the grid and the info panel read it: the text fields of one
// JSON object. Anything else in the file (numbers, lists, objects where text belongs) reads
// as no text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

struct SidecarText {
    // The title, followed by " S<season> E<episode>" when it names a season.
    std::string title;
    std::string image, text, detail, link;
};

// Null when the text is not a JSON object or nests deeper than any description.
std::optional<SidecarText> sidecarFromText(std::string_view text);

} // namespace kestrel
