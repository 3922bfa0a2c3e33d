// The in-memory form of a .nzb document: posts, their newsgroups and their segments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Segment status values, kept in the owning post's status array.
enum { SEGMENT_PENDING = 2, SEGMENT_ERROR = 4, SEGMENT_DONE = 8 };

struct post_s;
struct nzb_file_s;
struct nzb_file_entry_s;

// One "segment" element: one news article of a post.
// Kept small: a .nzb may list 100,000 of them. The raw article is received into the fetching
// connection's own buffer, which is reused for every article it fetches.
struct segment_s {
    int number = 0;        // "number" attribute; replaced by the yEnc "part=" value
    int index = 0;         // position within the post in document order
    int64_t size = 0;      // "bytes" attribute: the announced article size
    std::string messageid; // without angle brackets; empty when the document gave none
    size_t bytes = 0;      // raw article bytes received by the last fetch
    post_s* post = nullptr;
};

// One decoded part written into a post's file.
struct post_part_s {
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t crc = 0;
};

// The file a post is being written into: created when its first part is decoded, renamed to its
// name once every part is in and the whole-file checks pass.
struct post_output_s {
    std::mutex lock;
    int fd = -1;
    std::string temp_path; // where the parts are written until the file is complete
    std::vector<post_part_s> parts;
    uint32_t file_crc = 0;
    bool has_file_crc = false;
    int64_t written = 0;   // decoded bytes written
    int write_errno = 0;   // the first failed write, 0 when none
    bool finished = false; // completed or failed; the post takes no more parts
    bool complete = false; // verified and under its real name
    std::string failure;   // why the post failed, empty when it did not
    std::string no_file;   // why its file could not be made (no name, no folder), if so
    int journal_fd = -1;   // the resume journal being appended to, -1 when none
    int resumed = 0;       // segments taken up from an earlier run's journal

    ~post_output_s();
};

// One "file" element.
struct post_s {
    std::string subject;  // empty when the attribute is missing
    std::string filename; // plain file name, empty when none could be derived
    int64_t size = 0;     // total file size, from the yEnc header
    int group_count = 0;
    std::vector<std::string> groups;
    int segment_count = 0;
    std::vector<std::unique_ptr<segment_s>> segments;
    // One entry per segment, indexed by segment_s::index. Written by several threads.
    std::deque<std::atomic<int>> status;
    nzb_file_entry_s* entry = nullptr;
    std::unique_ptr<post_s> next;
    post_output_s output;

    post_s() = default;
    post_s(const post_s&) = delete;
    post_s& operator=(const post_s&) = delete;
    // Unlinks the rest of the list one post at a time, so a long list cannot overflow the stack.
    ~post_s();
};

// One .nzb being worked on.
struct nzb_file_s {
    std::string path;
    std::string complete_dir;
    // Where the resume journals of the document's posts are kept; empty: none are kept.
    std::string journal_dir;
    std::unique_ptr<post_s> posts;
    std::mutex names_lock;
    std::set<std::string> claimed_names; // file names given to posts of this document
};

// The listing record of one post.
struct nzb_file_entry_s {
    // The post's file name from its subject; when the subject has none, a label to show
    // (the subject, else "post N") until the yEnc header names the post's file.
    std::string name;
    bool provisional = false; // `name` is only a label, not a file name
    nzb_file_s* file = nullptr;
    post_s* post = nullptr;
};

// The state shared by the expat callbacks during one parse.
struct nzb_parse_state_s {
    std::unique_ptr<post_s> head;
    post_s* tail = nullptr;
    segment_s* segment = nullptr;
    bool in_file = false;
    bool in_group = false;
    bool in_segment = false;
    bool at_line_start = true; // the next text begins a line of the current element
    size_t run = 0;            // bytes since the last "<"
};

// Longest run of a document without a "<": the bound of any one tag, attribute or text.
constexpr size_t kNzbMaxToken = 1 << 20;

std::unique_ptr<nzb_file_s> nzb_file_new(const std::string& path);
std::unique_ptr<post_s> parse_nzb(const std::string& path);

// Parses a document held in memory, fed to expat in pieces of at most `block` bytes.
std::unique_ptr<post_s> parse_nzb_buffer(const char* data, size_t len, size_t block = 8192);

// One entry per post, in list order; a post whose subject names no file gets a provisional
// entry (see nzb_file_entry_s).
int nzb_file_list_files(nzb_file_s* file, std::vector<std::unique_ptr<nzb_file_entry_s>>& out);

void parse_start_element(void* user, const char* name, const char** atts);
void parse_end_element(void* user, const char* name);
void parse_character_data(void* user, const char* s, int len);
void parse_file_element(nzb_parse_state_s* state, const char** atts);
void parse_segment_element(nzb_parse_state_s* state, const char** atts);
void parse_group_element(nzb_parse_state_s* state, const char** atts);

std::string parse_filename_from_subject(const std::string& subject);
void sort_segments(post_s* post);

// Reduces a name to a plain file name: the text after the last "/" or "\". Returns an empty
// string when what is left cannot name a file of its own ("", ".", "..", a NUL byte, too long).
std::string file_safe_name(const std::string& name);

// Leading decimal digits of a text as an integer (0 when there are none), saturating.
int64_t parse_leading_int(const char* s);
