/*
 * Turns the JSON configuration into a Config and keeps the one instance the process shares.
 * Parsing is all or nothing: the first unacceptable value ends it with nullopt, while unknown keys
 * are ignored. The first call of shared() loads the file and falls back to a default Config if
 * that fails; setShared() swaps in another. Both work under configMutex.
 */
#include "core/Config.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Application.h"
#include "platform/Log.h"

namespace kestrel {

using platform::klog;

namespace {

std::mutex configMutex;
std::shared_ptr<const Config> sharedConfig;

// A missing key and a value of another type fail alike, are logged, and leave the output
// untouched. Callers with an optional key therefore test for its presence first.
bool readString(const nlohmann::json& j, const char* key, std::string& out,
                const std::string& origin) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        klog("config %@: \"%@\" must be a string", origin, key);
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// The first source that applies wins: a non-empty KESTREL_CONFIG, the running application's
// resources, the directory compiled in, and last the working directory.
std::string defaultConfigPath() {
    if (const char* env = std::getenv("KESTREL_CONFIG"); env && *env)
        return env;
    if (platform::Application::hasShared())
        return platform::Application::shared().resourcePath() + "/config.json";
#ifdef KESTREL_RESOURCES_DIR
    return std::string(KESTREL_RESOURCES_DIR) + "/config.json";
#else
    return "config.json";
#endif
}

// "accessServers": {"pool": {"host", "port"}, "uk": {…}, "social": {…}, "user", "password"}.
bool readAccessServers(const nlohmann::json& j, AccessServers& out, const std::string& origin) {
    if (!j.is_object()) {
        klog("config %@: \"accessServers\" must be an object", origin);
        return false;
    }
    // Fills one server entry. Fields are written as they are read, so a failure can leave the
    // output half filled; that does no harm because parse then drops the whole Config.
    auto server = [&](const char* key, AccessServer& s) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_object() || !readString(*it, "host", s.host, origin))
            return false;
        auto port = it->find("port");
        // The type test has to precede get<int>, which throws on a string. A port written as "80"
        // or 80.0 is refused, 80 is accepted.
        if (port == it->end() || !port->is_number_integer() || port->get<int>() < 1 ||
            port->get<int>() > 65535) {
            klog("config %@: the port of \"%@\" must be a number from 1 to 65535", origin, key);
            return false;
        }
        s.port = port->get<int>();
        return true;
    };
    // The && chain stops at the first failure, so later entries are neither read nor reported.
    return server("pool", out.pool) && server("uk", out.uk) && server("social", out.social) &&
           readString(j, "user", out.user, origin) &&
           readString(j, "password", out.password, origin);
}

} // namespace

std::optional<Config> Config::parse(const std::string& text, const std::string& origin) {
    // With false as the third argument a syntax error yields a discarded value instead of an
    // exception, which the next test catches.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        klog("config %@: not a JSON object", origin);
        return std::nullopt;
    }
    Config c;
    // The one key that must be present; the others keep the defaults of Config when absent.
    if (!readString(j, "identifierPrefix", c.identifierPrefix, origin))
        return std::nullopt;
    // The companion's three addresses come together or not at all; without them the
    // program brings its own service.
    const char* companionKeys[] = {"companionBaseAddress", "companionStreamingAddress",
                                   "companionSecureHost"};
    std::string* companionFields[] = {&c.companionBaseAddress, &c.companionStreamingAddress,
                                      &c.companionSecureHost};
    // With none of the keys the block is skipped. With one or two, the loop below reaches a
    // missing key, readString fails and the whole configuration is rejected.
    int companionKeysGiven = 0;
    for (const char* key : companionKeys)
        companionKeysGiven += j.contains(key) ? 1 : 0;
    if (companionKeysGiven > 0)
        for (int i = 0; i < 3; ++i)
            if (!readString(j, companionKeys[i], *companionFields[i], origin))
                return std::nullopt;
    if (j.contains("pageScriptDigest") &&
        !readString(j, "pageScriptDigest", c.pageScriptDigest, origin))
        return std::nullopt;
    if (auto usenet = j.find("usenet"); usenet != j.end()) {
        if (!usenet->is_boolean()) {
            klog("config %@: \"usenet\" must be true or false", origin);
            return std::nullopt;
        }
        c.usenet = usenet->get<bool>();
    }
    // The section may be left out, but once present it needs all three servers, the user and the
    // password.
    if (auto servers = j.find("accessServers");
        servers != j.end() && !readAccessServers(*servers, c.accessServers, origin))
        return std::nullopt;
    // The pairs point straight into c, so readString fills the fields in place. A key that is
    // present but null still counts as given and is rejected for not being a string.
    for (auto [key, field] : {std::pair{"dropboxApiAddress", &c.dropboxApiAddress},
                              std::pair{"dropboxContentAddress", &c.dropboxContentAddress},
                              std::pair{"dropboxAuthorizeAddress", &c.dropboxAuthorizeAddress},
                              std::pair{"subtitleEndpoint", &c.subtitleEndpoint},
                              std::pair{"subtitleClient", &c.subtitleClient}})
        if (j.contains(key) && !readString(j, key, *field, origin))
            return std::nullopt;
    if (j.contains("companionSecureCertificate") &&
        !readString(j, "companionSecureCertificate", c.companionSecureCertificate, origin))
        return std::nullopt;
    if (auto keys = j.find("cloudStorageKeys"); keys != j.end()) {
        if (!keys->is_object()) {
            klog("config %@: \"cloudStorageKeys\" must be an object", origin);
            return std::nullopt;
        }
        // One entry without a key or a secret rejects the whole configuration, not just that
        // edition.
        for (const auto& [edition, pair] : keys->items()) {
            AppKey k;
            if (!pair.is_object() || !readString(pair, "key", k.key, origin) ||
                !readString(pair, "secret", k.secret, origin))
                return std::nullopt;
            c.cloudStorageKeys[edition] = k;
        }
    }
    return c;
}

std::optional<Config> Config::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        klog("config %@: cannot be read", path);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

// The file is read while the mutex is held, so nothing on the load path may call shared() itself:
// the mutex is not recursive. A failed load stores the default Config, and the file is not tried
// again. The reference outlives the lock because setShared() keeps replaced values.
const Config& Config::shared() {
    std::lock_guard lock(configMutex);
    if (!sharedConfig) {
        auto loaded = load(defaultConfigPath());
        sharedConfig = std::make_shared<const Config>(loaded ? *loaded : Config{});
    }
    return *sharedConfig;
}

void Config::setShared(const Config& config) {
    std::lock_guard lock(configMutex);
    // The previous value is kept alive on purpose: callers may still hold references.
    static std::vector<std::shared_ptr<const Config>> retired;
    // Holders of an older reference go on seeing the old values until they call shared() again.
    // The list is never emptied, so each replacement keeps one more Config in memory. If nothing
    // was loaded yet there is nothing to retire, and shared() will then not read the file at all.
    if (sharedConfig)
        retired.push_back(sharedConfig);
    sharedConfig = std::make_shared<const Config>(config);
}

} // namespace kestrel
