// The transfer server's web pages ship as one ZIP archive that start-up unpacks.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

// Writes every entry of the archive below `root`: folders made as needed, existing files
// overwritten, "\" in names read as "/", modification times taken from the archive.
// Entries whose names would land outside `root` (absolute, or with a ".." part) are
// skipped with a log line. Returns the number of files written, or −1 when the archive
// cannot be opened.
int extractWebRoot(const std::string& archive, const std::string& root);

// Where the transfer server's pages are unpacked: the cache folder (the bundle stays as
// installed, read-only).
std::string webRootFolder();
// The folder the transfer server serves from: the unpacked pages once they are there, the
// bundle's own copy of them before.
std::string servedWebRoot();

// Packs the files below `folder` (relative names with "/") into a new archive at `archive`.
bool zipFolder(const std::string& folder, const std::string& archive);

} // namespace kestrel
