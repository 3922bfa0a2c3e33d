#include "platform/UserDefaults.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Base64.h"
#include "platform/Log.h"

namespace platform {

namespace {

// Data values are kept as a one-key object so that they stay apart from strings.
constexpr const char* kDataKey = "$data";

std::atomic<UserDefaults*> standardDefaults{nullptr};

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, int mode) {
    namespace fs = std::filesystem;
    fs::path target(path);
    fs::path dir = target.parent_path();
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        klog("cannot write %@: %@", tmp, std::strerror(errno));
        return false;
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        klog("cannot write %@: %@", path, std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

UserDefaults& UserDefaults::standard() {
    if (UserDefaults* d = standardDefaults.load())
        return *d;
    // Without a host (a unit test that forgot) the store lives in memory only.
    static JsonUserDefaults fallback("");
    return fallback;
}

void UserDefaults::setStandard(UserDefaults* defaults) {
    standardDefaults.store(defaults);
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
    setObject(key, value);
}
void UserDefaults::setInteger(const std::string& key, std::int64_t value) {
    setObject(key, value);
}
void UserDefaults::setDouble(const std::string& key, double value) {
    setObject(key, value);
}
void UserDefaults::setBool(const std::string& key, bool value) {
    setObject(key, value);
}
void UserDefaults::setDictionary(const std::string& key, const Dictionary& value) {
    setObject(key, value);
}

void UserDefaults::setData(const std::string& key, const Data& value) {
    nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
    wrapped[kDataKey] = base64Encode(std::string(value.begin(), value.end()));
    setObject(key, wrapped);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->is_string())
        return v->get<std::string>();
    return std::nullopt;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v)
        return 0;
    if (v->is_number_integer() || v->is_number_unsigned())
        return v->get<std::int64_t>();
    if (v->is_number_float())
        return static_cast<std::int64_t>(v->get<double>());
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    if (v->is_string())
        return std::strtoll(v->get<std::string>().c_str(), nullptr, 10);
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v)
        return 0;
    if (v->is_number())
        return v->get<double>();
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    if (v->is_string())
        return std::strtod(v->get<std::string>().c_str(), nullptr);
    return 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0;
    if (v->is_string()) {
        std::string s = v->get<std::string>();
        return s == "YES" || s == "yes" || s == "true" || std::strtol(s.c_str(), nullptr, 10) != 0;
    }
    return false;
}

std::optional<UserDefaults::Dictionary>
UserDefaults::dictionaryForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->is_object() && !v->contains(kDataKey))
        return *v;
    return std::nullopt;
}

std::optional<UserDefaults::Data> UserDefaults::dataForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->is_object() && v->size() == 1 && v->contains(kDataKey) &&
        (*v)[kDataKey].is_string()) {
        auto bytes = base64Decode((*v)[kDataKey].get<std::string>());
        if (bytes)
            return Data(bytes->begin(), bytes->end());
    }
    return std::nullopt;
}

JsonUserDefaults::JsonUserDefaults(std::string path) : path_(std::move(path)) {
    load();
}

void JsonUserDefaults::load() {
    namespace fs = std::filesystem;
    if (path_.empty() || !fs::exists(path_))
        return;
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::string aside = path_ + ".corrupt-" + std::to_string(stamp);
    std::error_code ec;
    fs::rename(path_, aside, ec);
    klog("settings file %@ is corrupt, moved aside to %@; starting with empty settings", path_,
         aside);
}

bool JsonUserDefaults::hasKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

void JsonUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::vector<std::string> JsonUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = values_.begin(); it != values_.end(); ++it)
        out.push_back(it.key());
    return out;
}

std::optional<nlohmann::ordered_json> JsonUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return *it;
}

void JsonUserDefaults::setObject(const std::string& key, nlohmann::ordered_json value) {
    std::lock_guard lock(mutex_);
    if (value.is_null())
        values_.erase(key);
    else
        values_[key] = std::move(value);
}

bool JsonUserDefaults::synchronize() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = values_.dump(2);
    }
    if (path_.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    return writeFileAtomically(path_, text);
}

} // namespace platform
