/*
 * Unpacks a ZIP archive below a folder, chooses which folder to serve pages from, and packs a
 * folder into an archive. extractWebRoot passes each entry's name through safeEntryName before
 * building a path from it, and counts only files written whole. servedWebRoot prefers the unpacked
 * pages and otherwise uses the application's resources. Both directions carry modification times
 * as local time, which is how ZIP entries store them.
 */
#include "core/WebRoot.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/time.h>

#include "platform/Application.h"
#include "platform/Log.h"

namespace kestrel {

using platform::klog;
namespace fs = std::filesystem;

namespace {

// Lets a unique_ptr close the archive on every way out of extractWebRoot.
struct UnzCloser {
    void operator()(void* f) const { unzClose(f); }
};

// A relative path without "." or ".." parts, or empty when the name must not be used.
std::string safeEntryName(std::string name) {
    // Backslashes are converted first, so that a ".." between them is seen as a part of its own
    // below.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.front() == '/')
        return {};
    fs::path p(name);
    // Compares whole parts, so "a..b" passes while "a/../b" is refused. A colon anywhere refuses
    // the name too.
    for (const auto& part : p)
        if (part == ".." || part.string().find(':') != std::string::npos)
            return {};
    return name;
}

void setModificationTime(const std::string& path, const tm_unz& t) {
    std::tm tm{};
    // minizip gives the full year and std::tm counts from 1900, so 2024 becomes 124. Months start
    // at 0 in both.
    tm.tm_year = static_cast<int>(t.tm_year) - 1900;
    tm.tm_mon = static_cast<int>(t.tm_mon);
    tm.tm_mday = static_cast<int>(t.tm_mday);
    tm.tm_hour = static_cast<int>(t.tm_hour);
    tm.tm_min = static_cast<int>(t.tm_min);
    tm.tm_sec = static_cast<int>(t.tm_sec);
    // Has mktime work out whether daylight saving applied, as the entry doesn't say.
    tm.tm_isdst = -1;
    std::time_t when = std::mktime(&tm);
    // A date mktime cannot express leaves the file with the time it was written.
    if (when == static_cast<std::time_t>(-1))
        return;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), times);
}

} // namespace

std::string webRootFolder() {
    return platform::Application::shared().folders().caches() + "/WebRoot";
}

// Returns the folder that contains "web", not "web" itself. With the error code, a missing folder
// counts as false instead of throwing.
std::string servedWebRoot() {
    const std::string unpacked = webRootFolder();
    std::error_code ec;
    if (fs::is_directory(unpacked + "/web", ec))
        return unpacked;
    return platform::Application::shared().resourcePath();
}

int extractWebRoot(const std::string& archive, const std::string& root) {
    std::unique_ptr<void, UnzCloser> zip(unzOpen(archive.c_str()));
    if (!zip) {
        klog("cannot open archive %@", archive);
        return -1;
    }
    int written = 0;
    // Ends at the last entry or at the first error in the listing; either way the count so far is
    // returned.
    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        unz_file_info info{};
        char rawName[1024];
        if (unzGetCurrentFileInfo(zip.get(), &info, rawName, sizeof rawName, nullptr, 0, nullptr,
                                  0) != UNZ_OK)
            break;
        std::string name = safeEntryName(rawName);
        if (name.empty()) {
            klog("archive entry %@ skipped: it would land outside the web root", rawName);
            continue;
        }
        fs::path target = fs::path(root) / name;
        std::error_code ec;
        // A trailing slash marks a folder entry, which has no data and is not counted.
        if (name.back() == '/') {
            fs::create_directories(target, ec);
            continue;
        }
        // An archive may list a file before its folder, or never list the folder.
        fs::create_directories(target.parent_path(), ec);
        if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
            klog("archive entry %@ cannot be read", name);
            continue;
        }
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        char buffer[16384];
        int n = 0;
        while ((n = unzReadCurrentFile(zip.get(), buffer, sizeof buffer)) > 0 && out)
            out.write(buffer, n);
        // n is 0 only when the entry was read to its end; a negative n is a read error. Closing
        // comes first in the condition so that it always happens, and it also reports a checksum
        // mismatch.
        bool ok = unzCloseCurrentFile(zip.get()) == UNZ_OK && n == 0 && out.good();
        // Closed before the time is set, because a later flush would update the modification time
        // again.
        out.close();
        if (!ok) {
            klog("archive entry %@ was not written whole", name);
            continue;
        }
        setModificationTime(target.string(), info.tmu_date);
        ++written;
    }
    return written;
}

bool zipFolder(const std::string& folder, const std::string& archive) {
    zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    bool ok = true;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path());
    // Sorting makes the order of entries independent of how the file system lists them.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string name = fs::relative(file, folder).generic_string();
        zip_fileinfo info{};
        auto mtime = fs::last_write_time(file, ec);
        // The file clock may have its own epoch, so the time is converted to the system clock
        // before becoming a time_t.
        std::time_t when = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(mtime)));
        std::tm tm{};
        localtime_r(&when, &tm);
        info.tmz_date = {static_cast<uInt>(tm.tm_sec),  static_cast<uInt>(tm.tm_min),
                         static_cast<uInt>(tm.tm_hour), static_cast<uInt>(tm.tm_mday),
                         static_cast<uInt>(tm.tm_mon),  static_cast<uInt>(tm.tm_year + 1900)};
        if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION) != ZIP_OK) {
            ok = false;
            break;
        }
        std::ifstream in(file, std::ios::binary);
        char buffer[16384];
        // The last, shorter read fails but still delivers bytes, so gcount is checked too: 20000
        // bytes arrive as 16384 and then 3616.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
            if (zipWriteInFileInZip(zip, buffer, static_cast<unsigned>(in.gcount())) != ZIP_OK) {
                ok = false;
                break;
            }
        // Reached after a write error as well, since the break above leaves only the inner loop.
        zipCloseFileInZip(zip);
        if (!ok)
            break;
    }
    // zipClose stands first so that it runs even after a failure; it writes the archive's
    // directory and frees the handle.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

} // namespace kestrel
