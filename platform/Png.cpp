/*
 * Converts between packed pixel arrays and PNG through libpng's simplified API, where a zeroed
 * png_image with its version set describes each transfer. Writers fill in size and format through
 * header(), while decode takes the size from the bytes; libpng's failures become nullopt or false.
 */
#include "platform/Png.h"

#include <cstring>

#include <png.h>

namespace platform::png {

namespace {

png_image header(int width, int height, png_uint_32 format) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = format;
    return png;
}

} // namespace

std::optional<std::string> encode(const ui::Image& image) {
    // Multiplying as size_t keeps large sizes from overflowing int; a 2 × 3 picture needs exactly
    // 24 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
        return std::nullopt;
    png_image png = header(image.width, image.height, PNG_FORMAT_RGBA);
    png_alloc_size_t size = 0;
    // Without a buffer, libpng only stores the needed byte count in size; the second call then
    // writes. Row stride 0 means rows without padding.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
        return std::nullopt;
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr))
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

std::optional<ui::Image> decode(const std::string& bytes) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return std::nullopt;
    // Set before PNG_IMAGE_SIZE, which depends on it; libpng then converts other colour layouts to
    // four channels.
    png.format = PNG_FORMAT_RGBA;
    ui::Image img;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    img.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return img;
}

bool writeRgbFile(const std::string& path, const unsigned char* rgb, int width, int height) {
    if (!rgb || width <= 0 || height <= 0)
        return false;
    png_image png = header(width, height, PNG_FORMAT_RGB);
    return png_image_write_to_file(&png, path.c_str(), 0, rgb, 0, nullptr) != 0;
}

} // namespace platform::png
