// The bundle's named images as the window draws them: rendered at the device pixels they
// take on screen, so that icons and our SVG artwork stay sharp at any scale.
#pragma once

#include <string>

#include "platform/ui/Artwork.h"
#include "platform/ui/View.h"

typedef struct _cairo_surface cairo_surface_t;

namespace platform::gtk {

// Where `name` comes from, with the bundle in `bundleDir` and the desktop's icon theme.
ui::ArtworkSource findArtwork(const std::string& name, const std::string& bundleDir);

// The picture of `name` fitting `width` × `height` device pixels (its aspect kept), one-colour
// icons in their table's tint (`accent` unless light or dark); null when neither the bundle nor the
// theme can show it. The caller owns it.
cairo_surface_t* renderArtwork(const std::string& name, const std::string& bundleDir, int width,
                               int height, ui::Color accent);

} // namespace platform::gtk
