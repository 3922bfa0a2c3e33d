#include "usenet/file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"

using platform::klog;

namespace {

constexpr size_t kCopyBlock = 8195;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string chunk_path(const std::string& dir, const segment_s* segment) {
    std::string name = file_safe_name(segment->post->filename);
    if (name.empty())
        return {};
    char number[16];
    std::snprintf(number, sizeof number, "%03d", segment->number);
    return dir + "/" + name + ".segment." + number;
}

} // namespace

std::string file_realpath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        klog("Unable to get realpath '%s': %s", path, std::strerror(errno));
        return {};
    }
    return resolved;
}

std::string file_get_chunk_filename(const segment_s* segment, const nzb_file_s* file) {
    return chunk_path(file->chunk_dir, segment);
}

std::string file_get_complete_filename(const post_s* post, const nzb_file_s* file) {
    std::string name = file_safe_name(post->filename);
    if (name.empty())
        return {};
    std::string dir = file_realpath(file->complete_dir);
    if (dir.empty())
        return {};
    return dir + "/" + name;
}

int file_save_chunk(const segment_s* segment, const nzb_file_s* file) {
    std::string path = file_get_chunk_filename(segment, file);
    if (path.empty()) {
        klog("Error while saving file: no usable file name for '%s'", segment->post->filename);
        return -1;
    }
    FilePtr out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        klog("Error while saving file: %s", std::strerror(errno));
        klog("To %s", path);
        return -1;
    }
    if (segment->decoded_len > 0 && std::fwrite(segment->decoded.get(), 1, segment->decoded_len,
                                                out.get()) != segment->decoded_len) {
        klog("Error while saving file: %s", std::strerror(errno));
        klog("To %s", path);
        return -1;
    }
    if (std::fclose(out.release()) != 0) {
        klog("Error while saving file: %s", std::strerror(errno));
        klog("To %s", path);
        return -1;
    }
    return 0;
}

int file_combine(post_s* post, const nzb_file_s* file) {
    std::string complete = file_get_complete_filename(post, file);
    if (complete.empty())
        return -1;
    FilePtr out(std::fopen(complete.c_str(), "wb"));
    if (!out) {
        klog("Unable to create %s: %s", complete, std::strerror(errno));
        return -1;
    }
    std::string chunk_dir = file_realpath(file->chunk_dir);
    if (chunk_dir.empty())
        return -1;
    std::unique_ptr<char[]> block(new char[kCopyBlock]);
    for (const auto& segment : post->segments) {
        if (post->status[segment->index].load() == SEGMENT_ERROR) {
            klog("Segment status = ERROR skipping");
            continue;
        }
        std::string path = chunk_path(chunk_dir, segment.get());
        FilePtr in(std::fopen(path.c_str(), "rb"));
        if (!in) {
            klog("::: %s", path);
            klog("Unable to open chunk: %s", std::strerror(errno));
            return -1;
        }
        size_t got;
        while ((got = std::fread(block.get(), 1, kCopyBlock, in.get())) > 0) {
            if (std::fwrite(block.get(), 1, got, out.get()) != got) {
                klog("Unable to write %s: %s", complete, std::strerror(errno));
                return -1;
            }
        }
    }
    if (std::fclose(out.release()) != 0) {
        klog("Unable to write %s: %s", complete, std::strerror(errno));
        return -1;
    }
    return 0;
}
