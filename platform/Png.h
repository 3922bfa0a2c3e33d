// The one PNG reader and writer: 8 bits a channel, rows top to bottom.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace platform::png {

// PNG bytes of an RGBA picture; nullopt when it is empty or its pixels do not fill it.
std::optional<std::string> encode(const ui::Image& image);
// The picture as RGBA; nullopt when the bytes are not a PNG file.
std::optional<ui::Image> decode(const std::string& bytes);
// Writes `width` × `height` RGB pixels (3 bytes each) as a PNG file; false when the pixels do
// not fill the picture or the file cannot be written.
bool writeRgbFile(const std::string& path, const unsigned char* rgb, int width, int height);

} // namespace platform::png
