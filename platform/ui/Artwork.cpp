/*
 * Supplies the two things that artworkFor, in the header, resolves a name with: the table of names
 * the icon theme draws, and the stem that leads to an SVG of the bundle. The table is searched
 * before the stem is used, so a name listed here gets the theme's icon even if the bundle holds a
 * drawing for it.
 */
#include "platform/ui/Artwork.h"

namespace platform::ui {

std::string artworkStem(const std::string& name) {
    std::string stem = name;
    // The folder goes first, since otherwise a dot in it would count as the extension's:
    // "a.b/play" would end up as "a".
    if (auto slash = stem.rfind('/'); slash != std::string::npos)
        stem.erase(0, slash + 1);
    if (auto dot = stem.rfind('.'); dot != std::string::npos)
        stem.erase(dot);
    // This must follow the extension's removal, because the suffix is only recognised at the very
    // end.
    if (stem.ends_with("@2x"))
        stem.erase(stem.size() - 3);
    return stem;
}

// Built on the first call and shared by later ones. Names match whole, extension included, so
// "play64" does not find "play64.png".
const std::vector<ThemedArtwork>& themedArtwork() {
    using T = ArtworkTint;
    // Controls over the playing picture and the dark status strip are light; the browser's
    // and the library's controls take the accent colour.
    static const std::vector<ThemedArtwork> table = {
        {"play64.png", "media-playback-start-symbolic", T::Light},
        {"pause64.png", "media-playback-pause-symbolic", T::Light},
        {"arrow_left.png", "go-previous-symbolic", T::Accent},
        {"arrow_right.png", "go-next-symbolic", T::Accent},
        {"thin_arrow_left.png", "go-previous-symbolic", T::Accent},
        {"arrow-up-01-128.png", "go-up-symbolic", T::Accent},
        {"house.png", "go-home-symbolic", T::Accent},
        {"reload.png", "view-refresh-symbolic", T::Accent},
        {"plus.png", "list-add-symbolic", T::Accent},
        {"close.png", "window-close-symbolic", T::Accent},
        {"morewhite.png", "view-more-symbolic", T::Light},
        // A toolbar's "More" item, which the window adds where items do not fit.
        {"more-items", "view-more-horizontal-symbolic", T::Accent},
        {"Library_256x256-32.png", "user-bookmarks-symbolic", T::Accent},
        {"Fav_256x256-32.png", "bookmark-new-symbolic", T::Accent},
        {"Security_256x256-32.png", "security-high-symbolic", T::Accent},
        {"Globe_256x256-32.png", "web-browser-symbolic", T::Accent},
        {"Safari_256x256-32.png", "computer-symbolic", T::Accent},
        {"Mouse_Options_256x256-32.png", "phone-symbolic", T::Accent},
        {"Video_2_256x256-32.png", "video-x-generic-symbolic", T::Accent},
        {"audio_microphone.png", "audio-input-microphone-symbolic", T::Dark},
        {"people_.png", "system-users-symbolic", T::Dark},
        {"globe.png", "web-browser-symbolic", T::Dark},
        {"battery100.png", "battery-full-symbolic", T::Light},
        {"battery66.png", "battery-good-symbolic", T::Light},
        {"battery33.png", "battery-low-symbolic", T::Light},
        {"batter20.png", "battery-caution-symbolic", T::Light},
        {"batter10.png", "battery-empty-symbolic", T::Light},
        {"batterycharge.png", "battery-full-charging-symbolic", T::Light},
    };
    return table;
}

} // namespace platform::ui
