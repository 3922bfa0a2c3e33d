/*
 * Finds the media addresses in an HTML page and returns them without duplicates, best place first.
 * mediaMarkup makes one pass over the raw text, keeps a small document of useful tags and sets
 * script bodies aside as views into the page text, which must therefore outlive the search. Gumbo
 * parses the small document, baseOf picks the base address, and walk hands each element to a
 * Collector; scanScript then adds addresses from the scripts. The Collector filters and resolves
 * candidates into one list per rank, and findMedia joins the lists.
 */
#include "companion/MediaFinder.h"

#include <array>
#include <set>

#include <gumbo.h>

#include "companion/Fetcher.h"
#include "platform/Text.h"

namespace companion {

namespace {

using platform::text::lower;

// Entries must be lower case with their dot, as they are compared with lowered text, and at most 8
// characters long, the length of the tail that hasMediaExtension looks at.
constexpr std::array kMediaExtensions = {
    ".mp4", ".m4v",  ".mov",  ".webm", ".mkv", ".avi",  ".flv", ".wmv",
    ".mpg", ".mpeg", ".ts",   ".3gp",  ".ogv", ".mp3",  ".m4a", ".aac",
    ".ogg", ".oga",  ".opus", ".flac", ".wav", ".m3u8", ".mpd",
};

// Ranks of the places an address was found; lower is better.
enum Rank { kVideo, kSource, kMeta, kEmbed, kLink, kScript, kRanks };

// The names follow the order of Rank, so a change there needs the same change here. kRanks is the
// count, not a valid index.
const char* rankName(int rank) {
    static const char* names[] = {"video", "source", "meta", "embed", "link", "script"};
    return names[rank];
}

// Null means the tag has no such attribute. The text belongs to the parse tree and is valid only
// until the tree is destroyed.
const char* attribute(const GumboElement& e, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? a->value : nullptr;
}

bool isStreamingScheme(std::string_view address) {
    std::string l = lower(std::string(address.substr(0, 8)));
    return l.starts_with("rtmp://") || l.starts_with("rtmpe://") || l.starts_with("rtmps://") ||
           l.starts_with("rtmpt://");
}

// Keeps one list per rank, in the order found and with duplicates. base must be set before the
// first add, because relative addresses are resolved against it.
struct Collector {
    std::string base;
    std::array<std::vector<std::string>, kRanks> found;

    void add(int rank, const char* value) {
        if (!value)
            return;
        std::string v = platform::text::trim(value);
        if (v.empty())
            return;
        // Five characters hold all of "blob:" and "data:" and the start of "javascript:", none of
        // which names something a server could deliver.
        std::string l = lower(v.substr(0, 5));
        if (l.starts_with("blob:") || l.starts_with("data:") || l.starts_with("javas"))
            return;
        // Streaming addresses are stored as they are, since isWebAddress accepts only http and
        // https and would drop them.
        if (isStreamingScheme(v)) {
            found[rank].push_back(v);
            return;
        }
        std::string absolute = resolveAddress(base, v);
        if (!absolute.empty() && isWebAddress(absolute))
            found[rank].push_back(absolute);
    }

    // The tag decides how much proof an address needs. Video, audio, source and the listed meta
    // keys are believed whatever the address looks like; embeds, objects, params and links need a
    // media extension or a streaming scheme.
    void element(const GumboElement& e) {
        switch (e.tag) {
        case GUMBO_TAG_VIDEO:
        case GUMBO_TAG_AUDIO:
            add(kVideo, attribute(e, "src"));
            break;
        case GUMBO_TAG_SOURCE:
            add(kSource, attribute(e, "src"));
            break;
        case GUMBO_TAG_META: {
            // Only the first of the three attributes that is present gets compared.
            const char* key = attribute(e, "property");
            if (!key)
                key = attribute(e, "name");
            if (!key)
                key = attribute(e, "itemprop");
            if (!key)
                break;
            std::string k = lower(key);
            if (k == "og:video" || k == "og:video:url" || k == "og:video:secure_url" ||
                k == "og:audio" || k == "og:audio:url" || k == "og:audio:secure_url" ||
                k == "twitter:player:stream") {
                add(kMeta, attribute(e, "content"));
            } else if (k == "contenturl") {
                // contentUrl can also describe an image, so here the extension has to show that it
                // is media.
                const char* c = attribute(e, "content");
                if (c && hasMediaExtension(c))
                    add(kMeta, c);
            }
            break;
        }
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_OBJECT: {
            const char* v = attribute(e, e.tag == GUMBO_TAG_EMBED ? "src" : "data");
            if (v && (hasMediaExtension(v) || isStreamingScheme(v)))
                add(kEmbed, v);
            break;
        }
        case GUMBO_TAG_PARAM: {
            const char* name = attribute(e, "name");
            const char* v = attribute(e, "value");
            // The param's name only has to exist; its value decides.
            if (name && v && (hasMediaExtension(v) || isStreamingScheme(v)))
                add(kEmbed, v);
            break;
        }
        case GUMBO_TAG_A: {
            const char* href = attribute(e, "href");
            if (href && (hasMediaExtension(href) || isStreamingScheme(href)))
                add(kLink, href);
            break;
        }
        default:
            break;
        }
    }
};

// The first <base href> of the page, resolved against the page's own address.
std::string baseOf(const GumboNode* root, const std::string& pageAddress) {
    // An explicit stack instead of recursion, so deeply nested markup cannot exhaust the call
    // stack.
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboElement& e = n->v.element;
        if (e.tag == GUMBO_TAG_BASE) {
            const char* href = attribute(e, "href");
            std::string b = href ? resolveAddress(pageAddress, href) : std::string();
            // The first base tag settles the matter: if its address is missing or cannot be
            // resolved, the page's own is used and no later tag is tried.
            return b.empty() ? pageAddress : b;
        }
        if (e.tag == GUMBO_TAG_BODY)
            continue; // <base> belongs to the head
        // Pushed last to first, so that the first child is popped first and the visit follows
        // document order. The unsigned counter stops at 1 and is used less one, as it cannot go
        // below zero.
        for (unsigned i = e.children.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
    }
    return pageAddress;
}

// Absolute http(s) addresses with a media extension written anywhere in script text, JSON
// escapes ("\/") undone.
void scanScript(std::string_view text, Collector& c) {
    size_t pos = 0;
    while ((pos = text.find("http", pos)) != std::string_view::npos) {
        size_t end = pos;
        while (end < text.size()) {
            char ch = text[end];
            if (ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == ' ' || ch == '\n' ||
                ch == '\r' || ch == '\t' || ch == ')' || ch == '`')
                break;
            ++end;
        }
        std::string candidate =
            platform::text::replaceAll(std::string(text.substr(pos, end - pos)), "\\/", "/");
        if (candidate.ends_with("\\"))
            candidate.pop_back();
        if ((candidate.starts_with("http://") || candidate.starts_with("https://")) &&
            hasMediaExtension(candidate))
            c.add(kScript, candidate.c_str());
        // The end lies at least four characters on, because no letter of "http" stops the inner
        // loop, so the search always advances.
        pos = end;
    }
}

// Visits elements in document order, which becomes the order of addresses within a rank.
void walk(const GumboNode* root, Collector& c) {
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboElement& e = n->v.element;
        c.element(e);
        for (unsigned i = e.children.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
    }
}

bool nameChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Where the tag starting at `lt` ends ('>' outside quoted attribute values), or npos.
size_t tagEnd(std::string_view html, size_t from) {
    // Holds the quote character that is open, so the other kind counts as plain text inside it, as
    // in title="it's > that".
    char quote = 0;
    for (size_t i = from; i < html.size(); ++i) {
        char ch = html[i];
        if (quote) {
            if (ch == quote)
                quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The position of "</name" (any case) at or after `from`, or the end of the text.
size_t closingTag(std::string_view html, size_t from, std::string_view name) {
    size_t pos = from;
    while ((pos = html.find("</", pos)) != std::string_view::npos) {
        // The length check keeps a "</" near the end from being compared with a shortened piece.
        // The name must be given in lower case, since only the page text is lowered.
        if (pos + 2 + name.size() <= html.size() &&
            lower(std::string(html.substr(pos + 2, name.size()))) == name)
            return pos;
        pos += 2;
    }
    return html.size();
}

// A coarse test on the whole tag that may let too much through; Collector::element later checks
// the address itself.
bool mentionsMedia(std::string_view tag) {
    std::string l = lower(std::string(tag));
    if (l.find("rtmp") != std::string::npos)
        return true;
    for (const char* ext : kMediaExtensions)
        if (l.find(ext) != std::string::npos)
            return true;
    return false;
}

// A page of several megabytes is mostly markup and script that cannot name media. One pass
// over the text keeps only what can: the media elements, meta and base tags, links whose
// tag mentions a media extension, and the text of scripts (scanned on their own). The HTML
// parser then reads this much smaller document, entities and attribute quoting included.
std::string mediaMarkup(std::string_view html, std::vector<std::string_view>& scripts) {
    std::string out;
    size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        // Tags inside a comment are not collected, and a comment that is never closed swallows the
        // rest of the page.
        if (html.substr(pos, 4) == "<!--") {
            size_t end = html.find("-->", pos + 4);
            pos = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        size_t i = pos + 1;
        bool closing = i < html.size() && html[i] == '/';
        if (closing)
            ++i;
        size_t nameEnd = i;
        while (nameEnd < html.size() && nameChar(html[nameEnd]))
            ++nameEnd;
        // No name follows, as in "a < b" or "<!DOCTYPE", so the search moves on by one character.
        if (nameEnd == i) {
            ++pos;
            continue;
        }
        std::string name = lower(std::string(html.substr(i, nameEnd - i)));
        size_t gt = tagEnd(html, nameEnd);
        // An unfinished tag runs to the end of the text. The size is at least 1 here because a "<"
        // was found.
        if (gt == std::string_view::npos)
            gt = html.size() - 1;
        std::string_view tag = html.substr(pos, gt - pos + 1);
        pos = gt + 1;
        if (closing) {
            if (name == "video" || name == "audio" || name == "object" || name == "head")
                out += tag;
            continue;
        }
        // In these elements "<" is plain text, and a "<video" in a script string must not pass for
        // an element. The position stops at the end tag, which the next pass reads and drops.
        if (name == "script" || name == "style" || name == "textarea" || name == "title" ||
            name == "xmp") {
            size_t end = closingTag(html, pos, name);
            if (name == "script")
                scripts.push_back(html.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (name == "video" || name == "audio" || name == "source" || name == "meta" ||
            name == "base" || name == "head") {
            out += tag;
        } else if ((name == "embed" || name == "object" || name == "param") ||
                   (name == "a" && mentionsMedia(tag))) {
            out += tag;
            // The link's real end tag is dropped above, so one is added here to keep what follows
            // from nesting inside the link.
            if (name == "a")
                out += "</a>";
        }
    }
    return out;
}

} // namespace

// Only the path counts: "clip.mp4?x=1" passes, "page?f=clip.mp4" does not.
bool hasMediaExtension(std::string_view address) {
    std::string_view path = address.substr(0, address.find_first_of("?#"));
    std::string tail = lower(std::string(path.substr(path.size() > 8 ? path.size() - 8 : 0)));
    for (const char* ext : kMediaExtensions)
        if (tail.ends_with(ext))
            return true;
    return false;
}

std::vector<MediaCandidate> findMedia(std::string_view html, const std::string& pageAddress) {
    std::vector<std::string_view> scripts;
    // The parse tree refers to this text, so it must stay unchanged until the tree is destroyed.
    std::string markup = mediaMarkup(html, scripts);
    GumboOutput* output =
        gumbo_parse_with_options(&kGumboDefaultOptions, markup.data(), markup.size());
    if (!output)
        return {};
    Collector c;
    // Has to come before walk, which resolves addresses against it.
    c.base = baseOf(output->root, pageAddress);
    walk(output->root, c);
    // The tree can go now, as the Collector holds its own copies of the addresses.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    for (std::string_view script : scripts)
        scanScript(script, c);

    std::vector<MediaCandidate> out;
    std::set<std::string> seen;
    // Going from the best rank down, the set keeps an address at its first appearance: one found
    // in both a video tag and a script is reported once, as "video".
    for (int rank = 0; rank < kRanks; ++rank)
        for (auto& a : c.found[rank])
            if (seen.insert(a).second)
                out.push_back({a, rankName(rank)});
    return out;
}

} // namespace companion
