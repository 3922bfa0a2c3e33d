// The start page's tiles, by edition: the most visited addresses with their pictures, and
// the fixed tiles the edition has.
#pragma once

#include <string>
#include <vector>

#include "core/CustomURL.h"
#include "core/Editions.h"

namespace kestrel {

// At most this many history rows become tiles.
inline constexpr std::size_t kStartPageHistoryTiles = 10;

// The tiles in order. `history` are the most visited rows, most visited first; each tile's
// picture is in `screenshot`: a file path (beginning with "/") or an image resource's name.
// Fixed tiles have frequency 0, history tiles 1.
std::vector<CustomURL> startPageTiles(const Edition& edition, const std::vector<CustomURL>& history,
                                      const std::string& downloadsPageAddress,
                                      const std::string& settingsPageAddress);

} // namespace kestrel
