// The keychain in the desktop's keyring: generic password items stored in the Secret
// Service (GNOME Keyring, KeePassXC, …) through libsecret, so that no password sits in a
// file in the clear. Items carry the service, the account and the owner (one keychain folder
// per home), so that two homes never see each other's items.
#pragma once

#include <memory>
#include <string>

#include "platform/Keychain.h"

namespace platform {

class SecretServiceKeychain : public Keychain {
public:
    // The session's Secret Service with an unlocked default collection, for the keychain
    // that would otherwise live in `owner` (a folder path: it names the home); null when
    // there is no session bus, no service answers or its default collection is locked, so
    // that nothing ever waits on a prompt.
    static std::unique_ptr<SecretServiceKeychain> connect(const std::string& owner);

    bool setPassword(const std::string& service, const std::string& account,
                     const std::string& password) override;
    std::optional<std::string> password(const std::string& service,
                                        const std::string& account) const override;
    bool deletePassword(const std::string& service, const std::string& account) override;

    // Moves every readable item of the file keychain into the keyring; each file goes once
    // its item is stored. Returns the number moved.
    int moveItemsFrom(FileKeychain& files);

private:
    explicit SecretServiceKeychain(std::string owner) : owner_(std::move(owner)) {}
    std::string owner_;
};

// The keychain the program uses: the keyring when one answers, with the file keychain's items
// moved into it; otherwise the file keychain, said once in the log.
Keychain& chooseKeychain(FileKeychain& files, const std::string& owner,
                         std::unique_ptr<SecretServiceKeychain>& keyring);

} // namespace platform
