/*
 * Fills the service's settings from a JSON file and supplies a built-in station list. Each key is
 * looked up by itself: a missing one leaves the setting as the caller had it, a wrongly typed one
 * stops the load with a message. The lists have their own readers, which replace the old entries
 * instead of adding to them. Limits are checked last, once the values are in place.
 */
#include "companion/Config.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace companion {

// loadConfig does not call this: without a "stations" key the list stays as the caller left it.
std::vector<Station> defaultStations() {
    return {
        {"SomaFM Groove Salad", "128", "http://ice1.somafm.com/groovesalad-128-mp3"},
        {"SomaFM Drone Zone", "128", "http://ice1.somafm.com/dronezone-128-mp3"},
        {"SomaFM Indie Pop Rocks", "128", "http://ice1.somafm.com/indiepop-128-mp3"},
        {"SomaFM Secret Agent", "128", "http://ice1.somafm.com/secretagent-128-mp3"},
        {"Radio Paradise Main Mix", "128", "http://stream.radioparadise.com/mp3-128"},
    };
}

namespace {

using nlohmann::json;

// True means "no error", not "found": a missing key leaves `out` untouched. A null value is not a
// missing key and fails as a wrong type.
template <class T> bool read(const json& j, const char* key, T& out, std::string& error) {
    auto it = j.find(key);
    if (it == j.end())
        return true;
    try {
        out = it->get<T>();
        return true;
    } catch (const json::exception&) {
        error = std::string("config key \"") + key + "\" has the wrong type";
        return false;
    }
}

bool readStations(const json& j, Config& c, std::string& error) {
    auto it = j.find("stations");
    if (it == j.end())
        return true;
    if (!it->is_array()) {
        error = "config key \"stations\" must be a list";
        return false;
    }
    // The file's list takes the place of the earlier one, so an empty list in the file means no
    // stations.
    c.stations.clear();
    for (const auto& s : *it) {
        // The object test comes first because value() throws on anything else. The null default
        // fails is_string(), so one test covers both a missing and a wrongly typed field.
        if (!s.is_object() || !s.value("title", json()).is_string() ||
            !s.value("address", json()).is_string()) {
            error = "each station needs a \"title\" and an \"address\"";
            return false;
        }
        Station st{s["title"].get<std::string>(), "", s["address"].get<std::string>()};
        auto rate = s.value("bitrate", json());
        // The bitrate is optional and may be a number or text: 128 and "128" both give "128",
        // anything else an empty string.
        st.bitrate = rate.is_number() ? std::to_string(rate.get<long>())
                                      : (rate.is_string() ? rate.get<std::string>() : "");
        c.stations.push_back(st);
    }
    return true;
}

bool readEngines(const json& j, Config& c, std::string& error) {
    auto it = j.find("searchEngines");
    if (it == j.end())
        return true;
    if (!it->is_array()) {
        error = "config key \"searchEngines\" must be a list";
        return false;
    }
    c.searchEngines.clear();
    for (const auto& e : *it) {
        if (!e.is_object() || !e.value("name", json()).is_string() ||
            !e.value("address", json()).is_string()) {
            error = "each search engine needs a \"name\" and an \"address\"";
            return false;
        }
        c.searchEngines.push_back({e["name"].get<std::string>(), e["address"].get<std::string>()});
    }
    return true;
}

} // namespace

// On failure `c` may be half changed, since keys read before the bad one have already been stored;
// the caller should not go on using it.
bool loadConfig(const std::string& path, Config& c, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value
    // and is reported below.
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = path + " is not a JSON object";
        return false;
    }
    // Read as a signed number so that a negative value is caught below; converted straight to
    // size_t, -1 would become an enormous limit.
    long maxPage = static_cast<long>(c.maxPageBytes);
    // The chain stops at the first failure, so `error` names the first bad key in this order.
    bool ok =
        read(j, "allowLoopback", c.allowLoopback, error) &&
        read(j, "allowPrivate", c.allowPrivate, error) && read(j, "maxPageBytes", maxPage, error) &&
        read(j, "fetchTimeoutMs", c.fetchTimeoutMs, error) &&
        read(j, "connectTimeoutMs", c.connectTimeoutMs, error) &&
        read(j, "maxRedirects", c.maxRedirects, error) &&
        read(j, "browserSwitch", c.browserSwitch, error) &&
        read(j, "pageScript", c.pageScript, error) &&
        read(j, "metadataSource", c.metadataSource, error) &&
        read(j, "smtpUrl", c.smtpUrl, error) && read(j, "smtpFrom", c.smtpFrom, error) &&
        read(j, "smtpUser", c.smtpUser, error) && read(j, "smtpPassword", c.smtpPassword, error) &&
        read(j, "smtpTimeoutMs", c.smtpTimeoutMs, error) &&
        read(j, "publicHost", c.publicHost, error) &&
        read(j, "tlsCertificate", c.tlsCertificate, error) && read(j, "tlsKey", c.tlsKey, error) &&
        readStations(j, c, error) && readEngines(j, c, error);
    if (!ok)
        return false;
    // Zero is allowed for maxRedirects alone, where it means that none are followed.
    if (maxPage <= 0 || c.fetchTimeoutMs <= 0 || c.connectTimeoutMs <= 0 || c.maxRedirects < 0) {
        error = "limits must be positive";
        return false;
    }
    c.maxPageBytes = static_cast<std::size_t>(maxPage);
    return true;
}

} // namespace companion
