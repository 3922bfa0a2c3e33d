/*
 * Keeps the Usenet server settings in the user defaults and the password in the keychain. Loading
 * first moves a password still held in the defaults to the keychain, then fills a plain struct;
 * saving writes that struct back and reports whether the keychain took the password. Port, threads
 * and speed limit stay as text, and become bounded numbers only when the engine is set up from
 * them.
 */
#include "usenet/NzbSettings.h"

#include <limits>

#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace kestrel {

using platform::klog;
using platform::UserDefaults;

// Skips blanks and tabs, then reads digits up to the first other character: " 563x" gives 563,
// while "", "abc" and "-5" give 0. The result is never negative, so callers check only the upper
// bound.
int64_t leadingInteger(const std::string& text) {
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return 0;
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        int digit = text[at] - '0';
        // Tested before multiplying, since signed overflow is undefined; a number too long stops
        // at the maximum.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::numeric_limits<int64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

bool NzbSettings::configured() {
    return UserDefaults::standard().hasKey(hostKey);
}

void NzbSettings::movePasswordToKeychain() {
    auto& defaults = UserDefaults::standard();
    auto old = defaults.stringForKey(oldPasswordKey);
    if (!old)
        return;
    auto& keychain = platform::Keychain::shared();
    // A password already in the keychain wins; the old one is then just dropped.
    if (!keychain.password(keychainService, keychainAccount)) {
        if (!keychain.setPassword(keychainService, keychainAccount, *old)) {
            // Kept where it is rather than lost; the next start tries again.
            klog("the Usenet password could not be moved to the keychain");
            return;
        }
    }
    defaults.removeObjectForKey(oldPasswordKey);
    defaults.synchronize();
    klog("the Usenet password was moved to the keychain");
}

NzbSettings NzbSettings::load() {
    movePasswordToKeychain();
    auto& defaults = UserDefaults::standard();
    NzbSettings s;
    s.host = defaults.stringForKey(hostKey).value_or("");
    s.port = defaults.stringForKey(portKey).value_or("");
    s.username = defaults.stringForKey(usernameKey).value_or("");
    s.threads = defaults.stringForKey(threadsKey).value_or("");
    s.ssl = defaults.stringForKey(sslKey).value_or("") == "YES";
    s.speedLimit = defaults.stringForKey(speedLimitKey).value_or("");
    s.trustFile = defaults.stringForKey(trustFileKey).value_or("");
    // The old defaults entry still serves when the move above failed.
    s.password = platform::Keychain::shared()
                     .password(keychainService, keychainAccount)
                     .value_or(defaults.stringForKey(oldPasswordKey).value_or(""));
    return s;
}

bool NzbSettings::save() const {
    auto& defaults = UserDefaults::standard();
    defaults.setString(hostKey, host);
    defaults.setString(portKey, port);
    defaults.setString(usernameKey, username);
    defaults.setString(threadsKey, threads);
    defaults.setString(sslKey, ssl ? "YES" : "NO");
    defaults.setString(speedLimitKey, speedLimit);
    if (trustFile.empty())
        defaults.removeObjectForKey(trustFileKey);
    else
        defaults.setString(trustFileKey, trustFile);
    auto& keychain = platform::Keychain::shared();
    // Clearing the password also succeeds when the delete fails but the keychain holds none.
    bool stored = password.empty()
                      ? keychain.deletePassword(keychainService, keychainAccount) ||
                            !keychain.password(keychainService, keychainAccount)
                      : keychain.setPassword(keychainService, keychainAccount, password);
    if (stored)
        defaults.removeObjectForKey(oldPasswordKey);
    else
        klog("the Usenet password could not be stored in the keychain");
    defaults.synchronize();
    return stored;
}

// Out of range gives 0 instead of a truncated port: "70000" becomes 0.
int NzbSettings::portNumber() const {
    int64_t v = leadingInteger(port);
    return v > 65535 ? 0 : static_cast<int>(v);
}

int NzbSettings::threadCount() const {
    // More connections than any news server grants one account would only be refused.
    int64_t v = leadingInteger(threads);
    return static_cast<int>(v > 64 ? 64 : v);
}

// Takes KiB and returns bytes: "500" gives 512000. A figure whose product would overflow gives 0.
int64_t NzbSettings::speedLimitBytes() const {
    int64_t kib = leadingInteger(speedLimit);
    return kib > (std::numeric_limits<int64_t>::max() >> 10) ? 0 : kib * 1024;
}

} // namespace kestrel
