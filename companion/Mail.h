// Mail through the configured SMTP relay (libcurl), for the Kindle converter.
#pragma once

#include <string>

namespace companion {

// One plain address: "local@domain.tld" with letters, digits, ".", "_", "+" and "-" in the
// local part and a domain of at least two labels. Anything else (a second address, a
// comma, blanks, CR or LF, angle brackets, quotes, "%" routing) is refused, so the address
// cannot add recipients or header lines.
bool isPlainAddress(const std::string& address);

struct MailSettings {
    std::string url; // "smtp://host:port" or "smtps://host:port"
    std::string from;
    std::string user;
    std::string password;
    long timeoutMs = 20000;
};

struct Attachment {
    std::string fileName;
    std::string type;
    std::string bytes;
};

// Sends a short text with one attachment. False with the relay's reason in `error`.
bool sendMail(const MailSettings& settings, const std::string& to, const std::string& subject,
              const std::string& text, const Attachment& attachment, std::string& error);

} // namespace companion
