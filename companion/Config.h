// Settings of the companion service: read from a JSON file (--config), every key optional.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace companion {

// One entry of the station list: "title,bitrate,address".
struct Station {
    std::string title;
    std::string bitrate;
    std::string address;
};

// One search engine offered on the results page; "%s" in the address takes the search text.
struct SearchEngine {
    std::string name;
    std::string address;
};

struct Config {
    // Where the page fetcher may go. Loopback and private ranges are refused unless allowed.
    bool allowLoopback = false;
    bool allowPrivate = false;
    // Limits of one fetch: bytes of body, whole time, connect time and redirects followed.
    std::size_t maxPageBytes = 8 * 1024 * 1024;
    long fetchTimeoutMs = 15000;
    long connectTimeoutMs = 5000;
    int maxRedirects = 5;

    // The browser feature switch answer ("videos/dropbox8.txt").
    std::string browserSwitch = "YES";
    std::vector<SearchEngine> searchEngines = {
        {"DuckDuckGo", "https://duckduckgo.com/html/?q=%s"},
        {"Wikipedia", "https://en.wikipedia.org/w/index.php?search=%s"},
    };
    // The page script served as "videos/javascript2.txt".
    std::string pageScript;
    // Address template of a metadata source ("%s" takes the guessed title, "%y" the year);
    // empty: answers carry the guess only.
    std::string metadataSource;

    // Mail relay of the Kindle converter: "smtp://host:port" or "smtps://…".
    std::string smtpUrl;
    std::string smtpFrom = "kestrel-companion@localhost";
    std::string smtpUser;
    std::string smtpPassword;
    long smtpTimeoutMs = 20000;

    std::vector<Station> stations;
    // Host (and port) written into links that lead back to this service, when the request's
    // own Host header is missing or not a plain host name.
    std::string publicHost;
    // A certificate chain (PEM) and its key: the service's port then answers https too, as
    // the secure host must for the Kindle converter. The key may sit in the certificate file.
    std::string tlsCertificate;
    std::string tlsKey;
};

// The built-in station list: internet radio that streams without sign-up.
std::vector<Station> defaultStations();

// Reads the file into `config` (keys not in the file keep their values). False with a
// message in `error` when the file cannot be read or a key has the wrong type.
bool loadConfig(const std::string& path, Config& config, std::string& error);

} // namespace companion
