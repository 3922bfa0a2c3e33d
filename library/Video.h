// One listed library entry: its name, and how far along its production is (exactly 100 means
// complete; below 100 the file is still being written and the value is a 0…1 fraction).
#pragma once

#include <string>

namespace kestrel {

struct Video {
    Video(std::string location, std::string title, float progress)
        : location(std::move(location)), title(std::move(title)), progress(progress) {}
    std::string location;
    std::string title;
    float progress;
};

} // namespace kestrel
