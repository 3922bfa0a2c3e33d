// The shared cookie store.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain; // without a leading dot
    std::string path = "/";
    bool hostOnly = true;
    bool secure = false;
    bool httpOnly = false;
    // Seconds since the epoch; nullopt for a session cookie.
    std::optional<std::int64_t> expires;
};

class CookieStore {
public:
    static CookieStore& shared();

    // Takes one Set-Cookie header value received from `url`. False when it is refused
    // (malformed, or for a domain the address does not belong to).
    bool setCookieFromHeader(const std::string& url, const std::string& header);
    void setCookie(const Cookie& cookie);
    std::vector<Cookie> cookies() const;
    std::vector<Cookie> cookiesForURL(const std::string& url) const;
    // The value of a Cookie header for the address, empty when none apply.
    std::string cookieHeaderForURL(const std::string& url) const;
    void deleteCookie(const std::string& name, const std::string& domain, const std::string& path);
    void deleteAll();

private:
    void removeExpired() const;

    mutable std::mutex mutex_;
    mutable std::vector<Cookie> cookies_;
};

} // namespace platform::net
