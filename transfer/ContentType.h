// The media type of a file read from its first bytes, for files whose name says nothing.
#pragma once

#include <string>

namespace kestrel {

// libmagic's MIME type of the file ("video/mp4", "text/plain"); "application/octet-stream"
// when it cannot tell or the file cannot be read.
std::string contentType(const std::string& path);

} // namespace kestrel
