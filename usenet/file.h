// Writing decoded parts into their post's file and completing it.
#pragma once

#include <string>

struct post_s;
struct nzb_file_s;
struct yenc_part_s;

// Writes one decoded part at its place in the post's file. The first part names the post (the
// yEnc name, else the subject's; a name another post of the document holds gets
// ".duplicateN" before its extension) and creates the file under a temporary name, as large as
// the whole file so that parts never fetched stay zero-filled gaps. Returns 0, or -1 with
// `reason` set when the part cannot be placed or written. `segment_index` (the segment's place
// in the post) goes into the resume journal; -1 keeps the part out of it.
// When the disk is full (no space or quota left) the part is not written and nothing of the
// post is spoiled: FILE_NO_SPACE is returned, and the same part may be written again later.
int file_write_part(post_s* post, const yenc_part_s& part, const char* data, std::string& reason,
                    int segment_index = -1);
constexpr int FILE_NO_SPACE = -2;
// True for the errors of a full disk or an exhausted quota.
bool file_is_no_space(int err);
// Ends a post that has no pending segment. When every segment is in, the parts tile the file
// and the whole-file CRC (when one was posted) matches, the file is renamed to its name and 0 is
// returned. Otherwise the file keeps its temporary name (an existing file of the real name is
// left alone), the reason is kept in the post's output and -1 is returned. 1 when the post was
// already ended by another thread.
int file_finish(post_s* post);
// "<complete folder>/<post's file name>"; empty when there is no usable name or folder.
std::string file_get_complete_filename(const post_s* post, const nzb_file_s* file);
// The temporary name a post's file has until it is complete.
std::string file_get_partial_filename(const post_s* post, const nzb_file_s* file);
// "name.duplicateN.ext" ("name.duplicateN" without an extension).
std::string file_duplicate_name(const std::string& name, int n);
// Empty when the path cannot be resolved.
std::string file_realpath(const std::string& path);
