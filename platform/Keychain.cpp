/*
 * Keeps secrets as JSON files and hands out the process-wide keychain. Storing, reading and
 * deleting all find an item's file through itemPath, so a change to that naming would orphan the
 * items already on disk. The JSON repeats the service and account, and both readers compare them
 * with the name asked for or the file's own name before using the secret. Nothing is cached: the
 * folder path is the only state of a FileKeychain.
 */
#include "platform/Keychain.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace platform {

namespace {

std::atomic<Keychain*> sharedKeychain{nullptr};

std::string hexOf(const std::string& s) {
    return text::toHex(s);
}

} // namespace

// The fallback is built on the first call that finds no keychain set.
Keychain& Keychain::shared() {
    if (Keychain* k = sharedKeychain.load())
        return *k;
    static FileKeychain fallback(
        (std::filesystem::temp_directory_path() / "kestrel-keychain").string());
    return fallback;
}

// Only the pointer is kept, so the keychain must outlive its use here; null brings the fallback
// back.
void Keychain::setShared(Keychain* keychain) {
    sharedKeychain.store(keychain);
}

FileKeychain::FileKeychain(std::string folder) : folder_(std::move(folder)) {}

// The "-" is no hex digit, so two pairs cannot share a name: ("a", "bc") gives 61-6263 and ("ab",
// "c") gives 6162-63.
std::string FileKeychain::itemPath(const std::string& service, const std::string& account) const {
    // Hex keeps every byte of both names and nothing of a path.
    return folder_ + "/" + hexOf(service) + "-" + hexOf(account) + ".item";
}

bool FileKeychain::setPassword(const std::string& service, const std::string& account,
                               const std::string& password) {
    std::error_code ec;
    // With an error code the call does not throw on failure; a folder that could not be made shows
    // up as a failed write below.
    std::filesystem::create_directories(folder_, ec);
    ::chmod(folder_.c_str(), 0700);
    nlohmann::json item = {{"service", service}, {"account", account}, {"password", password}};
    std::string path = itemPath(service, account);
    if (!writeFileAtomically(path, item.dump(), 0600)) {
        klog("keychain: cannot store the item for service %@", service);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    return true;
}

std::optional<std::string> FileKeychain::password(const std::string& service,
                                                  const std::string& account) const {
    std::ifstream in(itemPath(service, account), std::ios::binary);
    // An item that cannot be opened, as when none was stored, gives nullopt without a log line;
    // damaged contents are logged.
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto item = nlohmann::json::parse(text.str(), nullptr, false);
    if (item.is_discarded() || !item.is_object() || !item.contains("password") ||
        !item["password"].is_string() || item.value("service", "") != service ||
        item.value("account", "") != account) {
        klog("keychain: the item for service %@ is unreadable", service);
        return std::nullopt;
    }
    return item["password"].get<std::string>();
}

std::vector<FileKeychain::Item> FileKeychain::items() const {
    std::vector<Item> found;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        if (entry.path().extension() != ".item")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto item = nlohmann::json::parse(text.str(), nullptr, false);
        // On a non-const object, [] adds a null for a missing key, which then fails is_string. The
        // is_object test must come first, since [] with a string key throws on an array.
        if (item.is_discarded() || !item.is_object() || !item["service"].is_string() ||
            !item["account"].is_string() || !item["password"].is_string())
            continue;
        Item i{item["service"].get<std::string>(), item["account"].get<std::string>(),
               item["password"].get<std::string>()};
        // A file whose name does not match its contents was not written here.
        if (itemPath(i.service, i.account) == entry.path().string())
            found.push_back(std::move(i));
    }
    return found;
}

// Also false when there was no such item.
bool FileKeychain::deletePassword(const std::string& service, const std::string& account) {
    return ::unlink(itemPath(service, account).c_str()) == 0;
}

} // namespace platform
