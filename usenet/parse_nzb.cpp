#include "usenet/parse_nzb.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <expat.h>
#include <functional>
#include <unistd.h>

#include "platform/Log.h"

using platform::klog;

namespace {

constexpr size_t kReadBlock = 8192;

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

ParserPtr make_parser(nzb_parse_state_s* state) {
    // The document is always read as ISO-8859-1, whatever it declares.
    ParserPtr parser(XML_ParserCreate("ISO-8859-1"));
    if (!parser)
        return nullptr;
    XML_SetUserData(parser.get(), state);
    XML_SetElementHandler(parser.get(), parse_start_element, parse_end_element);
    XML_SetCharacterDataHandler(parser.get(), parse_character_data);
    return parser;
}

// Refuses a document with a run longer than kNzbMaxToken without a "<": expat reparses an
// unfinished token with every block, so one huge attribute or text would take quadratic time.
bool feed(XML_Parser parser, nzb_parse_state_s* state, const char* data, size_t len, bool final) {
    for (const char* p = data; p < data + len;) {
        const auto* lt = static_cast<const char*>(std::memchr(p, '<', data + len - p));
        size_t run = static_cast<size_t>((lt ? lt : data + len) - p);
        state->run += run;
        if (state->run > kNzbMaxToken) {
            klog("NZB document refused: a tag or text longer than %d bytes after line %d",
                 static_cast<int>(kNzbMaxToken),
                 static_cast<long long>(XML_GetCurrentLineNumber(parser)));
            return false;
        }
        if (!lt)
            break;
        state->run = 0;
        p = lt + 1;
    }
    if (XML_Parse(parser, data, static_cast<int>(len), final ? 1 : 0) == XML_STATUS_OK)
        return true;
    klog("%s at line %d", XML_ErrorString(XML_GetErrorCode(parser)),
         static_cast<long long>(XML_GetCurrentLineNumber(parser)));
    return false;
}

const char* find_attribute(const char** atts, const char* name) {
    for (size_t i = 0; atts && atts[i]; i += 2) {
        if (std::strcmp(atts[i], name) == 0)
            return atts[i + 1];
    }
    return nullptr;
}

} // namespace

post_output_s::~post_output_s() {
    if (fd >= 0)
        ::close(fd);
    if (journal_fd >= 0)
        ::close(journal_fd);
}

post_s::~post_s() {
    std::unique_ptr<post_s> rest = std::move(next);
    while (rest)
        rest = std::move(rest->next);
}

int64_t parse_leading_int(const char* s) {
    int64_t value = 0;
    for (; s && *s >= '0' && *s <= '9'; ++s) {
        int digit = *s - '0';
        if (value > (INT64_MAX - digit) / 10)
            return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

std::string file_safe_name(const std::string& name) {
    size_t cut = name.find_last_of("/\\");
    std::string plain = cut == std::string::npos ? name : name.substr(cut + 1);
    if (plain.empty() || plain == "." || plain == ".." || plain.size() > 255 ||
        plain.find('\0') != std::string::npos)
        return {};
    return plain;
}

std::string parse_filename_from_subject(const std::string& subject) {
    std::string name;
    auto between_last_two = [&](char quote) {
        size_t last = subject.rfind(quote);
        if (last == 0)
            return std::string();
        size_t before = subject.rfind(quote, last - 1);
        // A lone quote marks no name.
        if (before == std::string::npos)
            return std::string();
        return subject.substr(before + 1, last - before - 1);
    };
    if (subject.find('"') != std::string::npos) {
        name = between_last_two('"');
    } else if (subject.find('\'') != std::string::npos) {
        name = between_last_two('\'');
    } else if (size_t hyphen = subject.rfind('-'); hyphen != std::string::npos) {
        // The name starts after the last "- " before the last hyphen (or at the start when
        // there is none) and ends before the first space at or after the last hyphen.
        size_t start = 0;
        for (size_t p = hyphen; p-- > 0;) {
            if (subject[p] == '-' && subject[p + 1] == ' ') {
                start = p + 2;
                break;
            }
        }
        size_t end = subject.find(' ', hyphen);
        if (end == std::string::npos)
            end = subject.size();
        name = subject.substr(start, end - start);
    } else {
        return {};
    }
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    return name;
}

namespace {

// A segment listed twice is one article: fetched and written once. The first listing is kept;
// the others go, and the segments' places (and the status array) follow document order.
void drop_repeated_segments(post_s* post) {
    auto& segments = post->segments;
    if (segments.size() < 2)
        return;
    // Sorted by the ids' hashes, repeats sit together; only equal hashes compare the texts.
    std::vector<std::pair<size_t, segment_s*>> by_hash;
    by_hash.reserve(segments.size());
    for (const auto& segment : segments)
        if (!segment->messageid.empty())
            by_hash.emplace_back(std::hash<std::string>{}(segment->messageid), segment.get());
    std::sort(by_hash.begin(), by_hash.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->index < b.second->index;
    });
    std::vector<bool> repeated(segments.size(), false);
    bool any = false;
    for (size_t i = 1; i < by_hash.size(); ++i) {
        if (by_hash[i].first != by_hash[i - 1].first)
            continue;
        // Within a run of equal hashes, a segment repeats any earlier one with its id.
        for (size_t j = i; j-- > 0 && by_hash[j].first == by_hash[i].first;) {
            if (!repeated[static_cast<size_t>(by_hash[j].second->index)] &&
                by_hash[j].second->messageid == by_hash[i].second->messageid) {
                repeated[static_cast<size_t>(by_hash[i].second->index)] = true;
                any = true;
                break;
            }
        }
    }
    if (!any)
        return;
    std::vector<std::unique_ptr<segment_s>> kept;
    kept.reserve(segments.size());
    for (auto& segment : segments) {
        if (repeated[static_cast<size_t>(segment->index)])
            continue;
        segment->index = static_cast<int>(kept.size());
        kept.push_back(std::move(segment));
    }
    segments = std::move(kept);
    post->segment_count = static_cast<int>(segments.size());
    post->status.resize(segments.size());
}

} // namespace

void sort_segments(post_s* post) {
    std::sort(post->segments.begin(), post->segments.end(),
              [](const auto& a, const auto& b) { return a->number < b->number; });
}

void parse_file_element(nzb_parse_state_s* state, const char** atts) {
    // A file element opened inside another one ends the outer post's segment list here, so
    // that list must be in order too.
    if (state->in_file && state->tail) {
        // A segment still open may be one of those dropped: nothing more is written to it.
        state->segment = nullptr;
        drop_repeated_segments(state->tail);
        sort_segments(state->tail);
    }
    state->in_file = true;
    auto post = std::make_unique<post_s>();
    if (const char* subject = find_attribute(atts, "subject")) {
        post->subject = subject;
        post->filename = file_safe_name(parse_filename_from_subject(post->subject));
    }
    post_s* raw = post.get();
    if (state->tail)
        state->tail->next = std::move(post);
    else
        state->head = std::move(post);
    state->tail = raw;
}

void parse_segment_element(nzb_parse_state_s* state, const char** atts) {
    state->in_segment = true;
    state->at_line_start = true;
    state->segment = nullptr;
    post_s* post = state->tail;
    // A segment outside a file element belongs to nothing and is ignored.
    if (!post || !state->in_file)
        return;
    auto segment = std::make_unique<segment_s>();
    segment->size = parse_leading_int(find_attribute(atts, "bytes"));
    segment->number = static_cast<int>(
        std::min<int64_t>(parse_leading_int(find_attribute(atts, "number")), INT_MAX));
    segment->index = post->segment_count;
    segment->post = post;
    state->segment = segment.get();
    post->segments.push_back(std::move(segment));
    post->status.emplace_back(SEGMENT_PENDING);
    post->segment_count++;
}

void parse_group_element(nzb_parse_state_s* state, const char**) {
    state->in_group = true;
    state->at_line_start = true;
    if (!state->tail || !state->in_file)
        return;
    state->tail->groups.emplace_back();
    state->tail->group_count++;
}

void parse_start_element(void* user, const char* name, const char** atts) {
    auto* state = static_cast<nzb_parse_state_s*>(user);
    // Most elements are segments, tested first.
    if (std::strcmp(name, "segment") == 0)
        parse_segment_element(state, atts);
    else if (std::strcmp(name, "file") == 0)
        parse_file_element(state, atts);
    else if (std::strcmp(name, "group") == 0)
        parse_group_element(state, atts);
}

void parse_end_element(void* user, const char* name) {
    auto* state = static_cast<nzb_parse_state_s*>(user);
    if (std::strcmp(name, "segment") == 0) {
        state->in_segment = false;
        if (segment_s* segment = state->segment) {
            // Some writers keep the brackets of the message id; the commands add their own.
            std::string& id = segment->messageid;
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
                id = id.substr(1, id.size() - 2);
        }
        state->segment = nullptr;
    } else if (std::strcmp(name, "file") == 0) {
        state->in_file = false;
        state->segment = nullptr;
        if (state->tail) {
            drop_repeated_segments(state->tail);
            sort_segments(state->tail);
        }
    } else if (std::strcmp(name, "group") == 0) {
        state->in_group = false;
    }
}

void parse_character_data(void* user, const char* s, int len) {
    auto* state = static_cast<nzb_parse_state_s*>(user);
    std::string* target = nullptr;
    if (state->in_segment && state->segment)
        target = &state->segment->messageid;
    else if (state->in_group && state->tail && !state->tail->groups.empty())
        target = &state->tail->groups.back();
    if (!target)
        return;
    // Line breaks and the spaces that indent each line are dropped. Working per line rather
    // than per piece of character data gives the same text however expat splits the input.
    int i = 0;
    while (i < len) {
        if (state->at_line_start) {
            while (i < len && (s[i] == '\n' || s[i] == '\r' || s[i] == ' '))
                ++i;
            if (i == len)
                return;
            state->at_line_start = false;
        }
        int start = i;
        while (i < len && s[i] != '\n' && s[i] != '\r')
            ++i;
        target->append(s + start, i - start);
        if (i < len)
            state->at_line_start = true;
    }
}

std::unique_ptr<post_s> parse_nzb(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        klog("Unable to open %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    nzb_parse_state_s state;
    ParserPtr parser = make_parser(&state);
    if (!parser)
        return nullptr;
    char block[kReadBlock];
    for (;;) {
        size_t got = std::fread(block, 1, sizeof block, file.get());
        if (got < sizeof block && std::ferror(file.get())) {
            klog("Unable to open %s: %s", path, std::strerror(errno));
            return nullptr;
        }
        bool last = got < sizeof block;
        if (!feed(parser.get(), &state, block, got, last))
            return nullptr;
        if (last)
            break;
    }
    return std::move(state.head);
}

std::unique_ptr<post_s> parse_nzb_buffer(const char* data, size_t len, size_t block) {
    nzb_parse_state_s state;
    ParserPtr parser = make_parser(&state);
    if (!parser || block == 0)
        return nullptr;
    size_t at = 0;
    for (;;) {
        size_t piece = std::min(block, len - at);
        bool last = piece < block;
        if (!feed(parser.get(), &state, data + at, piece, last))
            return nullptr;
        at += piece;
        if (last)
            break;
    }
    return std::move(state.head);
}

std::unique_ptr<nzb_file_s> nzb_file_new(const std::string& path) {
    auto file = std::make_unique<nzb_file_s>();
    file->path = path;
    file->posts = parse_nzb(path);
    return file;
}

int nzb_file_list_files(nzb_file_s* file, std::vector<std::unique_ptr<nzb_file_entry_s>>& out) {
    out.clear();
    int number = 0;
    for (post_s* post = file->posts.get(); post; post = post->next.get()) {
        ++number;
        auto entry = std::make_unique<nzb_file_entry_s>();
        entry->name = post->filename;
        if (entry->name.empty()) {
            // Many posters leave the name to the yEnc header alone. The post is fetched all the
            // same and named by its first decoded article; until then it goes by its subject.
            entry->provisional = true;
            entry->name = !post->subject.empty() ? post->subject : "post " + std::to_string(number);
            klog("No file name in subject '%s': the yEnc header will name it", post->subject);
        }
        entry->file = file;
        entry->post = post;
        post->entry = entry.get();
        out.push_back(std::move(entry));
    }
    return static_cast<int>(out.size());
}
