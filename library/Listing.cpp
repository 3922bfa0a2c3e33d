#include "library/Listing.h"

namespace kestrel {

bool listingHides(const std::string& name) {
    if (name.ends_with(".aud") || name.ends_with(".srt") || name.ends_with(".vtt") ||
        name.starts_with(".") || name.starts_with("blank") || name.starts_with("tempFile"))
        return true;
    // A database's working files (write-ahead log, its index, a journal) are no media.
    return name.ends_with(".db-wal") || name.ends_with(".db-shm") || name.ends_with(".db-journal");
}

} // namespace kestrel
