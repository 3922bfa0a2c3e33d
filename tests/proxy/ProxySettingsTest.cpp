// The stored proxy settings: passwords in the keychain, the settings password as a hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "proxy/ProxySettings.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file's bytes under a folder, one after the other.
std::string everything(const fs::path& folder) {
    std::string all;
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            all += readAll(entry.path());
    return all;
}

class StoredSettings : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrel-proxy-XXXXXX").string();
        home = ::mkdtemp(pattern.data());
        defaults = std::make_unique<platform::JsonUserDefaults>(home + "/prefs.json");
        keychain = std::make_unique<platform::FileKeychain>(home + "/keychain");
        platform::UserDefaults::setStandard(defaults.get());
        platform::Keychain::setShared(keychain.get());
    }
    void TearDown() override {
        platform::UserDefaults::setStandard(nullptr);
        platform::Keychain::setShared(nullptr);
        fs::remove_all(home);
    }
    // The store as a later run reads it from its file.
    std::unique_ptr<platform::JsonUserDefaults> reread() {
        return std::make_unique<platform::JsonUserDefaults>(home + "/prefs.json");
    }

    std::string home;
    std::unique_ptr<platform::JsonUserDefaults> defaults;
    std::unique_ptr<platform::FileKeychain> keychain;
};

} // namespace

TEST_F(StoredSettings, AnOldDefaultsProxyPasswordMovesToTheKeychainOnFirstRead) {
    defaults->setString("proxyPassword", "old secret");
    defaults->synchronize();

    EXPECT_EQ(proxystore::proxyPassword(), "old secret");
    EXPECT_FALSE(reread()->hasKey("proxyPassword"));
    EXPECT_EQ(readAll(home + "/prefs.json").find("old secret"), std::string::npos);
    EXPECT_EQ(proxystore::proxyPassword(), "old secret"); // now from the keychain

    ASSERT_TRUE(proxystore::setProxyPassword("new secret"));
    EXPECT_EQ(proxystore::proxyPassword(), "new secret");
    EXPECT_EQ(readAll(home + "/prefs.json").find("new secret"), std::string::npos);
}

TEST_F(StoredSettings, TheSettingsPasswordIsKeptAsASaltedHashOnly) {
    EXPECT_FALSE(proxystore::hasSettingsPassword());
    EXPECT_FALSE(proxystore::checkSettingsPassword(""));

    ASSERT_TRUE(proxystore::setSettingsPassword("open sesame"));
    EXPECT_TRUE(proxystore::hasSettingsPassword());
    EXPECT_TRUE(proxystore::checkSettingsPassword("open sesame"));
    for (const char* wrong : {"", "open sesam", "open sesame ", "OPEN SESAME"})
        EXPECT_FALSE(proxystore::checkSettingsPassword(wrong)) << wrong;
    EXPECT_EQ(everything(home).find("open sesame"), std::string::npos);

    // The same password twice gives two different stored forms (the salt).
    EXPECT_NE(proxystore::hashPassword("same"), proxystore::hashPassword("same"));

    proxystore::removeSettingsPassword();
    EXPECT_FALSE(proxystore::hasSettingsPassword());
}

TEST_F(StoredSettings, AnOldClearTextSettingsPasswordIsHashedIntoTheKeychain) {
    defaults->setString("settingsPassword", "legacy");
    defaults->synchronize();

    EXPECT_TRUE(proxystore::hasSettingsPassword());
    EXPECT_FALSE(reread()->hasKey("settingsPassword"));
    EXPECT_TRUE(proxystore::checkSettingsPassword("legacy"));
    EXPECT_FALSE(proxystore::checkSettingsPassword("legacy2"));
    EXPECT_EQ(everything(home).find("legacy"), std::string::npos);
}

TEST_F(StoredSettings, DamagedStoredHashesMatchNothing) {
    const std::string good = proxystore::hashPassword("pw");
    ASSERT_TRUE(proxystore::verifyPassword(good, "pw"));
    std::string flipped = good;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    const std::string damaged[] = {
        "",
        "pw",
        "pbkdf2-sha256$",
        "pbkdf2-sha256$100000$$",
        "pbkdf2-sha256$0$00$" + std::string(64, '0'),
        "pbkdf2-sha256$-5$00$" + std::string(64, '0'),
        "pbkdf2-sha256$99999999999$00$" + std::string(64, '0'),
        "pbkdf2-sha256$1000$zz$" + std::string(64, '0'),
        "pbkdf2-sha256$1000$00$abc",
        "md5$1000$00$" + std::string(64, '0'),
        flipped,
    };
    for (const auto& stored : damaged)
        EXPECT_FALSE(proxystore::verifyPassword(stored, "pw")) << stored;
}
