/*
 * Gathers helpers that build paths, measure folders, count processors, clean file names, compute
 * MD5 digests and parse colours. The digest functions all end in md5Hex, with getSubtitleHash
 * going through md5data. Unreadable input is answered with a fallback such as an empty string, 0
 * or grey, so callers must recognise those values.
 */
#include "core/Utilities.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace kestrel {

using platform::klog;
namespace fs = std::filesystem;

namespace {

// Part of the hash's definition: another size would change the result for every file.
constexpr size_t kHashBlock = 65536;

std::string toHex(const unsigned char* bytes, size_t n) {
    return platform::text::toHex({reinterpret_cast<const char*>(bytes), n});
}

// Returns an empty string when a digest step fails, whereas zero bytes of input still give a
// normal 32-digit digest. The unique_ptr frees the context on each return.
std::string md5Hex(const void* data, size_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        klog("md5 digest failed");
        return {};
    }
    return toHex(digest, length);
}

// Reads up to `size` bytes at `offset`; the rest of the block stays zero.
void readBlock(std::ifstream& in, std::uint64_t offset, char* block, size_t size) {
    // A short read leaves the stream's fail bit set, and seekg does nothing until it is cleared.
    // Without this, the second block of a short file would stay all zeros.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(block, static_cast<std::streamsize>(size));
}

} // namespace

std::string Utilities::bundlePath(const std::string& name) {
    return platform::Application::shared().resourcePath() + "/" + name;
}

// Uses the first documents directory, so the list must not be empty.
std::string Utilities::documentsPath(const std::string& name) {
    return platform::Application::shared().documentDirectories().front() + "/" + name;
}

void Utilities::unrar(const std::string& path) {
    klog("URL: %@", path);
}

std::uint64_t Utilities::folderSize(const std::string& path) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    // The empty iterator equals the end iterator, so the loop is skipped and the total stays 0.
    if (ec)
        it = {};
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        struct stat st {};
        // The item itself, not what a link points to.
        if (::lstat(it->path().c_str(), &st) == 0)
            total += static_cast<std::uint64_t>(st.st_size);
    }
    klog("filesize==%llu", total);
    return total;
}

// Counts configured processors, including any that are offline, then falls back to the library's
// figure and finally to 1.
int Utilities::countCores() {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    if (n > 0)
        return static_cast<int>(n);
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? static_cast<int>(hc) : 1;
}

std::string Utilities::_sanitizeFileNameString(std::string_view name) {
    static constexpr std::string_view forbidden = "/\\?%*|\"<>+&";
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        if (forbidden.find(c) == std::string_view::npos)
            out += c;
    return out;
}

std::string Utilities::md5(std::string_view text) {
    // Treats the text like a C string, unlike md5data, which hashes zero bytes too.
    size_t zero = text.find('\0');
    if (zero != std::string_view::npos)
        text = text.substr(0, zero);
    return md5Hex(text.data(), text.size());
}

std::string Utilities::md5data(std::span<const std::uint8_t> bytes) {
    return md5Hex(bytes.data(), bytes.size());
}

std::string Utilities::getSubtitleHash(const std::string& path) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        klog("cannot read %@ for its subtitle hash", path);
        return {};
    }
    // The zero fill counts towards the hash: a 100-byte file is hashed as its bytes plus 65436
    // zeros, twice over. At 100000 bytes the tail starts at 34464, so the two blocks overlap.
    std::vector<char> blocks(2 * kHashBlock, 0);
    readBlock(in, 0, blocks.data(), kHashBlock);
    // A file shorter than one block is read from its start for the tail too.
    readBlock(in, size > kHashBlock ? size - kHashBlock : 0, blocks.data() + kHashBlock,
              kHashBlock);
    return md5data({reinterpret_cast<const std::uint8_t*>(blocks.data()), blocks.size()});
}

platform::ui::Color Utilities::colorWithHexString(std::string_view text) {
    const auto grey = platform::ui::Color::rgb(0.5f, 0.5f, 0.5f);
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    std::string s;
    for (char c : text)
        s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Checked before the prefix goes and again after it: "0x1234" has six characters and passes
    // here, but its remaining four give grey.
    if (s.size() < 6)
        return grey;
    if (s.starts_with("0X"))
        s.erase(0, 2);
    if (s.size() != 6)
        return grey;
    // Reads two digits starting at the given position: "80" gives 128 / 255, "1G" gives 1 / 255
    // and "G1" gives 0. A bad digit therefore doesn't turn the whole colour grey.
    auto component = [&](size_t at) {
        // Like a scanner reading hex: stops at the first non-digit, giving what it read.
        unsigned value = 0;
        for (size_t i = at; i < at + 2; ++i) {
            char c = s[i];
            // Upper-case letters suffice, as the text was converted above.
            int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
            if (d < 0)
                break;
            value = value * 16 + static_cast<unsigned>(d);
        }
        return static_cast<float>(value) / 255.0f;
    };
    return platform::ui::Color::rgb(component(0), component(2), component(4), 1.0f);
}

} // namespace kestrel
