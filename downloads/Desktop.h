// Hands a web address to the desktop's own browser.
#pragma once

#include <string>

namespace kestrel {

// Only "http" and "https" addresses are handed on, as one argument to xdg-open (never
// through a shell). False (logged) when the address is refused or nothing could open it.
bool openInDesktopBrowser(const std::string& url);

} // namespace kestrel
