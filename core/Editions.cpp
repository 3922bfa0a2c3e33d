/*
 * Answers which edition runs by comparing the application identifier with the configured prefix, a
 * dot and an edition key. The public predicates rest on three private matchers: equality and
 * beginning, which both require the prefix, and ending, which looks at the raw identifier.
 * Predicates overlap, so one identifier can satisfy several: with the prefix in front,
 * "mp3.wavora" is Wavora, Mp3 and Marlin at once. An object keeps its own copies of the strings
 * and does not change after construction.
 */
#include "core/Editions.h"

#include "core/Config.h"
#include "platform/Application.h"

namespace kestrel {

// The dot is added even to an empty prefix, so p_ is then "." and an ordinary identifier such as
// "com.x" matches no key.
Edition::Edition(std::string identifier, std::string prefix, bool usenet)
    : identifier_(std::move(identifier)), p_(std::move(prefix) + "."), usenet_(usenet) {}

Edition Edition::current() {
    std::string id;
    // Without an application the identifier stays empty; key() is then empty and name() falls back
    // to "Kestrel".
    if (platform::Application::hasShared())
        id = platform::Application::shared().bundleIdentifier();
    const Config& config = Config::shared();
    return Edition(std::move(id), config.identifierPrefix, config.usenet);
}

bool Edition::equals(std::string_view key) const {
    return identifier_.size() == p_.size() + key.size() && identifier_.starts_with(p_) &&
           std::string_view(identifier_).substr(p_.size()) == key;
}

// The prefix test comes first because substr throws when its start lies beyond the end. The match
// ignores dot boundaries: "mp3" accepts "mp3.free" and also "mp3x".
bool Edition::beginsWith(std::string_view key) const {
    return identifier_.starts_with(p_) &&
           std::string_view(identifier_).substr(p_.size()).starts_with(key);
}

bool Edition::endsWith(std::string_view suffix) const {
    return identifier_.ends_with(suffix);
}

bool Edition::isMarlin() const {
    return equals("marlin") || equals("marlin.pro") || equals("vexmoor") || equals("vexmoor.pro") ||
           equals("znplay") || equals("marlin.cc") || beginsWith("mp3");
}

bool Edition::isVexmoor() const {
    return equals("znplay") || equals("vexmoor") || equals("vexmoor.pro");
}

bool Edition::isZNPLAY() const {
    return equals("znplay");
}
bool Edition::isMp3() const {
    return beginsWith("mp3");
}
bool Edition::isWavora() const {
    return equals("mp3.wavora");
}
// Of the listed keys only "marlin.cc" passes, but an unlisted one such as "mp3.cc" would too,
// since isMarlin() takes whatever begins with "mp3".
bool Edition::isZADezo() const {
    return isMarlin() && endsWith("cc");
}
bool Edition::isKestrel() const {
    return beginsWith("kestrel");
}
bool Edition::isUKBrowse() const {
    return beginsWith("kestrel.uk");
}
bool Edition::isUSBrowse() const {
    return equals("kestrel.us");
}
bool Edition::isHideBrowse() const {
    return equals("kestrel.hide");
}
bool Edition::isKindleBrowse() const {
    return equals("kestrel.kindle");
}
bool Edition::isProxyBrowse() const {
    return equals("kestrel.proxy");
}
bool Edition::isUnblock() const {
    return beginsWith("unblock");
}
// Does not need the prefix, so it can hold for an identifier whose key() is empty.
bool Edition::isSocial() const {
    return endsWith("social");
}

// "kestrel.uk" must match exactly here, while isUKBrowse() also accepts continuations:
// "kestrel.uk.pro" is a UK browser yet gets false.
bool Edition::registersProxyProtocolAtEntry() const {
    return beginsWith("unblock") || equals("kestrel.us") || equals("kestrel.uk") ||
           equals("kestrel.hide");
}

const std::vector<std::string>& Edition::keys() {
    static const std::vector<std::string> all = {
        "marlin",        "marlin.pro", "marlin.cc",  "vexmoor",      "vexmoor.pro",
        "znplay",        "mp3",        "mp3.free",   "mp3.wavora",   "kestrel",
        "kestrel.pro",   "kestrel.uk", "kestrel.us", "kestrel.hide", "kestrel.kindle",
        "kestrel.proxy", "unblock"};
    return all;
}

std::string Edition::name() const {
    static const std::pair<const char*, const char*> names[] = {
        {"marlin", "Marlin"},
        {"marlin.pro", "Marlin Pro"},
        {"marlin.cc", "Marlin CC"},
        {"vexmoor", "Vexmoor HD"},
        {"vexmoor.pro", "Vexmoor HD Pro"},
        {"znplay", "ZNPlay"},
        {"mp3", "Kestrel Music"},
        {"mp3.free", "Kestrel Music Free"},
        {"mp3.wavora", "Wavora Radio"},
        {"kestrel", "Kestrel"},
        {"kestrel.pro", "Kestrel Pro"},
        {"kestrel.uk", "Kestrel UK"},
        {"kestrel.us", "Kestrel US"},
        {"kestrel.hide", "Kestrel Private"},
        {"kestrel.kindle", "Kestrel for Kindle"},
        {"kestrel.proxy", "Kestrel Proxy"},
        {"unblock", "Unblock"},
    };
    const std::string k = key();
    for (const auto& [edition, name] : names)
        if (k == edition)
            return name;
    return k.empty() ? "Kestrel" : k;
}

// Three families suffice: the Vexmoor, ZNPlay and mp3 keys fall under isMarlin(), and the
// "kestrel." keys under isKestrel().
bool Edition::isKnown() const {
    return isMarlin() || isKestrel() || isUnblock();
}

std::vector<std::pair<std::string, bool>> Edition::predicates() const {
    return {
        {"isMarlin", isMarlin()},
        {"isVexmoor", isVexmoor()},
        {"isZNPLAY", isZNPLAY()},
        {"isMp3", isMp3()},
        {"isWavora", isWavora()},
        {"isZADezo", isZADezo()},
        {"isKestrel", isKestrel()},
        {"isUKBrowse", isUKBrowse()},
        {"isUSBrowse", isUSBrowse()},
        {"isHideBrowse", isHideBrowse()},
        {"isKindleBrowse", isKindleBrowse()},
        {"isProxyBrowse", isProxyBrowse()},
        {"isUnblock", isUnblock()},
        {"isSocial", isSocial()},
        {"isNzb", isNzb()},
        {"playMkv", playMkv()},
    };
}

// An identifier that ends right after the prefix's dot also gives an empty key.
std::string Edition::key() const {
    if (!identifier_.starts_with(p_))
        return {};
    return identifier_.substr(p_.size());
}

} // namespace kestrel
