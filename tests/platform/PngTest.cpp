/*
 * Encodes small pictures to PNG and decodes them again, both in memory and by way of a file, then
 * feeds in sizes and bytes that must be refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Png.h"

namespace png = platform::png;

TEST(Png, PicturesSurviveEncodingAndFilesReadBack) {
    platform::ui::Image img;
    img.width = 3;
    img.height = 2;
    // Each pixel differs, the third being 80, 7, 253, 128, so swapped pixels or channels would
    // show. The half-transparent alpha must not alter the colours.
    for (int i = 0; i < img.width * img.height; ++i)
        img.rgba.insert(img.rgba.end(), {static_cast<unsigned char>(i * 40), 7,
                                         static_cast<unsigned char>(255 - i), 128});
    auto bytes = png::encode(img);
    ASSERT_TRUE(bytes);
    auto back = png::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 3);
    EXPECT_EQ(back->height, 2);
    EXPECT_EQ(back->rgba, img.rgba);

    std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    auto path = std::filesystem::temp_directory_path() / "kestrel_png_test.png";
    ASSERT_TRUE(png::writeRgbFile(path.string(), rgb.data(), 2, 2));
    std::ifstream in(path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    auto read = png::decode(file.str());
    std::filesystem::remove(path);
    ASSERT_TRUE(read);
    // The file was written from three bytes a pixel; decoding gives four, with alpha filled in as
    // 255.
    EXPECT_EQ(read->rgba, (std::vector<unsigned char>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255,
                                                      255, 9, 9, 9, 255}));
}

TEST(Png, RefusesPicturesThatDoNotAddUpAndBytesThatAreNotPng) {
    platform::ui::Image short_;
    short_.width = 2;
    short_.height = 2;
    // Two by two pixels at four bytes each need 16 bytes, so this is one short.
    short_.rgba.assign(15, 0);
    EXPECT_FALSE(png::encode(short_));
    EXPECT_FALSE(png::encode(platform::ui::Image{}));
    EXPECT_FALSE(png::decode(""));
    // The signature is right here, so the refusal has to come from what follows it.
    EXPECT_FALSE(png::decode("\x89PNG\r\n\x1a\n truncated"));
    EXPECT_FALSE(png::writeRgbFile("/nonexistent-dir/x.png", nullptr, 1, 1));
    unsigned char px[3] = {1, 2, 3};
    // The pixels are valid this time, leaving the missing directory as the cause.
    EXPECT_FALSE(png::writeRgbFile("/nonexistent-dir/x.png", px, 1, 1));
}
