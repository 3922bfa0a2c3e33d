/*
 * Keeps the proxy settings: texts are read from the user defaults, and both passwords live under
 * one keychain service. A password lookup tries the keychain first and then an old defaults value,
 * which it takes out of the defaults and stores in the keychain, so even a plain read can write.
 * The settings password goes through hashPassword on the way in and verifyPassword on each check;
 * the proxy password is stored as given.
 */
#include "proxy/ProxySettings.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace kestrel::proxystore {

using platform::Keychain;
using platform::UserDefaults;

namespace {

constexpr const char* kService = "proxy";
// Written into each stored hash and read back from there by verifyPassword, so a new count leaves
// existing hashes valid.
constexpr int kIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string toHex(const unsigned char* bytes, size_t n) {
    return platform::text::toHex({reinterpret_cast<const char*>(bytes), n});
}

// Gives nothing for an odd length or a character that is not hex, while an empty text gives an
// empty value. "4a" becomes 4 * 16 + 10 = 74.
std::optional<std::string> fromHex(const std::string& hex) {
    if (hex.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = hex[j];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return std::nullopt;
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
    }
    return out;
}

std::string derive(const std::string& password, const std::string& salt, int iterations) {
    unsigned char out[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out,
                          out) != 1)
        return {};
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// A value an older version left in the defaults: taken out, whatever becomes of it.
std::optional<std::string> takeOldDefault(const char* key) {
    auto& defaults = UserDefaults::standard();
    if (!defaults.hasKey(key))
        return std::nullopt;
    std::optional<std::string> value = defaults.stringForKey(key);
    // After this the returned value is the one copy left, so a caller that wants it kept must
    // store it.
    defaults.removeObjectForKey(key);
    defaults.synchronize();
    return value;
}

std::optional<std::string> storedSettingsHash() {
    if (auto stored = Keychain::shared().password(kService, kSettingsPassword))
        return stored;
    if (auto old = takeOldDefault(kSettingsPassword); old && !old->empty()) {
        platform::klog("settings password moved to the keychain");
        std::string hash = hashPassword(*old);
        Keychain::shared().setPassword(kService, kSettingsPassword, hash);
        return hash;
    }
    return std::nullopt;
}

} // namespace

std::string text(const char* key) {
    return UserDefaults::standard().stringForKey(key).value_or("");
}

std::string enabled() {
    return text(kProxyEnabled);
}

bool isStored() {
    return UserDefaults::standard().hasKey(kProxyEnabled);
}

std::string proxyPassword() {
    if (auto stored = Keychain::shared().password(kService, kProxyPassword))
        return *stored;
    // An empty old value is moved as well, unlike an empty settings password, which counts as
    // none.
    if (auto old = takeOldDefault(kProxyPassword)) {
        platform::klog("proxy password moved to the keychain");
        Keychain::shared().setPassword(kService, kProxyPassword, *old);
        return *old;
    }
    return {};
}

bool setProxyPassword(const std::string& password) {
    if (UserDefaults::standard().hasKey(kProxyPassword)) {
        UserDefaults::standard().removeObjectForKey(kProxyPassword);
        UserDefaults::standard().synchronize();
    }
    return Keychain::shared().setPassword(kService, kProxyPassword, password);
}

bool hasSettingsPassword() {
    return storedSettingsHash().has_value();
}

bool checkSettingsPassword(const std::string& attempt) {
    auto stored = storedSettingsHash();
    return stored && verifyPassword(*stored, attempt);
}

bool setSettingsPassword(const std::string& password) {
    takeOldDefault(kSettingsPassword);
    return Keychain::shared().setPassword(kService, kSettingsPassword, hashPassword(password));
}

void removeSettingsPassword() {
    // Left in the defaults, an old password would be hashed into the keychain at the next lookup
    // and be in force again.
    takeOldDefault(kSettingsPassword);
    Keychain::shared().deletePassword(kService, kSettingsPassword);
}

std::string hashPassword(const std::string& password) {
    // A fresh salt on each call gives the same password a different stored text, so two stored
    // forms cannot be compared directly.
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1)
        return {};
    std::string hash =
        derive(password, std::string(reinterpret_cast<char*>(salt), sizeof salt), kIterations);
    if (hash.empty())
        return {};
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + toHex(salt, sizeof salt) + "$" +
           toHex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

bool verifyPassword(const std::string& stored, const std::string& attempt) {
    // pbkdf2-sha256$<iterations>$<salt>$<hash>
    const std::string tag = "pbkdf2-sha256$";
    if (stored.rfind(tag, 0) != 0)
        return false;
    // a, b and c mark the fields: with 100000 iterations and a 16-byte salt, the count starts at
    // 14, and the "$" signs after it and after the salt are at 20 and 53.
    size_t a = tag.size();
    size_t b = stored.find('$', a);
    size_t c = b == std::string::npos ? b : stored.find('$', b + 1);
    if (c == std::string::npos)
        return false;
    char* end = nullptr;
    long iterations = std::strtol(stored.c_str() + a, &end, 10);
    // The number must fill its whole field; the upper bound keeps the derivation's time limited
    // and the cast to int exact.
    if (end != stored.c_str() + b || iterations < 1 || iterations > 10000000)
        return false;
    auto salt = fromHex(stored.substr(b + 1, c - b - 1));
    auto expected = fromHex(stored.substr(c + 1));
    if (!salt || !expected || expected->size() != kHashBytes)
        return false;
    std::string actual = derive(attempt, *salt, static_cast<int>(iterations));
    // A failed derive gives an empty string, which the size test turns away before the bytes are
    // read; CRYPTO_memcmp's time does not depend on where they differ.
    return actual.size() == expected->size() &&
           CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

} // namespace kestrel::proxystore
