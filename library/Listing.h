// Which names the library grid never lists.
#pragma once

#include <string>

namespace kestrel {

// Companion sound and subtitle files (shown with their video), hidden files, working files
// ("tempFile…", "blank…") and a database's working files.
bool listingHides(const std::string& name);

} // namespace kestrel
