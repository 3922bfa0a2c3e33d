// The Usenet server settings: texts in the user-defaults store, the password in the keychain.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

struct NzbSettings {
    static constexpr const char* hostKey = "nzbHost";
    static constexpr const char* portKey = "nzbPort";
    static constexpr const char* usernameKey = "nzbUsername";
    // Where earlier versions kept the password in the clear; moved to the keychain.
    static constexpr const char* oldPasswordKey = "nzbPassword";
    static constexpr const char* threadsKey = "nzbThreads";
    static constexpr const char* sslKey = "nzbSsl";
    static constexpr const char* speedLimitKey = "nzbSpeedLimit";
    // A PEM certificate (a server's own, or the authority that signed it) trusted besides the
    // system's roots: for a server with a self-signed certificate.
    static constexpr const char* trustFileKey = "nzbTrustCertificate";
    static constexpr const char* keychainService = "Usenet";
    static constexpr const char* keychainAccount = "nzbPassword";

    std::string host;
    std::string port;
    std::string username;
    std::string password;
    std::string threads;
    bool ssl = false;
    std::string speedLimit; // KiB per second; empty or 0: no limit
    std::string trustFile;  // path of a PEM certificate to trust; empty: the system's roots only

    // A server is configured once a host was stored.
    static bool configured();
    // The stored settings; the password from the keychain (moving an old stored one there).
    static NzbSettings load();
    // Stores every value, the password in the keychain only, and writes the store out. False
    // when the keychain refused the password (the other values are stored all the same).
    bool save() const;
    // Moves a password stored by an earlier version into the keychain (unless the keychain
    // holds one already) and removes it from the settings.
    static void movePasswordToKeychain();

    // The numbers as the settings' texts read: their leading digits, 0 when there are none.
    int portNumber() const;
    int threadCount() const;
    int64_t speedLimitBytes() const;
};

// Leading decimal digits of a text (after blanks) as an integer, 0 when there are none; large
// values saturate.
int64_t leadingInteger(const std::string& text);

} // namespace kestrel
