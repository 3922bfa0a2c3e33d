// Generic password items (service, account) → secret. Values are never logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class Keychain {
public:
    virtual ~Keychain() = default;

    static Keychain& shared();
    static void setShared(Keychain* keychain);

    virtual bool setPassword(const std::string& service, const std::string& account,
                             const std::string& password) = 0;
    virtual std::optional<std::string> password(const std::string& service,
                                                const std::string& account) const = 0;
    virtual bool deletePassword(const std::string& service, const std::string& account) = 0;
};

// One file per item, mode 0600, in a folder of mode 0700. The file name is derived from
// the service and account, so no item name can point outside the folder.
class FileKeychain : public Keychain {
public:
    explicit FileKeychain(std::string folder);

    bool setPassword(const std::string& service, const std::string& account,
                     const std::string& password) override;
    std::optional<std::string> password(const std::string& service,
                                        const std::string& account) const override;
    bool deletePassword(const std::string& service, const std::string& account) override;

    std::string itemPath(const std::string& service, const std::string& account) const;
    const std::string& folder() const { return folder_; }

    struct Item {
        std::string service, account, password;
    };
    // Every readable item of the folder; damaged files are left out.
    std::vector<Item> items() const;

private:
    std::string folder_;
};

} // namespace platform
