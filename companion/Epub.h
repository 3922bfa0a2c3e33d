// The Kindle converter's two halves: the readable text of a page, and an EPUB of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace companion {

struct Article {
    std::string title;
    // Blocks in reading order; a heading's text starts with '#'.
    std::vector<std::string> blocks;
};

// The page's title and the text of its main part (<article>, else <main>, else <body>):
// headings, paragraphs, list items, quotes and preformatted text, whitespace collapsed.
// Scripts, styles, navigation, headers, footers, asides and forms are left out; images are
// dropped.
Article extractArticle(std::string_view html);

// An EPUB 2 book of one chapter: "mimetype" first and stored, the container, the package
// (OPF) listing the chapter, the NCX table of contents and the chapter as XHTML. Written
// through `workDir` (a temporary file there). Empty on failure.
std::string buildEpub(const Article& article, const std::string& sourceAddress,
                      const std::string& workDir);

} // namespace companion
