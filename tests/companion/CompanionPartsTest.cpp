// The companion's pieces on their own: address policy, query reading, escaping, the media
// finder, name guessing, mail addresses, ICY titles, the EPUB and the theme image.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "companion/AddressPolicy.h"
#include "companion/Epub.h"
#include "companion/Html.h"
#include "companion/Mail.h"
#include "companion/MediaCheck.h"
#include "companion/MediaFinder.h"
#include "companion/Metadata.h"
#include "companion/Radio.h"
#include "companion/ThemeImage.h"

namespace fs = std::filesystem;
using namespace companion;

namespace {

// Runs a command line through the shell and returns what it wrote to standard output. Standard
// error is not captured. A command that ends badly gets a marker line added to its output, so an
// exact comparison fails and the test log shows the status. If the pipe cannot be opened the
// result is an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    // fread gives 0 at the end of the output, and a short last block is appended with its true
    // length, so binary output with zero bytes survives.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    // pclose returns the raw wait status, not the exit code: on Linux a command ending with exit 1
    // shows up as 256 in the marker.
    int status = pclose(p);
    if (status != 0)
        out += "\n<exit " + std::to_string(status) + ">";
    return out;
}

} // namespace

TEST(CompanionAddressPolicy, ClassifiesEveryRangeThatMustNotBeFetched) {
    struct Case {
        const char* address;
        AddressKind kind;
    } cases[] = {
        {"127.0.0.1", AddressKind::Loopback},
        {"127.255.3.4", AddressKind::Loopback},
        {"::1", AddressKind::Loopback},
        {"::ffff:127.0.0.1", AddressKind::Loopback},
        {"::127.0.0.1", AddressKind::Loopback},
        {"64:ff9b::7f00:1", AddressKind::Loopback},
        {"2002:7f00:1::", AddressKind::Loopback},
        {"10.1.2.3", AddressKind::Private},
        {"172.16.0.1", AddressKind::Private},
        {"172.31.255.255", AddressKind::Private},
        {"192.168.1.1", AddressKind::Private},
        {"100.64.0.1", AddressKind::Private},
        {"fd12:3456::1", AddressKind::Private},
        {"::ffff:10.0.0.1", AddressKind::Private},
        {"169.254.169.254", AddressKind::LinkLocal},
        {"fe80::1", AddressKind::LinkLocal},
        {"0.0.0.0", AddressKind::Unspecified},
        {"::", AddressKind::Unspecified},
        {"0.1.2.3", AddressKind::Unspecified},
        {"224.0.0.1", AddressKind::Special},
        {"255.255.255.255", AddressKind::Special},
        {"240.0.0.1", AddressKind::Special},
        {"192.0.2.10", AddressKind::Special},
        {"ff02::1", AddressKind::Special},
        {"2001:db8::1", AddressKind::Special},
        {"not an address", AddressKind::Special},
        {"8.8.8.8", AddressKind::Public},
        {"172.32.0.1", AddressKind::Public},
        {"100.128.0.1", AddressKind::Public},
        {"2001:4860:4860::8888", AddressKind::Public},
        {"::ffff:93.184.216.34", AddressKind::Public},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify(std::string(c.address)), c.kind) << c.address;

    // The first flag admits loopback and the second the wider local ranges, link-local among them.
    // A policy built without arguments admits public addresses alone out of the four kinds asked
    // here.
    AddressPolicy strict, loopback{true, false}, everything{true, true};
    EXPECT_TRUE(strict.permits(AddressKind::Public));
    EXPECT_FALSE(strict.permits(AddressKind::Loopback));
    EXPECT_FALSE(strict.permits(AddressKind::Private));
    EXPECT_FALSE(strict.permits(AddressKind::LinkLocal));
    EXPECT_TRUE(loopback.permits(AddressKind::Loopback));
    EXPECT_FALSE(loopback.permits(AddressKind::Private));
    EXPECT_TRUE(everything.permits(AddressKind::LinkLocal));
    // No combination of flags used here opens these two kinds: they stay refused even with both
    // flags set.
    for (const AddressPolicy& p : {strict, loopback, everything}) {
        EXPECT_FALSE(p.permits(AddressKind::Unspecified));
        EXPECT_FALSE(p.permits(AddressKind::Special));
    }
}

TEST(CompanionQuery, UrlTakesTheRestAndPlusIsASpaceOnlyElsewhere) {
    // "url" must be the last parameter, because it swallows the remainder of the query. The
    // "&list=3" therefore belongs to the address and is not a key of its own, and the plus in
    // "a+b" stays a plus.
    auto q = parseQuery("size=0&url=http://site.test/watch?v=a+b&list=3");
    EXPECT_EQ(q["size"], "0");
    EXPECT_EQ(q["url"], "http://site.test/watch?v=a+b&list=3");
    q = parseQuery("s=big+cats%21&s=second");
    EXPECT_EQ(q["s"], "big cats!"); // the first of a repeated key counts
    // An email keeps its plus, since "me+kindle" is a valid mailbox name and a blank would break
    // it. Percent escapes in the url are undone exactly once: "%2520" becomes "%20", not a blank,
    // so escapes that belong to the target address survive.
    q = parseQuery("email=me+kindle@kindle.test&url=http%3A%2F%2Fx.test%2Fa%2520b");
    EXPECT_EQ(q["email"], "me+kindle@kindle.test");
    EXPECT_EQ(q["url"], "http://x.test/a%20b");
    // A key without "=" still counts as present, which is how a bare switch such as "nov" is
    // passed.
    q = parseQuery("f=&nov");
    EXPECT_TRUE(q.contains("nov"));
    EXPECT_EQ(q["f"], "");
    EXPECT_TRUE(parseQuery("").empty());
}

TEST(CompanionHtml, EscapesEverythingThatCouldLeaveTextOrAnAttribute) {
    // The ampersand of an entity already in the input is escaped again, so "&amp;" becomes
    // "&amp;amp;" and the browser shows the text as it was given. Both kinds of quote are replaced
    // because the result may stand inside an attribute quoted either way.
    EXPECT_EQ(escapeHtml("<a href=\"x\" onclick='y'>&amp;</a>"),
              "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
    // Encoding works byte by byte on UTF-8: "é" is the two bytes C3 A9 and gives "%C3%A9". The
    // slash is encoded too, so the result fits a query value and not a whole path.
    EXPECT_EQ(percentEncode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(CompanionMediaFinder, FindsTheBestMediaAddressOfAPage) {
    // Relative addresses resolve against this page: "clip.mp4" lands in /dir/, "/a.webm" at the
    // root, "../files/" beside /dir/, and "//media.test" borrows the http scheme. A base element
    // in the page takes the place of this address.
    const std::string page = "http://site.test/dir/page.html";
    // `source` is the word that names the kind of markup the address came from; it is left empty
    // for pages without media.
    struct Case {
        const char* name;
        const char* html;
        const char* address; // "" for none
        const char* source;
    } cases[] = {
        {"video src", "<video src='clip.mp4'></video>", "http://site.test/dir/clip.mp4", "video"},
        {"source children",
         "<video controls><source src='/a.webm' type='video/webm'><source src='/a.mp4'></video>",
         "http://site.test/a.webm", "source"},
        {"og:video only",
         "<head><meta property='og:video' content='https://cdn.test/v/1.mp4'></head>",
         "https://cdn.test/v/1.mp4", "meta"},
        {"og:video:secure_url",
         "<meta property='og:video:secure_url' content='https://cdn.test/x'>", "https://cdn.test/x",
         "meta"},
        {"link to an mp4", "<p><a href='../files/Movie.MP4?dl=1'>get it</a></p>",
         "http://site.test/files/Movie.MP4?dl=1", "link"},
        {"link to a page is not media", "<a href='/watch.html'>x</a>", "", ""},
        {"embed", "<embed src='//media.test/x.flv'>", "http://media.test/x.flv", "embed"},
        {"object param",
         "<object><param name='movie' value='rtmp://s.test/app/stream.flv'>"
         "</object>",
         "rtmp://s.test/app/stream.flv", "embed"},
        {"stream playlist in a script",
         "<script>var cfg={\"hls\":\"https:\\/\\/live.test\\/s\\/index.m3u8\"};</script>",
         "https://live.test/s/index.m3u8", "script"},
        {"base href", "<head><base href='http://other.test/m/'></head><video src='v.mp4'>",
         "http://other.test/m/v.mp4", "video"},
        {"blob and data are not addresses",
         "<video src='blob:http://site.test/1'></video><video src='data:video/mp4;base64,AA'>", "",
         ""},
        {"video outranks a link", "<a href='/l.mp4'>l</a><video src='/v.mp4'></video>",
         "http://site.test/v.mp4", "video"},
        {"commented out", "<!-- <video src='/old.mp4'></video> --><p>gone</p>", "", ""},
        {"markup inside a script is not the page's",
         "<script>document.write(\"<video src='/w.mp4'>\")</script>", "", ""},
        {"entities in attributes", "<a href='/files/a&amp;b.mp4'>x</a>",
         "http://site.test/files/a&b.mp4", "link"},
        {"nothing", "<html><body><p>Just text.</p><img src='a.jpg'></body></html>", "", ""},
        {"broken markup still read", "<div><video src='x.m3u8'<p>", "http://site.test/dir/x.m3u8",
         "video"},
    };
    for (const Case& c : cases) {
        // The result is a ranked list and only its front is compared, so a case with several
        // candidates checks the ranking: the video element wins although the link stands earlier
        // in the page.
        auto found = findMedia(c.html, page);
        if (std::string(c.address).empty()) {
            // The message reads front() only when the expectation has failed, that is when the
            // list has an entry.
            EXPECT_TRUE(found.empty()) << c.name << ": " << found.front().address;
            continue;
        }
        // This must be an ASSERT: the next lines take front(), which is undefined on an empty
        // list.
        ASSERT_FALSE(found.empty()) << c.name;
        EXPECT_EQ(found.front().address, c.address) << c.name;
        EXPECT_EQ(found.front().source, c.source) << c.name;
    }
}

TEST(CompanionMediaCheck, AnswerKeepsTheContractShapeWhateverTheValues) {
    MediaCheck found;
    found.found = true;
    found.page = "http://site.test/p";
    // The answer is read line by line, so a line break inside a value would start a new field. CR
    // and LF are each replaced by a blank, which is why two blanks stand before "X:" in the
    // expected text.
    found.media = "http://site.test/v.mp4\r\nX: injected";
    std::string answer = formatAnswer(found);
    EXPECT_TRUE(answer.starts_with("Status: found\nPage: http://site.test/p\n"
                                   "Content-Location: http://site.test/v.mp4  X: injected\n"))
        << answer;
    // A default MediaCheck means nothing was found. Its answer has no Content-Location, and a
    // blank line follows the page.
    MediaCheck none;
    none.page = "http://site.test/p";
    answer = formatAnswer(none);
    EXPECT_TRUE(answer.starts_with("Status: none\nPage: http://site.test/p\n\n")) << answer;
    // The extension is compared without regard to case and is looked for before the query. The dot
    // in the directory "a.b" does not count, because the last path segment "c" has no extension.
    EXPECT_EQ(mediaTypeForAddress("http://x.test/a/b.M3U8?x=1"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(mediaTypeForAddress("http://x.test/a.b/c"), "");
}

// When a name holds several numbers that look like years, the last one is the year and the earlier
// ones stay in the title: "2001.A.Space.Odyssey.1968" gives 1968, and "Blade_Runner_2049_2017"
// gives 2017. An episode number without a season, as in " - 03", is counted as season 1.
TEST(CompanionMetadata, GuessesTitlesFromRealWorldFileNames) {
    struct Case {
        const char* name;
        const char* title;
        const char* year;
        const char* season;
        const char* episode;
        const char* display;
    } cases[] = {
        {"The.Movie.2019.1080p.BluRay.x264.mkv", "The Movie", "2019", "", "", "The Movie (2019)"},
        {"Show S02E05 720p.mkv", "Show", "", "2", "5", "Show S02E05"},
        {"the.office.us.s05e14.hdtv.xvid-lol.avi", "the office us", "", "5", "14",
         "the office us S05E14"},
        {"[SubGroup] Some Anime - 03 [1080p][ABCD1234].mkv", "Some Anime", "", "1", "3",
         "Some Anime S01E03"},
        {"Movie Name (2010) [720p].mp4", "Movie Name", "2010", "", "", "Movie Name (2010)"},
        {"2001.A.Space.Odyssey.1968.REMASTERED.1080p.mkv", "2001 A Space Odyssey", "1968", "", "",
         "2001 A Space Odyssey (1968)"},
        {"Blade_Runner_2049_2017_WEB-DL.mp4", "Blade Runner 2049", "2017", "", "",
         "Blade Runner 2049 (2017)"},
        {"Doctor.Who.2005.3x07.42.avi", "Doctor Who", "2005", "3", "7", "Doctor Who S03E07"},
        {"Planet Earth II Season 1 Episode 4.mp4", "Planet Earth II", "", "1", "4",
         "Planet Earth II S01E04"},
        {"holiday video.mov", "holiday video", "", "", "", "holiday video"},
        {"/media/x/Alien.1979.Directors.Cut.mkv", "Alien", "1979", "", "", "Alien (1979)"},
    };
    for (const Case& c : cases) {
        // Season and episode are kept without leading zeros, while displayTitle() pads them to two
        // digits: "s05e14" gives "5" and "14" and shows as S05E14. An episode mark takes
        // precedence over the year in the display, so the 2005 of "Doctor.Who.2005.3x07" is
        // guessed but not shown.
        NameGuess g = guessFromName(c.name);
        EXPECT_EQ(g.title, c.title) << c.name;
        EXPECT_EQ(g.year, c.year) << c.name;
        EXPECT_EQ(g.season, c.season) << c.name;
        EXPECT_EQ(g.episode, c.episode) << c.name;
        EXPECT_EQ(g.displayTitle(), c.display) << c.name;
    }
    // The request field repeats the name in percent-encoded form, with a blank as "%20", so the
    // asker can match the answer to its question. A guess by itself has no picture, text or link,
    // yet those keys are expected to be there as empty strings.
    auto j = describe("Show S02E05 720p.mkv", guessFromName("Show S02E05 720p.mkv"));
    EXPECT_EQ(j["request"], "Show%20S02E05%20720p.mkv");
    EXPECT_EQ(j["season"], "2");
    EXPECT_EQ(j["episode"], "5");
    for (const char* key : {"image", "text", "detail", "link"})
        EXPECT_EQ(j[key], "") << key;
    auto movie = describe("The.Movie.2019.mkv", guessFromName("The.Movie.2019.mkv"));
    EXPECT_FALSE(movie.contains("season")); // season and episode come together or not at all
}

TEST(CompanionMail, RecipientIsOnePlainAddress) {
    for (const char* good :
         {"reader@kindle.test", "first.last+books@mail.example.org", "a-b_c@sub-domain.example.co"})
        EXPECT_TRUE(isPlainAddress(good)) << good;
    // The list holds std::string and not char pointers so that the address with a zero byte at its
    // end keeps it: 13 characters plus the zero make the length 14. As a C string it would end
    // early and look like a good address.
    for (const std::string& bad : std::vector<std::string>{
             std::string(), "reader@kindle.test\r\nBcc: x@evil.test", "reader@kindle.test\nX: y",
             "a@kindle.test,b@evil.test", "a@kindle.test b@evil.test", "<a@kindle.test>",
             "\"a\"@kindle.test", "a%evil.test@kindle.test", "a@@kindle.test", "a@kindle",
             "@kindle.test", "a@.kindle.test", "a@kindle-.test", ".a@kindle.test",
             "a..b@kindle.test", "a@kindle.test;b@x.test", std::string("a@kindle.test\0", 14),
             "a@kindle.test\t"})
        EXPECT_FALSE(isPlainAddress(bad)) << bad;
}

TEST(CompanionRadio, StationLinesAndStreamTitles) {
    // Fields are separated by commas and stations by line breaks, so those characters inside a
    // name turn into blanks. "Jazz, Blues" gets two blanks: one for the comma and the one that was
    // there.
    EXPECT_EQ(stationsText({{"Jazz, Blues\r\nand more", "128", "http://s.test/j"},
                            {"Talk", "64", "http://s.test/t.pls"}}),
              "Jazz  Blues  and more,128,http://s.test/j\nTalk,64,http://s.test/t.pls\n");
    EXPECT_EQ(streamTitleOf("StreamTitle='Artist - Song';StreamUrl='';"), "Artist - Song");
    // Titles are not escaped: only "';" ends one.
    EXPECT_EQ(streamTitleOf(std::string("StreamTitle='Guns N' Roses - Don't Cry';\0\0", 42)),
              "Guns N' Roses - Don't Cry");
    EXPECT_EQ(streamTitleOf("StreamUrl='x';"), "");
    // The title is split at " - " into artist and song.
    auto j = nowPlayingJson({"Test FM", "128", "http://s.test/"}, {"Band - Tune", "Test", ""});
    EXPECT_EQ(j["artist"], "Band");
    EXPECT_EQ(j["song"], "Tune");
}

TEST(CompanionEpub, IsAValidBookWithMimetypeFirstAndTheChapterListed) {
    // The sample mixes what belongs to the article with what has to be dropped: a menu, a script,
    // an image and a footer. The og:title is expected to win over the title element, and its
    // entities are decoded.
    Article a = extractArticle(
        "<html><head><title>Ignored &amp; replaced</title>"
        "<meta property='og:title' content='A &lt;Bold&gt; Story'></head><body>"
        "<nav><p>Menu</p></nav><article><h2>Part one</h2><p>First   paragraph\n with"
        " <b>bold</b>.</p><script>var x='<p>no</p>';</script><img src='x.png'>"
        "<p>Second \x01 paragraph &amp; more.</p></article><footer><p>Footer</p></footer>"
        "</body></html>");
    EXPECT_EQ(a.title, "A <Bold> Story");
    // Three blocks are the heading and the two paragraphs. The count is asserted because the lines
    // below index into the list.
    ASSERT_EQ(a.blocks.size(), 3u);
    // A leading "#" marks a heading among the text blocks.
    EXPECT_EQ(a.blocks[0], "#Part one");
    EXPECT_EQ(a.blocks[1], "First paragraph with bold.");

    // The process id keeps test programs that run at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("companion-epub-" + std::to_string(getpid()));
    std::string book = buildEpub(a, "http://site.test/story", dir.string());
    ASSERT_FALSE(book.empty());
    fs::path file = dir / "book.epub";
    // The temporary stream closes at the end of this statement, so the book is fully on disk
    // before unzip opens it. The test does not create the directory itself and relies on buildEpub
    // having left it there.
    std::ofstream(file, std::ios::binary) << book;

    EXPECT_NE(run("unzip -t " + file.string()).find("No errors detected"), std::string::npos);
    // The EPUB container format wants "mimetype" as the first entry, uncompressed and without a
    // trailing newline, so that a reader can recognise the file from its first bytes. The next
    // checks cover order, storage method and exact content.
    std::string entries = run("unzip -Z1 " + file.string());
    EXPECT_TRUE(entries.starts_with("mimetype\n")) << entries;
    EXPECT_EQ(
        run("/usr/bin/python3 -c 'import sys,zipfile; i=zipfile.ZipFile(sys.argv[1]).infolist()[0];"
            " print(i.filename, i.compress_type)' " +
            file.string()),
        "mimetype 0\n"); // stored, not compressed
    EXPECT_EQ(run("unzip -p " + file.string() + " mimetype"), "application/epub+zip");
    std::string opf = run("unzip -p " + file.string() + " OEBPS/content.opf");
    // A chapter has to appear twice in the package: in the manifest with its file name, and in the
    // spine by id, which sets the reading order.
    EXPECT_NE(opf.find("href=\"chapter1.xhtml\""), std::string::npos) << opf;
    EXPECT_NE(opf.find("<itemref idref=\"chapter1\"/>"), std::string::npos) << opf;
    EXPECT_NE(opf.find("<dc:title>A &lt;Bold&gt; Story</dc:title>"), std::string::npos);
    std::string chapter = run("unzip -p " + file.string() + " OEBPS/chapter1.xhtml");
    EXPECT_NE(chapter.find(" paragraph &amp; more.</p>"), std::string::npos) << chapter;
    // XML 1.0 does not allow the character 0x01 even as an escape, so it has to be removed and not
    // encoded.
    EXPECT_EQ(chapter.find('\x01'), std::string::npos);
    EXPECT_EQ(chapter.find("Menu"), std::string::npos);
    EXPECT_EQ(chapter.find("Footer"), std::string::npos);
    EXPECT_EQ(chapter.find("no</p>"), std::string::npos);
    // Every XML part is well-formed.
    for (const char* part :
         {"META-INF/container.xml", "OEBPS/content.opf", "OEBPS/toc.ncx", "OEBPS/chapter1.xhtml"}) {
        // minidom raises an exception on malformed input. Python then prints no "ok" and ends with
        // a failure status, which run() adds to the text, so the comparison fails.
        std::string check = run("unzip -p " + file.string() + " " + part +
                                " | /usr/bin/python3 -c 'import sys,xml.dom.minidom as m; "
                                "m.parseString(sys.stdin.buffer.read()); print(\"ok\")'");
        EXPECT_EQ(check, "ok\n") << part;
    }
    fs::remove_all(dir);
}

TEST(CompanionThemeImage, EveryThemeIsAJpegAndUnknownNamesAreNot) {
    for (const Theme& t : themes()) {
        std::string jpeg = themeJpeg(t.name);
        // The size is asserted first because the checks below read the first two and last two
        // bytes.
        ASSERT_GT(jpeg.size(), 1000u) << t.name;
        // The casts are needed where char is signed: 0xFF would otherwise compare as -1. FF D8
        // opens a JPEG and FF D9 closes it, so a truncated image is noticed as well.
        EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
        EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 2]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 1]), 0xD9);
    }
    EXPECT_EQ(themes().front().name, "default");
    EXPECT_TRUE(themeJpeg("../default").empty());
    EXPECT_TRUE(themeJpeg("nope").empty());
}
