// Where the bundle's named images come from. Standard actions are the desktop's icon theme's
// icons, by name, so that they follow the user's theme and stay sharp at any scale; the rest
// is our own artwork, one SVG per image in the bundle's artwork/ folder.
#pragma once

#include <string>
#include <vector>

namespace platform::ui {

// The colour a one-colour (symbolic) icon takes; pictures in colour keep their own.
enum class ArtworkTint { Own, Accent, Light, Dark };

struct ArtworkSource {
    enum class Kind { Nothing, ThemeIcon, BundleFile, File };
    Kind kind = Kind::Nothing;
    // The theme's icon name, the path inside the bundle, or the file's path.
    std::string value;
    ArtworkTint tint = ArtworkTint::Own;
};

// The stem our own artwork is filed under: "folder@2x.png" → "folder".
std::string artworkStem(const std::string& name);

// Where the image named `name` comes from. Absolute paths are files of their own (thumbnails,
// screenshots); a name neither in the theme's table nor drawn by us is looked up in the
// bundle as named. `bundleHas` says whether the bundle holds a path.
template <typename Has> ArtworkSource artworkFor(const std::string& name, Has bundleHas);

// The images the interface names that the desktop's icon theme draws: {name, icon, tint}.
struct ThemedArtwork {
    const char* name;
    const char* icon;
    ArtworkTint tint;
};
const std::vector<ThemedArtwork>& themedArtwork();

template <typename Has> ArtworkSource artworkFor(const std::string& name, Has bundleHas) {
    if (name.empty())
        return {};
    if (name.front() == '/')
        return {ArtworkSource::Kind::File, name, ArtworkTint::Own};
    for (const auto& t : themedArtwork())
        if (name == t.name)
            return {ArtworkSource::Kind::ThemeIcon, t.icon, t.tint};
    const std::string drawn = "artwork/" + artworkStem(name) + ".svg";
    if (bundleHas(drawn))
        return {ArtworkSource::Kind::BundleFile, drawn, ArtworkTint::Own};
    if (bundleHas(name))
        return {ArtworkSource::Kind::BundleFile, name, ArtworkTint::Own};
    return {};
}

} // namespace platform::ui
