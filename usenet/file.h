// Chunk files of decoded segments and their assembly into the complete file.
#pragma once

#include <string>

struct segment_s;
struct post_s;
struct nzb_file_s;

// Empty when the post has no usable file name.
std::string file_get_chunk_filename(const segment_s* segment, const nzb_file_s* file);
std::string file_get_complete_filename(const post_s* post, const nzb_file_s* file);
int file_save_chunk(const segment_s* segment, const nzb_file_s* file);
int file_combine(post_s* post, const nzb_file_s* file);
// Empty when the path cannot be resolved.
std::string file_realpath(const std::string& path);
