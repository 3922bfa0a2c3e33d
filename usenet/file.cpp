/*
 * Assembles a post's file from decoded parts that may arrive in any order and on several threads,
 * then checks and renames it. file_write_part lets the first part pick a name and create the
 * temporary file through open_output, writes the bytes outside the lock, then records offset,
 * length and CRC in the post's output and the resume journal. file_finish ends the post once,
 * checks that the recorded parts cover the file, and renames it only when nothing failed. The
 * output lock guards that shared state; names_lock guards the names claimed within a document and
 * is taken while the output lock is held.
 */
#include "usenet/file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/Log.h"
#include "usenet/journal.h"
#include "usenet/parse_nzb.h"
#include "usenet/yenc.h"

using platform::klog;

namespace {

// Must stay equal to the suffix in usenet/journal.cpp, which looks for the partial file under this
// name when it resumes a post.
constexpr const char* kPartialSuffix = ".partial";

// Null when the post has no entry; open_output refuses such a post.
nzb_file_s* owner(const post_s* post) {
    return post->entry ? post->entry->file : nullptr;
}

// Picks the post's name and opens its file; the caller holds the output lock.
int open_output(post_s* post, const yenc_part_s& part, std::string& reason) {
    post_output_s& out = post->output;
    nzb_file_s* file = owner(post);
    if (!file) {
        reason = "the post belongs to no document";
        return -1;
    }
    std::string base = !part.name.empty() ? part.name : file_safe_name(post->filename);
    if (base.empty()) {
        reason = "no usable file name in the yEnc header or the subject";
        return -1;
    }
    std::string dir = file_realpath(file->complete_dir);
    if (dir.empty()) {
        reason = "the complete folder " + file->complete_dir + " cannot be resolved";
        return -1;
    }
    std::string name = base;
    {
        std::lock_guard names(file->names_lock);
        // Tries .duplicate1, .duplicate2 and so on from the same base until one is free. Checking
        // and claiming under one lock keeps two posts from taking the same name.
        for (int n = 1; file->claimed_names.count(name); ++n)
            name = file_duplicate_name(base, n);
        file->claimed_names.insert(name);
    }
    if (name != base)
        klog("Another post is already named %s; this one is stored as %s", base, name);
    post->filename = name;
    post->size = part.size;
    out.temp_path = dir + "/" + name + kPartialSuffix;
    out.fd = ::open(out.temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0 && file_is_no_space(errno)) {
        // Tried again once there is room, under the same name.
        reason = "no space left for " + out.temp_path + ": " + std::strerror(errno);
        // The name is given back because the retry would otherwise meet its own claim and move on
        // to a duplicate name. The descriptor and write_errno stay as they were, so the next part
        // opens the file again.
        std::lock_guard names(file->names_lock);
        file->claimed_names.erase(name);
        return FILE_NO_SPACE;
    }
    if (out.fd < 0) {
        // The stored errno keeps later parts from trying to create the file again.
        out.write_errno = errno;
        reason = "cannot create " + out.temp_path + ": " + std::strerror(errno);
        return -1;
    }
    // Unwritten ranges read as zeros: a part that never comes leaves a gap at its place.
    if (part.size > 0 && ::ftruncate(out.fd, part.size) != 0)
        klog("Unable to size %s: %s", out.temp_path, std::strerror(errno));
    // Needs the name and size set above, as the journal's first line holds both.
    journal_begin(post);
    return 0;
}

// Writes the whole range or returns false with errno set. pwrite may take less than asked: if 400
// of 1000 bytes at offset 5000 are written, the loop goes on with 600 at 5400. The explicit offset
// leaves the shared file position alone, so threads can write through one descriptor at the same
// time.
bool write_at(int fd, const char* data, int64_t length, int64_t offset) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, data, static_cast<size_t>(length), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no errno; it is reported as a full disk, which
            // file_write_part turns into FILE_NO_SPACE.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        length -= n;
        offset += n;
    }
    return true;
}

std::string describe_size(int64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

} // namespace

bool file_is_no_space(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// The tag goes before the last dot only: "a.tar.gz" with 1 becomes "a.tar.duplicate1.gz". A
// leading dot starts no extension, so ".nfo" becomes ".nfo.duplicate1".
std::string file_duplicate_name(const std::string& name, int n) {
    std::string tag = ".duplicate" + std::to_string(n);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

std::string file_realpath(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath also fails for a folder that does not exist, so callers must test for the empty
    // result.
    if (!::realpath(path.c_str(), resolved)) {
        klog("Unable to get realpath '%s': %s", path, std::strerror(errno));
        return {};
    }
    return resolved;
}

// Uses the post's name as it is now; the first part may still change it, and the result with it.
std::string file_get_complete_filename(const post_s* post, const nzb_file_s* file) {
    std::string name = file_safe_name(post->filename);
    if (name.empty())
        return {};
    std::string dir = file_realpath(file->complete_dir);
    if (dir.empty())
        return {};
    return dir + "/" + name;
}

std::string file_get_partial_filename(const post_s* post, const nzb_file_s* file) {
    std::string complete = file_get_complete_filename(post, file);
    return complete.empty() ? complete : complete + kPartialSuffix;
}

int file_write_part(post_s* post, const yenc_part_s& part, const char* data, std::string& reason,
                    int segment_index) {
    post_output_s& out = post->output;
    int fd;
    {
        std::lock_guard lock(out.lock);
        if (out.finished) {
            reason = "the post was already ended";
            return -1;
        }
        // Opens the file for the first part only. A refusal without an errno changes neither
        // value, so the next part tries again.
        if (out.fd < 0 && out.write_errno == 0) {
            int opened = open_output(post, part, reason);
            if (opened == FILE_NO_SPACE)
                return FILE_NO_SPACE;
            if (opened != 0) {
                // The first reason is kept for file_finish to report.
                if (out.no_file.empty())
                    out.no_file = reason;
                return -1;
            }
        }
        if (out.fd < 0) {
            reason = "the file of " + post->filename + " could not be written";
            return -1;
        }
        // The size was fixed by the first part, or by the journal of a resumed post; a part that
        // announces another one belongs to a different file.
        if (part.size != post->size) {
            reason = "the part announces a file of " + describe_size(part.size) + ", not " +
                     describe_size(post->size);
            return -1;
        }
        fd = out.fd;
    }
    // The file stays open until the post is ended, which waits for this part's status.
    bool ok = write_at(fd, data, part.length, part.offset);
    // Taken before the lock, since later calls may change errno.
    int err = errno;
    std::lock_guard lock(out.lock);
    if (!ok && file_is_no_space(err)) {
        reason = "no space left for " + out.temp_path + ": " + std::strerror(err);
        return FILE_NO_SPACE;
    }
    if (!ok) {
        // The first error stays and makes file_finish fail the post, even when other parts are
        // written after it.
        if (out.write_errno == 0)
            out.write_errno = err;
        reason = "cannot write " + out.temp_path + ": " + std::strerror(err);
        return -1;
    }
    // Runs after the bytes are in the file, so the journal lists no part that failed to be
    // written. It must also come before has_file_crc is set below, because the journal writes the
    // file's CRC only while that flag is false.
    journal_record_part(post, segment_index, part);
    out.parts.push_back({part.offset, part.length, part.crc});
    out.written += part.length;
    if (part.has_file_crc && !out.has_file_crc) {
        out.has_file_crc = true;
        out.file_crc = part.file_crc;
    }
    return 0;
}

int file_finish(post_s* post) {
    post_output_s& out = post->output;
    std::lock_guard lock(out.lock);
    if (out.finished)
        return 1;
    // Set before any check: whatever the verdict, a second caller gets 1 and a late part is
    // refused.
    out.finished = true;
    int missing = 0;
    for (const auto& status : post->status) {
        if (status.load() != SEGMENT_DONE)
            ++missing;
    }
    std::string& failure = out.failure;
    // No file is open: the errno of the failed creation is named first, then the first refusal,
    // then the plain lack of parts.
    if (out.fd < 0) {
        journal_close(post);
        failure = out.write_errno ? std::string("the file could not be created: ") +
                                        std::strerror(out.write_errno)
                  : !out.no_file.empty() ? out.no_file
                                         : "no segment could be fetched and decoded";
        return -1;
    }
    // A write error outranks missing segments as the reason, and either one skips the checks of
    // the parts.
    if (out.write_errno) {
        failure = std::string("writing failed (") + std::strerror(out.write_errno) + "); " +
                  describe_size(out.written) + " of " + describe_size(post->size) + " written";
    } else if (missing > 0) {
        failure = std::to_string(missing) + " of " + std::to_string(post->segment_count) +
                  " segments missing, left as zero-filled gaps";
    } else {
        // The parts must tile the file exactly; the same part fetched twice counts once.
        std::sort(out.parts.begin(), out.parts.end(),
                  [](const post_part_s& a, const post_part_s& b) { return a.offset < b.offset; });
        // The first byte not covered yet. Parts of 500 bytes at 0 and 300 at 500 bring it to 800.
        // A next part at 900 is reported as missing bytes 801-900, counted from one; a next part
        // at 700 as an overlap at byte 701.
        int64_t at = 0;
        uLong crc = ::crc32(0L, nullptr, 0);
        const post_part_s* previous = nullptr;
        for (const auto& p : out.parts) {
            if (previous && p.offset == previous->offset && p.length == previous->length &&
                p.crc == previous->crc)
                continue;
            if (p.offset != at) {
                failure = p.offset > at ? "no part holds bytes " + std::to_string(at + 1) + "-" +
                                              std::to_string(p.offset)
                                        : "parts overlap at byte " + std::to_string(p.offset + 1);
                break;
            }
            // Joins two CRCs using the length of the second piece, so the file need not be read
            // back. The order of the pieces matters, hence the sort by offset.
            crc = ::crc32_combine(crc, p.crc, static_cast<z_off_t>(p.length));
            at += p.length;
            previous = &p;
        }
        if (failure.empty() && at != post->size)
            failure =
                "parts end at byte " + std::to_string(at) + " of " + describe_size(post->size);
        if (failure.empty() && out.has_file_crc && static_cast<uint32_t>(crc) != out.file_crc) {
            char text[96];
            std::snprintf(text, sizeof text, "whole-file CRC mismatch (posted %08x, got %08x)",
                          out.file_crc, static_cast<uint32_t>(crc));
            failure = text;
        }
    }
    // Closing can still report a failed write, so its result is looked at before the file gets its
    // real name.
    int rc = ::close(out.fd);
    int close_errno = errno;
    out.fd = -1;
    if (failure.empty() && rc != 0)
        failure = std::string("writing failed (") + std::strerror(close_errno) + ")";
    // Cuts the suffix off again: "/d/a.bin.partial" becomes "/d/a.bin".
    std::string final_path =
        out.temp_path.substr(0, out.temp_path.size() - std::strlen(kPartialSuffix));
    // The rename replaces an existing file of that name in one step, and is not reached after a
    // failed check.
    if (failure.empty() && ::rename(out.temp_path.c_str(), final_path.c_str()) != 0)
        failure = "cannot rename " + out.temp_path + ": " + std::strerror(errno);
    if (!failure.empty()) {
        journal_close(post);
        klog("%s failed: %s; kept as %s", post->filename, failure, out.temp_path);
        return -1;
    }
    // Only after the rename, since a resume looks for a completed post under its final name.
    journal_record_complete(post);
    out.complete = true;
    return 0;
}
