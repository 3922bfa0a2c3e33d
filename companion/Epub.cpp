/*
 * Turns a web page into a one-chapter EPUB in two steps that share only the Article between them.
 * The first parses the HTML, picks a title and the main element, and walks it for blocks of text,
 * marking headings with '#'. The second writes those blocks as XHTML, adds the package files that
 * point to the chapter, and zips it all through a temporary file whose bytes are returned. Text
 * stays unescaped in the Article and is escaped when the book is written.
 */
#include "companion/Epub.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gumbo.h>
#include <minizip/zip.h>
#include <unistd.h>

#include "companion/Html.h"
#include "platform/Text.h"

namespace companion {

namespace {

// A tag listed here drops its whole subtree, both when blocks are looked for and when the text
// inside a block is gathered.
bool skipped(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_SELECT:
        return true;
    default:
        return false;
    }
}

// Tags whose text becomes one block. collectBlocks does not look for further blocks inside them,
// so a quote holding two paragraphs yields one block.
bool isBlock(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT:
        return true;
    default:
        return false;
    }
}

// Each tag here must also be in isBlock, because collectBlocks asks about headings only after that
// test has passed.
bool isHeading(GumboTag tag) {
    return tag == GUMBO_TAG_H1 || tag == GUMBO_TAG_H2 || tag == GUMBO_TAG_H3 || tag == GUMBO_TAG_H4;
}

// Appends the raw text in document order, whitespace included; callers run collapse over the
// result.
void textOf(const GumboNode* n, std::string& out) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
        out += n->v.text.text;
        return;
    }
    if (n->type != GUMBO_NODE_ELEMENT || skipped(n->v.element.tag))
        return;
    // A line break holds no text of its own. Without this space "one<br>two" would be joined to
    // "onetwo".
    if (n->v.element.tag == GUMBO_TAG_BR)
        out += ' ';
    const GumboVector& c = n->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        textOf(static_cast<const GumboNode*>(c.data[i]), out);
}

// A run of blanks is only remembered, and written as one space when the next character comes.
// Leading blanks are therefore dropped, as `out` is still empty, and trailing ones are never
// written: "  a \n b " becomes "a b".
std::string collapse(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
            space = !out.empty();
        } else {
            if (space)
                out += ' ';
            space = false;
            out += c;
        }
    }
    return out;
}

// Depth first, the node itself included, so the match is the first in document order; null when
// there is none.
const GumboNode* findFirst(const GumboNode* n, GumboTag tag) {
    if (n->type != GUMBO_NODE_ELEMENT)
        return nullptr;
    if (n->v.element.tag == tag)
        return n;
    const GumboVector& c = n->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        if (auto* f = findFirst(static_cast<const GumboNode*>(c.data[i]), tag))
            return f;
    return nullptr;
}

// Text lying directly in a container such as a div is not collected: only block tags gather text,
// other elements are just walked through.
void collectBlocks(const GumboNode* n, std::vector<std::string>& blocks) {
    if (n->type != GUMBO_NODE_ELEMENT || skipped(n->v.element.tag))
        return;
    GumboTag tag = n->v.element.tag;
    if (isBlock(tag)) {
        std::string text;
        textOf(n, text);
        text = collapse(text);
        // Blocks that hold nothing but blanks, or only an image, leave no empty paragraph in the
        // book.
        if (!text.empty())
            blocks.push_back(isHeading(tag) ? "#" + text : text);
        return;
    }
    const GumboVector& c = n->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        collectBlocks(static_cast<const GumboNode*>(c.data[i]), blocks);
}

// Looks for the og:title property with its own stack. Children are pushed in order and popped from
// the end, so of several such tags the last in the page is used. Empty content gives an empty
// string, which sends extractArticle on to the <title> element.
std::string metaTitle(const GumboNode* root) {
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT)
            continue;
        if (n->v.element.tag == GUMBO_TAG_META) {
            const GumboAttribute* p = gumbo_get_attribute(&n->v.element.attributes, "property");
            const GumboAttribute* c = gumbo_get_attribute(&n->v.element.attributes, "content");
            if (p && c && std::string_view(p->value) == "og:title")
                return collapse(c->value);
        }
        const GumboVector& ch = n->v.element.children;
        for (unsigned i = 0; i < ch.length; ++i)
            stack.push_back(static_cast<const GumboNode*>(ch.data[i]));
    }
    return {};
}

// XML text: escaped, and without the control characters XML 1.0 does not allow.
std::string xml(std::string_view s) {
    // The cast keeps UTF-8 text whole: where char is signed, bytes from 0x80 up are negative and
    // would be dropped as control characters.
    std::string clean;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
            clean += c;
    return escapeHtml(clean);
}

std::string randomUuid() {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 15);
    const char* hex = "0123456789abcdef";
    // The fixed 4 marks a version 4 (random) UUID and the fixed 8 its variant; only the x places
    // are filled.
    std::string u = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
    for (char& c : u)
        if (c == 'x')
            c = hex[d(rd)];
    return u;
}

// Writes one whole entry. A stored entry uses method 0, no compression.
bool addEntry(zipFile zip, const char* name, const std::string& data, bool stored) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr,
                            stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION) != ZIP_OK)
        return false;
    bool ok = zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    // The close comes first in the expression so that it runs even after a failed write; an open
    // entry would block the next one.
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

} // namespace

// The parse tree lives until gumbo_destroy_output, so whatever is kept is copied into the Article
// before that. The title is the first non-empty of og:title, <title>, the first heading block and
// a fixed text.
Article extractArticle(std::string_view html) {
    Article a;
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    if (!out)
        return a;
    a.title = metaTitle(out->root);
    if (a.title.empty()) {
        if (const GumboNode* t = findFirst(out->root, GUMBO_TAG_TITLE)) {
            std::string text;
            textOf(t, text);
            a.title = collapse(text);
        }
    }
    // Only the first <article> is used, so on a page that lists several the others are left out.
    const GumboNode* main = findFirst(out->root, GUMBO_TAG_ARTICLE);
    if (!main)
        main = findFirst(out->root, GUMBO_TAG_MAIN);
    if (!main)
        main = findFirst(out->root, GUMBO_TAG_BODY);
    if (main)
        collectBlocks(main, a.blocks);
    // Has to follow collectBlocks, since it searches the collected blocks. "#Intro" gives the
    // title "Intro".
    if (a.title.empty()) {
        for (const std::string& b : a.blocks)
            if (b.starts_with("#")) {
                a.title = b.substr(1);
                break;
            }
    }
    if (a.title.empty())
        a.title = "Untitled page";
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return a;
}

std::string buildEpub(const Article& article, const std::string& source,
                      const std::string& workDir) {
    namespace fs = std::filesystem;
    // With the process id this keeps temporary names apart, also between threads: process 4711
    // writes book-4711-0.epub, then book-4711-1.epub.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    // The error is not looked at here: if the directory is missing, zipOpen fails and the result
    // is empty.
    fs::create_directories(workDir, ec);
    fs::path path = fs::path(workDir) / ("book-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter++) + ".epub");
    std::string id = "urn:uuid:" + randomUuid();
    // Already escaped, so it is inserted below as it stands; a second pass would turn "&amp;" into
    // "&amp;amp;".
    std::string title = xml(article.title);

    // The full-path must match the entry name given to addEntry for the package file.
    std::string container =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
        "media-type=\"application/oebps-package+xml\"/></rootfiles>\n</container>\n";
    // The hrefs are relative to this file's own folder, so "chapter1.xhtml" means
    // OEBPS/chapter1.xhtml. The spine's toc names the manifest id of the NCX, and
    // unique-identifier the id of dc:identifier.
    std::string opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
        "unique-identifier=\"bookid\">\n"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<dc:title>" +
        title +
        "</dc:title>\n<dc:language>en</dc:language>\n"
        "<dc:identifier id=\"bookid\">" +
        xml(id) +
        "</dc:identifier>\n"
        "<dc:source>" +
        xml(source) +
        "</dc:source>\n"
        "<dc:creator>Kestrel</dc:creator>\n</metadata>\n"
        "<manifest>\n"
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
        "<item id=\"chapter1\" href=\"chapter1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
        "</manifest>\n<spine toc=\"ncx\"><itemref idref=\"chapter1\"/></spine>\n</package>\n";
    // dtb:uid must repeat the package's identifier, which is why one `id` serves both.
    std::string ncx =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">\n"
        "<head><meta name=\"dtb:uid\" content=\"" +
        xml(id) +
        "\"/></head>\n"
        "<docTitle><text>" +
        title +
        "</text></docTitle>\n"
        "<navMap><navPoint id=\"chapter1\" playOrder=\"1\"><navLabel><text>" +
        title + "</text></navLabel><content src=\"chapter1.xhtml\"/></navPoint></navMap>\n</ncx>\n";
    std::string chapter = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                          "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
                          title + "</title></head>\n<body>\n<h1>" + title + "</h1>\n";
    // The title is the only h1; headings of any level become h2, as the Article does not keep
    // their level.
    for (const std::string& b : article.blocks) {
        if (b.starts_with("#"))
            chapter += "<h2>" + xml(b.substr(1)) + "</h2>\n";
        else
            chapter += "<p>" + xml(b) + "</p>\n";
    }
    chapter += "<p><small>" + xml(source) + "</small></p>\n</body></html>\n";

    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return {};
    // The EPUB container format wants "mimetype" first and uncompressed, so that its text sits at
    // a fixed place in the file. The chain stops at the first entry that fails.
    bool ok = addEntry(zip, "mimetype", "application/epub+zip", true) &&
              addEntry(zip, "META-INF/container.xml", container, false) &&
              addEntry(zip, "OEBPS/content.opf", opf, false) &&
              addEntry(zip, "OEBPS/toc.ncx", ncx, false) &&
              addEntry(zip, "OEBPS/chapter1.xhtml", chapter, false);
    // Closing writes the zip's directory, so the file is complete only after this. It is called
    // first to release the handle after a failed entry too.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    std::string bytes;
    if (ok) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    // Removed whether or not the book was built; the error code form does not throw.
    fs::remove(path, ec);
    return bytes;
}

} // namespace companion
