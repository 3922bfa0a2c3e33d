// Page screenshots: a view drawn into a picture, halved, written as a PNG file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace kestrel {

// Draws the view the way the headless view model can: the view's bounds filled with its
// background colour, then every visible subview's background and run-time image, each
// blended by its alpha, parents under children.
platform::ui::Image renderView(const platform::ui::View& view);

// The picture redrawn at the size (at least one pixel each way), averaging the source
// pixels each target pixel covers.
platform::ui::Image imageWithImageScaledToSize(const platform::ui::Image& image,
                                               platform::ui::Size size);

// Seven characters: upper-case letters "A".."Y" except the sixth, a digit "0".."8".
// `random` supplies the draws.
std::string screenshotName(const std::function<unsigned()>& random);

} // namespace kestrel
