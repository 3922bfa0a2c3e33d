// What the application delegate needs of Dropbox: the addresses from the settings, and the
// cloud-storage steps of opening a handed-over address.
#pragma once

#include <string>

#include "downloads/DropboxClient.h"

namespace kestrel {

DropboxAddresses dropboxAddresses();

// Offers the address to the shared Dropbox session, then to a new one made with the
// edition's application key. True when it was the sign-in answer (logged, with
// "App linked successfully!" when the account is now signed in).
bool offerToDropbox(const std::string& url);

} // namespace kestrel
