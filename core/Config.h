// Settings that are ours to choose: the identifier prefix, the companion service's
// addresses and the cloud-storage application keys. They live in the bundle's
// "config.json"; a file named by KESTREL_CONFIG takes its place.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/AccessServers.h"

namespace kestrel {

struct AppKey {
    std::string key;
    std::string secret;
};

struct Config {
    std::string identifierPrefix;
    // Base address of the companion service; every companion path is appended to it.
    // Empty when the configuration names none: the program then starts its own service.
    std::string companionBaseAddress;
    // Base of the service's media-check and streaming host.
    std::string companionStreamingAddress;
    // Host name only, for the Kindle converter (https) and the backgrounds page (http).
    std::string companionSecureHost;
    // PEM file of the certificate the secure host must present (a self-signed one of our
    // own); empty: the system's authorities vouch for it.
    std::string companionSecureCertificate;
    // Cloud-storage application keys by edition key ("mp3", "mp3.free", "marlin.pro")
    // and "default" for every other edition.
    std::map<std::string, AppKey> cloudStorageKeys;
    // SHA-256 (hex) of the page script the browser accepts from the companion service; the
    // build puts the checkout's script's digest into the bundle. Empty: none is accepted.
    std::string pageScriptDigest;
    // Offers Usenet downloads (the settings panel, the download table, handed-over .nzb
    // files) in whichever edition runs; off unless set to true.
    bool usenet = false;
    // The proxy protocol's access servers and the login they accept ("accessServers").
    AccessServers accessServers;
    // Dropbox's HTTP API: the API host (files and the token endpoint), the content host
    // (file downloads) and the page where the user signs in. Optional; empty turns Dropbox off.
    std::string dropboxApiAddress;
    std::string dropboxContentAddress;
    std::string dropboxAuthorizeAddress;
    // The subtitle database's endpoint and the client identification its User-Agent carries.
    std::string subtitleEndpoint;
    std::string subtitleClient;

    // Parses the JSON text; nullopt (with a log line naming the fault) when a required
    // value is missing or of the wrong type.
    static std::optional<Config> parse(const std::string& json, const std::string& origin);
    static std::optional<Config> load(const std::string& path);

    // The configuration in use: loaded once from KESTREL_CONFIG, else from the bundle's
    // "config.json" (the application's resource folder, or the build's resources when no
    // application is set up). A missing or broken file leaves every value empty, with a
    // log line, so that no edition predicate holds.
    static const Config& shared();
    static void setShared(const Config& config);
};

} // namespace kestrel
