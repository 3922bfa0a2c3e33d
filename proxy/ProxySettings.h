// What the user sets for proxy browsing, and the per-request options of the proxy protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// Per-request options. A record with these values is made wherever one is needed; nothing
// changes them.
struct ProxySettings {
    std::uint8_t spoofUserAgent = 0;
    bool dntHeader = false;
    bool usePipelining = true;
    std::vector<std::string> sslWhitelistedDomains;
};

// The stored proxy settings: texts in the user-defaults store, the two passwords in the
// keychain. The proxy password is kept as it is (the proxy needs it); the settings password
// only as a salted hash, since it is only ever compared.
namespace proxystore {

inline constexpr const char* kProxyEnabled = "proxyEnabled";
inline constexpr const char* kProxyHost = "proxyHost";
inline constexpr const char* kProxyPort = "proxyPort";
inline constexpr const char* kProxyType = "proxyType";
inline constexpr const char* kProxyUsername = "proxyUsername";
inline constexpr const char* kProxyPassword = "proxyPassword";
inline constexpr const char* kSettingsPassword = "settingsPassword";

// A text setting; empty when absent.
std::string text(const char* key);
// "YES", "NO", "DEFAULT", or empty when nothing is stored.
std::string enabled();
bool isStored();

// The proxy password: the keychain's item; an older store's defaults value is moved into the
// keychain (and out of the defaults) the first time it is read.
std::string proxyPassword();
// Stores it in the keychain and makes sure no copy stays in the defaults.
bool setProxyPassword(const std::string& password);

// The settings password. An older store's clear-text value is hashed into the keychain the
// first time it is looked at.
bool hasSettingsPassword();
// Compares in constant time against the stored hash; false when none is set.
bool checkSettingsPassword(const std::string& attempt);
bool setSettingsPassword(const std::string& password);
void removeSettingsPassword();

// The stored form of a password: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& stored, const std::string& attempt);

} // namespace proxystore

} // namespace kestrel
