// The resume journal: a small text file per post recording the parts already written into its
// file, so that a download cut short (a restart, a crash) continues where it stopped instead of
// fetching everything again.
//
// One line per fact, appended as they happen:
//   name <file name> <file size>                    the post's file was created
//   part <segment index> <offset> <length> <crc32>  a decoded part is in the file
//   filecrc <crc32>                                  the whole file's CRC the poster gave
//   complete                                         the file was verified and renamed
// A line that cannot be read ends the journal there (a crash may cut the last one short).
#pragma once

#include <string>

struct post_s;
struct nzb_file_s;
struct yenc_part_s;

// "<journal folder>/<key>.journal", the key made from the post's message ids; empty when the
// document has no journal folder or the post has no segment.
std::string journal_path(const post_s* post, const nzb_file_s* file);

// Takes up what an earlier run left of the post: every recorded part whose bytes in the
// partial file still match their CRC counts as written (its segment is done), and the file is
// opened again without losing them. A post recorded as complete whose file is still in the
// complete folder is ended as complete. Returns the number of segments taken up; 0 when there
// was nothing usable (the journal is then removed).
int journal_resume_post(post_s* post);

// The post's file was just created under its name: a fresh journal is started. The caller
// holds the post's output lock.
void journal_begin(post_s* post);
// A part was written into the file. The caller holds the post's output lock.
void journal_record_part(post_s* post, int segment_index, const yenc_part_s& part);
// The post was verified and renamed; the journal is closed. The caller holds the output lock.
void journal_record_complete(post_s* post);
// Closes the post's journal without a verdict (the post failed: a later run may continue it).
// The caller holds the output lock.
void journal_close(post_s* post);

// Removes the post's journal. Returns 0, or -1 when there was one and it could not be removed.
int journal_remove(const post_s* post, const nzb_file_s* file);
