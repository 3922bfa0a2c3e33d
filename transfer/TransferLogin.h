// The one account the transfer servers accept.
#pragma once

#include <string>

namespace kestrel {

struct FtpLogin {
    std::string user;
    std::string password;
};

// Compares every byte, so the time taken does not tell how much of a guess was right. An
// empty secret matches nothing.
bool sameSecret(const std::string& given, const std::string& secret);

} // namespace kestrel
