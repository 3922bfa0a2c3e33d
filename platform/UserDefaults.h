// The user-defaults store: typed values under string keys, kept in one JSON file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class UserDefaults {
public:
    using Dictionary = nlohmann::ordered_json;
    using Data = std::vector<std::uint8_t>;

    virtual ~UserDefaults() = default;

    // The store the application uses. Set by the host at start.
    static UserDefaults& standard();
    static void setStandard(UserDefaults* defaults);

    virtual bool hasKey(const std::string& key) const = 0;
    virtual void removeObjectForKey(const std::string& key) = 0;
    // Writes the values to storage; false when that failed (the values stay in memory).
    virtual bool synchronize() = 0;
    virtual std::vector<std::string> keys() const = 0;

    // Values as stored; absent keys give nullopt. A value of another type is absent too,
    // except that numbers convert between integer and double, as the platform's store does.
    virtual std::optional<nlohmann::ordered_json> objectForKey(const std::string& key) const = 0;
    virtual void setObject(const std::string& key, nlohmann::ordered_json value) = 0;

    void setString(const std::string& key, const std::string& value);
    void setInteger(const std::string& key, std::int64_t value);
    void setDouble(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void setDictionary(const std::string& key, const Dictionary& value);
    void setData(const std::string& key, const Data& value);

    std::optional<std::string> stringForKey(const std::string& key) const;
    // Absent or of another type: 0, 0.0 and false, as on the platform.
    std::int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    std::optional<Dictionary> dictionaryForKey(const std::string& key) const;
    std::optional<Data> dataForKey(const std::string& key) const;
};

// The store kept in a JSON file, written atomically by synchronize().
class JsonUserDefaults : public UserDefaults {
public:
    // Reads the file when it exists. A file that cannot be read as a store is moved aside
    // (the name gets ".corrupt" and a time stamp) with a log line, and the store starts empty.
    explicit JsonUserDefaults(std::string path);

    const std::string& path() const { return path_; }

    bool hasKey(const std::string& key) const override;
    void removeObjectForKey(const std::string& key) override;
    bool synchronize() override;
    std::vector<std::string> keys() const override;
    std::optional<nlohmann::ordered_json> objectForKey(const std::string& key) const override;
    void setObject(const std::string& key, nlohmann::ordered_json value) override;

private:
    void load();

    std::string path_;
    mutable std::mutex mutex_;
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

// Writes the bytes to `path` so that a crash at any moment leaves the old file or the new
// one: temporary file beside it, fsync, rename, fsync of the folder.
bool writeFileAtomically(const std::string& path, const std::string& bytes, int mode = 0644);

} // namespace platform
