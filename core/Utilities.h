// Small stateless helpers shared across the application.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui/View.h"

namespace kestrel {

class Utilities {
public:
    Utilities() = delete;

    // The bundle's (resources folder's) path with the name appended.
    static std::string bundlePath(const std::string& name);
    // The documents folder's path with the name appended.
    static std::string documentsPath(const std::string& name);
    // Archives of this kind are not unpacked; the request is only logged.
    static void unrar(const std::string& path);
    // Total of the sizes of everything below the folder (folders count their own entry);
    // 0 when the folder cannot be read.
    static std::uint64_t folderSize(const std::string& path);
    static int countCores();
    // Removes / \ ? % * | " < > + and &; everything else stays.
    static std::string _sanitizeFileNameString(std::string_view name);
    // MD5 of the text's bytes up to its first zero byte, as 32 lower-case hex digits.
    static std::string md5(std::string_view text);
    static std::string md5data(std::span<const std::uint8_t> bytes);
    // The subtitle database's file hash: MD5 of the first and the last 64 KiB, read as
    // two full blocks (zero-filled where the file is shorter). Empty when the file cannot
    // be read.
    static std::string getSubtitleHash(const std::string& path);
    // "RRGGBB" or "0xRRGGBB" (any case, surrounding white space ignored); grey otherwise.
    static platform::ui::Color colorWithHexString(std::string_view text);
};

} // namespace kestrel
