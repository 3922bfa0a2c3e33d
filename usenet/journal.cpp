/*
 * Keeps a log of each post's written parts and rebuilds the post's state from it on a later run.
 * journal_begin starts the log, journal_record_part adds to it, and journal_record_complete or
 * journal_close ends it, all through the descriptor in the post's output and under the output
 * lock. journal_resume_post reads the log back, compares the bytes on disk with the recorded CRCs
 * and starts the log anew with the parts that matched. A journal that fails costs only the ability
 * to resume: append drops the descriptor and the later calls do nothing.
 */
#include "usenet/journal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "platform/Log.h"
#include "usenet/file.h"
#include "usenet/parse_nzb.h"
#include "usenet/yenc.h"

using platform::klog;

namespace {

// Has to equal the suffix usenet/file.cpp gives unfinished files, or a resume would never find
// them.
constexpr const char* kPartialSuffix = ".partial";

// Null without an entry; journal_path then returns an empty path, which turns the journal off for
// the post.
nzb_file_s* owner(const post_s* post) {
    return post->entry ? post->entry->file : nullptr;
}

// FNV-1a over the folder the post is assembled in and its message ids: the same post of the
// same document gets the same key in every run, whatever name its file ends up with, and the
// same post fetched for two documents at once keeps two journals.
std::string post_key(const post_s* post, const nzb_file_s* file) {
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&](unsigned char c) {
        hash ^= c;
        hash *= 1099511628211ull;
    };
    for (unsigned char c : file->complete_dir)
        mix(c);
    // The separator marks where a text ends: without it the ids "ab", "c" and "a", "bc" would give
    // the same key.
    mix('\n');
    for (const auto& segment : post->segments) {
        for (unsigned char c : segment->messageid)
            mix(c);
        mix('\n');
    }
    // Sixteen hex digits and the closing zero.
    char key[17];
    std::snprintf(key, sizeof key, "%016" PRIx64, hash);
    return key;
}

// Repeats until the whole text is out, because write may take only part of it; an interrupted call
// is simply tried again.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Without an open journal this does nothing, so callers need not ask whether the post has one.
// After a failed write the descriptor becomes -1, and the log ends there rather than going on
// behind a broken line.
void append(post_s* post, const std::string& line) {
    post_output_s& out = post->output;
    if (out.journal_fd < 0)
        return;
    if (!write_all(out.journal_fd, line)) {
        // Without its journal the post still downloads; it just cannot be continued.
        klog("Unable to write the resume journal of %s: %s", post->filename, std::strerror(errno));
        ::close(out.journal_fd);
        out.journal_fd = -1;
    }
}

// Builds a line such as "part 3 1500 500 0a1b2c3d", whose fields read_journal takes in the same
// order.
std::string part_line(int index, int64_t offset, int64_t length, uint32_t crc) {
    char line[96];
    std::snprintf(line, sizeof line, "part %d %" PRId64 " %" PRId64 " %08x\n", index, offset,
                  length, crc);
    return line;
}

// One part as the journal claims it; its bytes are compared only later, in part_matches.
struct recorded_part_s {
    int index = 0;
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t crc = 0;
};

// What read_journal collected; the facts read before a bad line remain in it.
struct journal_s {
    std::string name;
    int64_t size = -1;
    std::vector<recorded_part_s> parts;
    bool has_file_crc = false;
    uint32_t file_crc = 0;
    bool complete = false;
};

// Takes at most eight characters, as many as 32 bits need. strtoul stops at the first character
// that is no hex digit, so the end must be the end of the text: "12g4" is refused.
bool parse_hex(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 8)
        return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Reads what can be trusted of a journal: a first "name" line, then facts until the first line
// that does not read as one.
bool read_journal(const std::string& path, const post_s* post, journal_s& j) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    if (!std::getline(in, line) || !line.starts_with("name "))
        return false;
    {
        // The size stands before the name so that the name may contain blanks: "name 1000 my
        // file.bin" gives 1000 and "my file.bin".
        size_t space = line.find(' ', 5);
        if (space == std::string::npos)
            return false;
        int64_t size = parse_leading_int(line.c_str() + 5);
        std::string digits = line.substr(5, space - 5);
        // Turning the number back into text catches anything but its plain form: "12x" and "007"
        // are both refused.
        if (digits.empty() || std::to_string(size) != digits)
            return false;
        j.size = size;
        j.name = line.substr(space + 1);
        // The name is later joined to the complete folder, so one that file_safe_name would change
        // is not accepted.
        if (file_safe_name(j.name) != j.name)
            return false;
    }
    while (std::getline(in, line)) {
        if (in.eof())
            break; // no line end: cut short
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "part") {
            recorded_part_s p;
            std::string crc, rest;
            // Refuses missing or extra words, an index outside the post and a range outside the
            // file. The last test subtracts instead of adding, as a huge offset plus the length
            // could overflow: size 1000 and length 300 allow offsets up to 700.
            if (!(words >> p.index >> p.offset >> p.length >> crc) || (words >> rest) ||
                !parse_hex(crc, p.crc) || p.index < 0 || p.index >= post->segment_count ||
                p.offset < 0 || p.length <= 0 || p.offset > j.size - p.length)
                break;
            j.parts.push_back(p);
        } else if (kind == "filecrc") {
            std::string crc;
            if (!(words >> crc) || !parse_hex(crc, j.file_crc))
                break;
            j.has_file_crc = true;
        } else if (kind == "complete") {
            j.complete = true;
        } else {
            break;
        }
    }
    return true;
}

// Computes the CRC of the range in blocks of up to 65536 bytes: 150000 bytes are read as 65536,
// 65536 and 18928. A file that ends early or cannot be read counts as no match. The caller passes
// the buffer in so that it is reused from part to part.
bool part_matches(int fd, const recorded_part_s& p, std::vector<char>& buffer) {
    uLong crc = ::crc32(0L, nullptr, 0);
    int64_t at = p.offset, left = p.length;
    buffer.resize(1 << 16);
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 16));
        ssize_t n = ::pread(fd, buffer.data(), want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        at += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc) == p.crc;
}

// False when the name is already claimed in this document; testing and inserting are one step.
bool claim_name(nzb_file_s* file, const std::string& name) {
    std::lock_guard names(file->names_lock);
    return file->claimed_names.insert(name).second;
}

// Gives -1 for a path that is missing and for anything but a regular file.
int64_t file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

// Empties whatever journal was there. On failure the -1 goes into the post's output, where append
// takes it as no journal.
int open_journal(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        klog("Unable to create the resume journal %s: %s", path, std::strerror(errno));
    return fd;
}

} // namespace

std::string journal_path(const post_s* post, const nzb_file_s* file) {
    if (!file || file->journal_dir.empty() || post->segments.empty())
        return {};
    return file->journal_dir + "/" + post_key(post, file) + ".journal";
}

int journal_resume_post(post_s* post) {
    nzb_file_s* file = owner(post);
    std::string path = journal_path(post, file);
    if (path.empty())
        return 0;
    journal_s j;
    // Also the usual way out for a post without a journal, where the unlink finds nothing to
    // remove.
    if (!read_journal(path, post, j)) {
        ::unlink(path.c_str());
        return 0;
    }
    std::string dir = file_realpath(file->complete_dir);
    if (dir.empty())
        return 0;
    post_output_s& out = post->output;
    // claim_name takes names_lock under this lock, the same order as in open_output; the reverse
    // order somewhere could deadlock.
    std::lock_guard lock(out.lock);
    if (out.fd >= 0 || out.finished)
        return 0; // already under way in this run

    if (j.complete) {
        // Verified before; it only waited to be moved.
        if (file_size_of(dir + "/" + j.name) != j.size || !claim_name(file, j.name)) {
            ::unlink(path.c_str());
            return 0;
        }
        post->filename = j.name;
        post->size = j.size;
        // With every segment marked done, nothing of this post is left to fetch.
        for (auto& status : post->status)
            status.store(SEGMENT_DONE);
        out.finished = out.complete = true;
        out.resumed = post->segment_count;
        return post->segment_count;
    }

    std::string partial = dir + "/" + j.name + kPartialSuffix;
    int fd = -1;
    // The partial file has its full size from its creation, so one of another size is not taken
    // up; no part is then found good and the journal is removed.
    if (file_size_of(partial) == j.size)
        fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<recorded_part_s> good;
    if (fd >= 0) {
        std::vector<char> buffer;
        std::set<int> seen;
        for (const auto& p : j.parts) {
            // An index counts as seen only after its bytes matched, so a later record of the same
            // segment still gets its chance when an earlier one fails.
            if (seen.count(p.index) || !part_matches(fd, p, buffer))
                continue;
            seen.insert(p.index);
            good.push_back(p);
        }
    }
    // The name is claimed only when there is something to resume. Otherwise the post starts from
    // nothing, with a new file.
    if (good.empty() || !claim_name(file, j.name)) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
        return 0;
    }
    post->filename = j.name;
    post->size = j.size;
    // The output now owns the descriptor. Because it is set, file_write_part skips open_output,
    // which would empty the file.
    out.fd = fd;
    out.temp_path = partial;
    if (j.has_file_crc) {
        out.has_file_crc = true;
        out.file_crc = j.file_crc;
    }
    // The journal is written anew with what was found good, and grows from there.
    out.journal_fd = open_journal(path);
    append(post, "name " + std::to_string(j.size) + " " + j.name + "\n");
    if (j.has_file_crc) {
        char line[32];
        std::snprintf(line, sizeof line, "filecrc %08x\n", j.file_crc);
        append(post, line);
    }
    for (const auto& p : good) {
        post->status[static_cast<size_t>(p.index)].store(SEGMENT_DONE);
        // file_finish checks these entries together with the parts written in this run.
        out.parts.push_back({p.offset, p.length, p.crc});
        out.written += p.length;
        append(post, part_line(p.index, p.offset, p.length, p.crc));
    }
    out.resumed = static_cast<int>(good.size());
    klog("Resuming %s: %d of %d segments are already written", j.name, out.resumed,
         post->segment_count);
    return out.resumed;
}

void journal_begin(post_s* post) {
    std::string path = journal_path(post, owner(post));
    // A line break in the name would split the journal's first line, so such a post goes without a
    // journal.
    if (path.empty() || post->filename.find('\n') != std::string::npos)
        return;
    post_output_s& out = post->output;
    // A journal still open is closed first, or its descriptor would be lost.
    if (out.journal_fd >= 0)
        ::close(out.journal_fd);
    out.journal_fd = open_journal(path);
    append(post, "name " + std::to_string(post->size) + " " + post->filename + "\n");
}

void journal_record_part(post_s* post, int segment_index, const yenc_part_s& part) {
    post_output_s& out = post->output;
    if (out.journal_fd < 0 || segment_index < 0)
        return;
    // The flag is still false here for the first part that carries the file's CRC, so the line is
    // written once, ahead of that part's own line.
    if (part.has_file_crc && !out.has_file_crc) {
        char line[32];
        std::snprintf(line, sizeof line, "filecrc %08x\n", part.file_crc);
        append(post, line);
    }
    append(post, part_line(segment_index, part.offset, part.length, part.crc));
}

void journal_record_complete(post_s* post) {
    append(post, "complete\n");
    journal_close(post);
}

// Can be called again at no harm, as the descriptor is -1 after the first time. The file stays on
// disk; journal_remove deletes it.
void journal_close(post_s* post) {
    post_output_s& out = post->output;
    if (out.journal_fd >= 0) {
        ::close(out.journal_fd);
        out.journal_fd = -1;
    }
}

int journal_remove(const post_s* post, const nzb_file_s* file) {
    std::string path = journal_path(post, file);
    if (path.empty())
        return 0;
    // A journal that does not exist counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        klog("Unable to remove the resume journal %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}
