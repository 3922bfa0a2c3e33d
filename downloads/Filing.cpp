#include "downloads/Filing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "platform/Text.h"

namespace kestrel::filing {

namespace fs = std::filesystem;
using platform::klog;

namespace {

// File systems take names up to 255 bytes; room is left for " (NN)".
constexpr size_t kMaxName = 240;

// Cuts a UTF-8 text to at most `bytes`, never inside a character.
std::string cutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string madeUpName() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "Download %Y-%m-%d %H.%M.%S", &tm);
    return buf;
}

// "clip.mp4" → ("clip", ".mp4"); a name that is all extension (".hidden") has no stem split.
std::pair<std::string, std::string> stemAndExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// Every byte sequence that is not UTF-8 (stray continuation bytes, cut or overlong sequences,
// surrogates, beyond U+10FFFF) replaced by U+FFFD, one per byte.
std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            unsigned cp = c & (0xFF >> (len + 1));
            for (size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (p[i + k] & 0x3F);
            static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

} // namespace

std::string visibleFileName(const std::string& saved,
                            const std::function<bool(const std::string&)>& hides) {
    std::string name = validUtf8(saved);
    size_t start = name.find_first_not_of('.');
    name = start == std::string::npos ? std::string() : name.substr(start);
    if (name.empty())
        return madeUpName();
    // Subtitles and companion sound are shown with their video, under their own names.
    if (name.ends_with(".srt") || name.ends_with(".vtt") || name.ends_with(".aud"))
        return name;
    // A hidden prefix goes behind a word, a working file's ending gets one after it.
    for (const std::string& candidate :
         {name, "Download " + name, name + ".download", "Download " + name + ".download"})
        if (!hides(candidate))
            return candidate;
    return name;
}

std::string savedFileName(const std::string& suggested) {
    std::string name = platform::text::percentDecode(suggested);
    name = name.substr(0, name.find('?'));
    // Only the last component of whatever path the escapes spelled out is a name.
    size_t cut = name.find_last_of(std::string("/\\\0", 3));
    if (cut != std::string::npos)
        name = name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        return madeUpName();
    if (name.size() > kMaxName) {
        auto [stem, ext] = stemAndExtension(name);
        if (ext.size() > 16)
            ext.clear();
        name = cutUtf8(stem, kMaxName - ext.size()) + ext;
    }
    return name;
}

std::string fileUnderFreeName(const std::string& from, const std::string& folder,
                              const std::string& name) {
    auto [stem, ext] = stemAndExtension(name);
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext;
        std::string to = folder + "/" + candidate;
        // Renaming without replacing decides "taken" and "moved" in one step, so a file that
        // appears meanwhile is never overwritten.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST) {
            klog("Unable to move file:%@ to %@: %@", from, to, std::strerror(errno));
            return {};
        }
    }
    klog("Unable to move file:%@: no free name for %@", from, name);
    return {};
}

std::string mediaSidecarJson(const std::string& title, const std::string& detail,
                             const std::string& image) {
    nlohmann::ordered_json doc;
    doc["title"] = title;
    doc["runtime"] = 0;
    doc["text"] = "";
    doc["detail"] = detail;
    doc["date"] = "";
    doc["image"] = image;
    doc["link"] = "";
    doc["request"] = "";
    // A page title is any bytes; what is not UTF-8 becomes the replacement character.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool writeAtomically(const std::string& path, const std::string& text) {
    std::string temp = path + ".writing";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            klog("writeToFile error %@", path);
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        klog("writeToFile error %@: %@", path, ec.message());
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

} // namespace kestrel::filing
