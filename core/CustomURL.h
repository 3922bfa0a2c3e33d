// One history or bookmark row as the browser passes it around.
#pragma once

#include <string>

namespace kestrel {

struct CustomURL {
    std::string url;
    std::string title;
    int frequency = 0;
    std::string screenshot;

    CustomURL() = default;
    CustomURL(std::string address, std::string title, int frequency)
        : url(std::move(address)), title(std::move(title)), frequency(frequency) {}
    void setScreenshot(std::string path) { screenshot = std::move(path); }
    bool operator==(const CustomURL&) const = default;
};

} // namespace kestrel
