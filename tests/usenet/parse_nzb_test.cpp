/*
 * Feeds small XML documents to the NZB parser and checks the chain of posts it returns, then
 * checks how that chain becomes a file listing. Most tests pass text straight from memory through
 * one helper, which also sets the size of the pieces the parser receives; one test goes through
 * files on disk. The returned head owns the posts through their next links, so raw pointers taken
 * from the chain stay valid only while that head lives. Refused documents are checked twice, by a
 * null head and by the message caught in a log capture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Log.h"
#include "usenet/parse_nzb.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

// Collects borrowed pointers by walking next, so the caller has to keep head alive while using the
// result. A null head gives an empty vector.
std::vector<post_s*> posts_of(const std::unique_ptr<post_s>& head) {
    std::vector<post_s*> out;
    for (post_s* p = head.get(); p; p = p->next.get())
        out.push_back(p);
    return out;
}

std::unique_ptr<post_s> parse_text(const std::string& text, size_t block = 8192) {
    return parse_nzb_buffer(text.data(), text.size(), block);
}

// The segments are listed as 3, 1, 2 so that sorting has work to do, and the id of number 2 is
// spread over lines to exercise whitespace handling. The second file has no groups and quotes its
// name with entities. The malformed document test searches this text for "n1@x", so that id has to
// stay.
const char* kTwoPosts = R"xml(<?xml version="1.0" encoding="iso-8859-1" ?>
<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">
 <head><meta type="title">ignored</meta></head>
 <file poster="a@b" date="1" subject="holiday - clip-final.avi yEnc (1/3)">
  <groups><group>alt.binaries.test</group><group>alt.binaries.misc</group></groups>
  <segments>
   <segment bytes="300" number="3">part3@news</segment>
   <segment bytes="100" number="1">part1@news</segment>
   <segment bytes="200" number="2">
       part2@
       news </segment>
  </segments>
 </file>
 <file subject="[1/1] - &quot;notes.txt&quot; yEnc (1/1)">
  <segments><segment bytes="5" number="1">n1@x</segment></segments>
 </file>
</nzb>
)xml";

} // namespace

TEST(ParseNzb, BuildsPostsGroupsAndSortedSegmentsWithStatusInDocumentOrder) {
    auto head = parse_text(kTwoPosts);
    auto posts = posts_of(head);
    ASSERT_EQ(posts.size(), 2u);

    post_s* clip = posts[0];
    EXPECT_EQ(clip->subject, "holiday - clip-final.avi yEnc (1/3)");
    EXPECT_EQ(clip->filename, "clip-final.avi");
    // The segments declare 600 bytes together, yet the post's own size stays 0 after parsing: the
    // declared sizes are not summed here.
    EXPECT_EQ(clip->size, 0);
    ASSERT_EQ(clip->group_count, 2);
    EXPECT_EQ(clip->groups[0], "alt.binaries.test");
    EXPECT_EQ(clip->groups[1], "alt.binaries.misc");

    ASSERT_EQ(clip->segment_count, 3);
    // One status slot per kept segment, each starting as pending.
    ASSERT_EQ(clip->status.size(), 3u);
    // Sorted by number; index keeps document order.
    int expected_index[] = {1, 2, 0};
    // Sizes travel with their segments when these are sorted: number 1 declared 100 bytes although
    // it came second in the document.
    int64_t expected_size[] = {100, 200, 300};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clip->segments[i]->number, i + 1);
        EXPECT_EQ(clip->segments[i]->index, expected_index[i]);
        EXPECT_EQ(clip->segments[i]->size, expected_size[i]);
        EXPECT_EQ(clip->segments[i]->post, clip);
        EXPECT_EQ(clip->status[i].load(), SEGMENT_PENDING);
        EXPECT_EQ(clip->segments[i]->bytes, 0u);
    }
    EXPECT_EQ(clip->segments[0]->messageid, "part1@news");
    // Leading whitespace of every line is dropped, a trailing space before the tag stays.
    EXPECT_EQ(clip->segments[1]->messageid, "part2@news ");

    EXPECT_EQ(posts[1]->filename, "notes.txt");
    EXPECT_EQ(posts[1]->group_count, 0);
}

// A double-quoted name wins over a single-quoted one, and unquoted text is tried when there are no
// quotes. Only the part after the last slash or backslash is kept, so "dir/sub/file.bin" gives
// file.bin. An empty result means that no usable name was found, as for empty quotes, a lone quote
// or a name of "..".
TEST(ParseNzb, FileNameFromSubject) {
    struct Case {
        const char* subject;
        const char* name;
    } cases[] = {
        {"[01/10] - \"movie.part01.rar\" yEnc (1/50)", "movie.part01.rar"},
        {"both 'single.bin' and \"double.bin\"", "double.bin"},
        {"only 'single.bin' (1/2)", "single.bin"},
        {"holiday - clip-final.avi yEnc (1/20)", "clip-final.avi"},
        {"notes - report.pdf - 1 of 2", "report.pdf -"},
        {"empty \"\" quotes", ""},
        {"\"dir/sub/file.bin\"", "file.bin"},
        {"no-boundary", "no-boundary"},
        {"a lone \" quote", ""},
        {"nothing to see", ""},
        {"x - \"..\" yEnc", ""},
        {"x - \"back\\slash.bin\" yEnc", "slash.bin"},
    };
    for (const auto& c : cases) {
        // Each subject passes through a whole document with one segment, so attribute quoting and
        // entity decoding are covered along with the name rules.
        std::string doc = nzb_document({NzbFile{c.subject, {}, {{1, 1, "a@b"}}}});
        auto head = parse_text(doc);
        ASSERT_TRUE(head) << c.subject;
        EXPECT_EQ(head->filename, c.name) << c.subject;
    }
    // The name function called directly has to agree with the result obtained through the parser.
    EXPECT_EQ(parse_filename_from_subject("\"dir/sub/file.bin\""), "file.bin");
}

// Numbers are read leniently. A missing number or "x7" gives 0, "12abc" gives its leading 12, a
// value too large for an int saturates at INT_MAX, and a negative byte count becomes 0. None of
// these makes the document fail.
TEST(ParseNzb, MissingAndNonNumericAttributesGiveEmptyValues) {
    auto head = parse_text("<nzb><file><segment>a@b</segment>"
                           "<segment number=\"x7\" bytes=\"12abc\"></segment>"
                           "<segment number=\"99999999999999999999\" bytes=\"-4\">c@d</segment>"
                           "</file></nzb>");
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->subject.empty());
    EXPECT_TRUE(head->filename.empty());
    ASSERT_EQ(head->segment_count, 3);
    // Sorted: two segments numbered 0, then the saturated one.
    EXPECT_EQ(head->segments[0]->number, 0);
    EXPECT_EQ(head->segments[1]->number, 0);
    EXPECT_EQ(head->segments[2]->number, INT_MAX);
    EXPECT_EQ(head->segments[2]->size, 0);
    // Two segments share number 0, so their relative order is not assumed; the document index
    // tells which one is the second.
    const segment_s* second =
        head->segments[0]->index == 1 ? head->segments[0].get() : head->segments[1].get();
    EXPECT_EQ(second->size, 12);
    EXPECT_TRUE(second->messageid.empty());
}

// The stray elements stand both before the file opens and after it closes, so a parser that kept
// adding to the last post would be caught by the counts below.
TEST(ParseNzb, SegmentsAndGroupsOutsideAFileAreIgnored) {
    auto head = parse_text("<nzb><segment number=\"1\">x@y</segment><group>g</group>"
                           "<file subject=\"a - b-c.bin yEnc\"><segment number=\"2\">z@y</segment>"
                           "</file><segment number=\"1\">late@y</segment><group>late</group>"
                           "</nzb>");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->next, nullptr);
    ASSERT_EQ(head->segment_count, 1);
    EXPECT_EQ(head->segments[0]->messageid, "z@y");
    EXPECT_EQ(head->group_count, 0);

    // A file element nested in another still leaves both segment lists sorted.
    auto nested = parse_text("<nzb><file><segment number=\"2\">b</segment>"
                             "<segment number=\"1\">a</segment><file><segment number=\"9\">c"
                             "</segment><segment number=\"8\">d</segment></file>"
                             "<segment number=\"0\">e</segment></file></nzb>");
    ASSERT_TRUE(nested && nested->next);
    for (post_s* post : {nested.get(), nested->next.get()}) {
        // Segment 0 comes after the inner file has closed. A count of 2 in both posts shows that
        // it joined neither the inner post nor the outer one.
        ASSERT_EQ(post->segment_count, 2);
        EXPECT_LT(post->segments[0]->number, post->segments[1]->number);
    }
}

// An error anywhere discards the whole result. In the first case the bad closing tag sits in the
// second file, after the first post was read completely, and the head still has to be null.
TEST(ParseNzb, MalformedDocumentYieldsNoPostsAndLogsTheLine) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"error in last file",
         std::string(kTwoPosts).replace(std::string(kTwoPosts).find("n1@x"), 4, "n1@x</wrong>")},
        {"unclosed", "<nzb><file subject=\"a\">"},
        {"not xml", "\x01\x02 garbage"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        platform::LogCapture log;
        EXPECT_EQ(parse_text(c.text), nullptr) << c.name;
        EXPECT_TRUE(log.contains(" at line ")) << c.name;
    }
}

// The inputs hold 8 MB or more in a single attribute or text, far above the limit of 1048576 named
// in the log message. The run of '>' characters inside an attribute checks that such a character
// is not mistaken for the end of the tag.
TEST(ParseNzb, HugeAttributesAndTextsAreRefusedInsteadOfTakingQuadraticTime) {
    std::string huge(8u << 20, 'a');
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"8 MB subject", "<nzb><file subject=\"" + huge + "\"></file></nzb>"},
        {"8 MB message id", "<nzb><file subject=\"a - b.bin\"><segments><segment number=\"1\">" +
                                huge + "</segment></segments></file></nzb>"},
        {"8 MB attribute holding '>'",
         "<nzb><file subject=\"" + std::string(4u << 20, '>') + huge + "\"></file></nzb>"},
    };
    for (const auto& c : cases) {
        // The second block size exceeds the document, so it arrives in one piece. The limit
        // therefore has to hold both when the long text builds up over many pieces and when it is
        // there at once.
        for (size_t block : {size_t{8192}, c.text.size() + 1}) {
            platform::LogCapture log;
            EXPECT_EQ(parse_text(c.text, block), nullptr) << c.name;
            EXPECT_TRUE(log.contains("NZB document refused: a tag or text longer than 1048576"))
                << c.name;
        }
    }
    // Just under the bound is still read.
    std::string big_subject(1000000, 'x');
    auto head = parse_text("<nzb><file subject=\"" + big_subject +
                           " - &quot;big.bin&quot;\"></file></nzb>");
    ASSERT_NE(head, nullptr);
    // The 12 extra characters are " - " (3), two decoded quotes (2) and big.bin (7). Counted with
    // undecoded entities the size would be larger.
    EXPECT_EQ(head->subject.size(), big_subject.size() + 12);
    EXPECT_EQ(head->filename, "big.bin");
}

// The message id decides what counts as a repeat. The second two@x also repeats its number, but
// the last segment has a number of its own, 3, and is dropped because its id without the angle
// brackets equals that of segment 1.
TEST(ParseNzb, SegmentListedTwiceIsKeptOnce) {
    auto head = parse_text(
        "<nzb><file subject=\"a - &quot;b.bin&quot;\"><segments>"
        "<segment number=\"1\">one@x</segment><segment number=\"2\">two@x</segment>"
        "<segment number=\"2\">two@x</segment><segment number=\"3\">&lt;one@x&gt;</segment>"
        "</segments></file></nzb>");
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(head->segment_count, 2);
    EXPECT_EQ(head->segments.size(), 2u);
    // Status has to shrink along with the segments, otherwise there would be slots with no segment
    // behind them.
    EXPECT_EQ(head->status.size(), 2u);
    EXPECT_EQ(head->segments[0]->messageid, "one@x");
    EXPECT_EQ(head->segments[1]->messageid, "two@x");
    // The places left follow document order and index the status array.
    EXPECT_EQ(head->segments[0]->index, 0);
    EXPECT_EQ(head->segments[1]->index, 1);
}

// A file element opened inside a repeated segment drops that segment while it is still
// open: the text after it must not be written into the dropped one (it was, after free).
TEST(ParseNzb, TextAfterAFileInsideADroppedSegmentGoesNowhere) {
    // The second segment repeats one@x and is still open when the inner file starts. "more text"
    // then arrives with no segment to receive it, so the first id must stay unchanged and the
    // inner post must stay empty.
    auto head = parse_text("<nzb><file subject=\"a - &quot;a.bin&quot;\"><segments>"
                           "<segment number=\"1\">one@x</segment>"
                           "<segment number=\"1\">one@x<file subject=\"b - &quot;b.bin&quot;\"/>"
                           "more text</segment></segments></file></nzb>");
    ASSERT_NE(head, nullptr);
    auto posts = posts_of(head);
    ASSERT_EQ(posts.size(), 2u);
    ASSERT_EQ(posts[0]->segments.size(), 1u);
    EXPECT_EQ(posts[0]->segments[0]->messageid, "one@x");
    EXPECT_TRUE(posts[1]->segments.empty());
}

// A block of 1 splits every tag, entity and line break between calls, so parser state has to
// survive from one piece to the next. The id spread over lines is the most sensitive check, since
// dropping leading whitespace depends on remembering that a new line has begun.
TEST(ParseNzb, DocumentFedInPiecesGivesTheSameResult) {
    for (size_t block : {1, 3, 7, 64, 8192}) {
        auto head = parse_text(kTwoPosts, block);
        auto posts = posts_of(head);
        ASSERT_EQ(posts.size(), 2u) << block;
        EXPECT_EQ(posts[0]->segments[1]->messageid, "part2@news ") << block;
        EXPECT_EQ(posts[0]->groups[1], "alt.binaries.misc") << block;
        EXPECT_EQ(posts[1]->filename, "notes.txt") << block;
    }
}

TEST(ParseNzb, ReadsFilesIncludingOneOfExactlyOneBlock) {
    // The process id in the directory name keeps test processes running at the same time out of
    // each other's files.
    fs::path dir = fs::temp_directory_path() / ("kestrel-parse-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string doc = kTwoPosts;
    // Pad with a comment so the document is exactly one read block long.
    std::string padded = doc + "<!--" + std::string(8192 - doc.size() - 7, 'x') + "-->";
    // The 7 subtracted above are the four characters of the comment opening and the three of its
    // closing. The document itself must be shorter than 8185 bytes, or the unsigned subtraction
    // would wrap.
    ASSERT_EQ(padded.size(), 8192u);
    write_file((dir / "exact.nzb").string(), padded);
    auto file = nzb_file_new((dir / "exact.nzb").string());
    EXPECT_EQ(file->path, (dir / "exact.nzb").string());
    EXPECT_EQ(posts_of(file->posts).size(), 2u);
    EXPECT_TRUE(file->complete_dir.empty());

    platform::LogCapture log;
    // A file that cannot be opened still yields an object, with null posts; the reason goes to the
    // log.
    auto missing = nzb_file_new((dir / "absent.nzb").string());
    EXPECT_EQ(missing->posts, nullptr);
    EXPECT_TRUE(log.contains("Unable to open " + (dir / "absent.nzb").string() + ": "));
    fs::remove_all(dir);
}

TEST(ParseNzb, Utf8SubjectIsReadAsLatin1) {
    // "é" saved as UTF-8 (C3 A9) becomes two characters, each re-encoded as UTF-8.
    auto head =
        parse_text("<?xml version=\"1.0\" encoding=\"utf-8\"?><nzb>"
                   "<file subject=\"x - &quot;\xC3\xA9t\xC3\xA9.bin&quot; yEnc\"></file></nzb>");
    ASSERT_TRUE(head);
    // Byte C3 is read as character U+00C3 and written as C3 83, and A9 becomes C2 A9. The encoding
    // declared in the document does not change this.
    EXPECT_EQ(head->filename, "\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9.bin");
}

// A post whose subject names no file is listed all the same, under a label, for its yEnc header
// to name; none is dropped.
TEST(ParseNzb, ListingKeepsPostsWithoutAFileNameUnderALabel) {
    auto file = std::make_unique<nzb_file_s>();
    file->posts = parse_text("<nzb><file subject=\"a1b2c3 yEnc (1/5)\"/>"
                             "<file subject=\"a - &quot;b.bin&quot;\"/><file/></nzb>");
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    platform::LogCapture log;
    ASSERT_EQ(nzb_file_list_files(file.get(), entries), 3);
    // The label is the subject when there is one, otherwise "post" with the position counted from
    // 1, so the third file, which has no attributes, becomes "post 3". Provisional marks a name
    // that may still be replaced.
    struct Expected {
        const char* name;
        bool provisional;
    } expected[] = {{"a1b2c3 yEnc (1/5)", true}, {"b.bin", false}, {"post 3", true}};
    // Walks the chain in step with the entries: listing keeps document order and links entry and
    // post in both directions.
    post_s* post = file->posts.get();
    for (size_t i = 0; i < 3; ++i, post = post->next.get()) {
        EXPECT_EQ(entries[i]->name, expected[i].name) << i;
        EXPECT_EQ(entries[i]->provisional, expected[i].provisional) << i;
        EXPECT_EQ(entries[i]->file, file.get()) << i;
        EXPECT_EQ(entries[i]->post, post) << i;
        EXPECT_EQ(post->entry, entries[i].get()) << i;
    }
    EXPECT_TRUE(file->posts->filename.empty()) << "the label is not a file name";
    EXPECT_TRUE(log.contains("the yEnc header will name it"));

    nzb_file_s empty;
    EXPECT_EQ(nzb_file_list_files(&empty, entries), 0);
}

// Each post owns the next one, so plain member destruction would nest one call level per post.
// With 200000 posts that depth is enough to show whether the chain is taken apart in a loop.
TEST(ParseNzb, LongPostListIsReleasedWithoutRecursion) {
    std::string doc = "<nzb>";
    for (int i = 0; i < 200000; ++i)
        doc += "<file subject=\"a - b.bin\"/>";
    doc += "</nzb>";
    auto head = parse_text(doc);
    ASSERT_TRUE(head);
    head.reset(); // would overflow the stack if each post freed the next recursively
}
