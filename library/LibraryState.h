// What the library grid (controller/library/Grid.cpp) owns: the folder shown, its entries, Play All
// and the info panel of a chosen file. Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/Video.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

// Tile names that are not files to open.
// The way back to the documents folder, listed in every folder below it.
inline constexpr std::string_view kHomeTile = "Home";
// An entry of this name is the tools tile: it opens the tools menu (Play All, …).
inline constexpr std::string_view kToolsTile = "zzz+";

struct LibraryState {
    // The folder shown.
    std::string curDir;
    std::vector<std::string> names;
    std::vector<Video> videos;
    // Where each title's records lie in `videos`, in order, and how many records it describes;
    // built with them by updateGrid.
    std::unordered_map<std::string, std::vector<size_t>> videosByTitle;
    size_t videosByTitleCount = 0;
    int gridSelection = 0;
    // Play All: the names to play, in order, and the one playing.
    std::vector<std::string> vidPlaylist;
    int vidPlaylistPos = 0;
    // The files the application is writing right now (by path), with the fraction done: the
    // only entries shown as still in production.
    std::unordered_map<std::string, float> inProduction;
    // Why the last optimiser run of a file (by its path) failed; cleared by a run that works.
    std::unordered_map<std::string, std::string> optimizeFailures;

    // ---- Views ----
    std::shared_ptr<platform::ui::GridView> videoGrid;
    // The info panel of a chosen file.
    std::shared_ptr<platform::ui::View> playerControls;
    std::shared_ptr<platform::ui::View> vidInfoInnerView, intView, vidInfoSettingsView, hdView;
    std::shared_ptr<platform::ui::Switch> intSwitch, hdSwitch;
    std::shared_ptr<platform::ui::Label> vidInfoHeader, vidInfoFooter, vidInfoFilename;
    std::shared_ptr<platform::ui::ImageView> vidInfoImage;
    std::shared_ptr<platform::ui::Button> uiPlayHD, uiPlaySD;
    std::shared_ptr<platform::ui::Button> uiInternetFile, uiInfoFile, optimizeVideo;
    std::shared_ptr<platform::ui::Button> renameButton, deleteButton, closeInfoButton;
};

} // namespace kestrel
