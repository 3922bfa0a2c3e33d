// The toolbar background images the service offers as themes: drawn here, encoded as JPEG.
#pragma once

#include <string>
#include <vector>

namespace companion {

struct Theme {
    std::string name;  // file name without ".jpg"; "default" is the default theme
    std::string label; // shown on the settings page
    unsigned char top[3];
    unsigned char bottom[3];
};

const std::vector<Theme>& themes();

// The theme's image as JPEG bytes (1024 × 128: a vertical gradient with a soft wave);
// empty for an unknown name.
std::string themeJpeg(const std::string& name);

} // namespace companion
