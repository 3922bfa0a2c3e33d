/*
 * Keeps cookies in memory in one list and picks those that go with an address. setCookieFromHeader
 * parses and checks a header, then setCookie stores the result, with name, domain and path
 * together identifying a cookie. cookiesForURL filters by host, path and scheme, and
 * cookieHeaderForURL joins what it returns. Expired entries are dropped when the list is read. The
 * mutex is not recursive, so code that holds it must not call a method that locks it.
 */
#include "platform/net/CookieStore.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <curl/curl.h>

#include "platform/Text.h"
#include "platform/net/URLRequest.h"

namespace platform::net {

namespace {

bool domainMatches(const std::string& host, const Cookie& c) {
    if (host == c.domain)
        return true;
    return !c.hostOnly && host.size() > c.domain.size() &&
           host.compare(host.size() - c.domain.size(), c.domain.size(), c.domain) == 0 &&
           host[host.size() - c.domain.size() - 1] == '.';
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath)
        return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    // The request path is longer than the cookie's here, so the index is in range. "/docs" covers
    // "/docs/a" but not "/docsets". The cookie's path must not be empty, as back() needs a
    // character.
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string pathOf(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos)
        return "/";
    size_t slash = url.find('/', start + 3);
    if (slash == std::string::npos)
        return "/";
    std::string path = url.substr(slash);
    size_t q = path.find_first_of("?#");
    return q == std::string::npos ? path : path.substr(0, q);
}

// The directory of the address: "/a/b/c.html" gives "/a/b", and "/a" gives "/".
std::string defaultPath(const std::string& url) {
    std::string path = pathOf(url);
    size_t last = path.find_last_of('/');
    if (last == 0 || last == std::string::npos)
        return "/";
    return path.substr(0, last);
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

CookieStore& CookieStore::shared() {
    static CookieStore store;
    return store;
}

bool CookieStore::setCookieFromHeader(const std::string& url, const std::string& header) {
    std::string host = hostOf(url);
    if (host.empty())
        return false;
    std::vector<std::string> parts;
    size_t start = 0;
    // With `<=` a header ending in ";" yields one last empty part, and an empty header yields a
    // single empty part, which the "=" test below refuses.
    while (start <= header.size()) {
        size_t semi = header.find(';', start);
        parts.push_back(text::trim(
            header.substr(start, semi == std::string::npos ? std::string::npos : semi - start),
            " \t"));
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
    if (parts.empty())
        return false;
    size_t eq = parts[0].find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    Cookie c;
    c.name = text::trim(parts[0].substr(0, eq), " \t");
    c.value = text::trim(parts[0].substr(eq + 1), " \t");
    c.domain = host;
    c.path = defaultPath(url);
    bool maxAgeSeen = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        // For a flag such as "Secure" there is no "=": `e` is npos and substr takes the whole part
        // as the key.
        size_t e = parts[i].find('=');
        std::string key = text::lower(text::trim(parts[i].substr(0, e), " \t"));
        std::string value =
            e == std::string::npos ? std::string() : text::trim(parts[i].substr(e + 1), " \t");
        if (key == "domain" && !value.empty()) {
            std::string d = text::lower(value);
            if (d[0] == '.')
                d.erase(0, 1);
            Cookie probe;
            probe.domain = d;
            probe.hostOnly = false;
            if (!domainMatches(host, probe))
                return false; // a site may not set cookies for another
            c.domain = d;
            c.hostOnly = false;
        } else if (key == "path" && !value.empty() && value[0] == '/') {
            c.path = value;
        } else if (key == "secure") {
            c.secure = true;
        } else if (key == "httponly") {
            c.httpOnly = true;
        } else if (key == "max-age") {
            if (auto seconds = text::parseInteger(value)) {
                c.expires = now() + *seconds;
                // Max-Age wins in either order: it overwrites an earlier Expires and makes a later
                // one be skipped. A value that is no number is ignored.
                maxAgeSeen = true;
            }
        } else if (key == "expires" && !maxAgeSeen) {
            time_t t = curl_getdate(value.c_str(), nullptr);
            // An unreadable date gives -1 and leaves the expiry as it was.
            if (t != -1)
                c.expires = static_cast<std::int64_t>(t);
        }
    }
    setCookie(c);
    return true;
}

void CookieStore::setCookie(const Cookie& cookie) {
    std::lock_guard lock(mutex_);
    // The old cookie goes first, whatever the new one's expiry, so an expired replacement amounts
    // to a deletion.
    std::erase_if(cookies_, [&](const Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    // An expiry in the past is how a server deletes a cookie.
    if (!cookie.expires || *cookie.expires > now())
        cookies_.push_back(cookie);
}

// The caller must hold mutex_. It can be const because the list is mutable.
void CookieStore::removeExpired() const {
    auto t = now();
    std::erase_if(cookies_, [t](const Cookie& c) { return c.expires && *c.expires <= t; });
}

std::vector<Cookie> CookieStore::cookies() const {
    std::lock_guard lock(mutex_);
    removeExpired();
    return cookies_;
}

std::vector<Cookie> CookieStore::cookiesForURL(const std::string& url) const {
    std::string host = hostOf(url);
    bool secure = schemeOf(url) == "https";
    std::string path = pathOf(url);
    std::lock_guard lock(mutex_);
    removeExpired();
    std::vector<Cookie> out;
    for (auto& c : cookies_)
        if (domainMatches(host, c) && pathMatches(path, c.path) && (!c.secure || secure))
            out.push_back(c);
    // Longer paths first, as browsers send them.
    std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
        // The sort is stable: cookies with paths of equal length keep the order they were stored
        // in.
        return a.path.size() > b.path.size();
    });
    return out;
}

std::string CookieStore::cookieHeaderForURL(const std::string& url) const {
    std::string header;
    for (auto& c : cookiesForURL(url)) {
        if (!header.empty())
            header += "; ";
        header += c.name + "=" + c.value;
    }
    return header;
}

void CookieStore::deleteCookie(const std::string& name, const std::string& domain,
                               const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(cookies_, [&](const Cookie& c) {
        return c.name == name && c.domain == domain && c.path == path;
    });
}

void CookieStore::deleteAll() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

} // namespace platform::net
