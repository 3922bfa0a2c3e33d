// The library as a WebDAV drive, against rclone (its webdav and http backends), cadaver,
// wget and curl on loopback.
#include <set>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "TransferTestSupport.h"
#include "transfer/HTTPServer.h"

using namespace transfertest;

namespace {

// Every regular file and folder below `root`, by relative path, with the file's bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // The iterator does not descend into links to folders, but is_directory() follows a link, so
    // such a link becomes one "<folder>" entry with nothing below it. The crawl test relies on
    // this when it drops "away" with a single erase.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string relative = it->path().lexically_relative(root).string();
        tree[relative] = it->is_directory() ? std::string("<folder>") : readFile(it->path());
    }
    return tree;
}

// Each test gets its own fixture, and with it a fresh server and scratch home. Commands run on a
// second thread through runCommand while the main run loop turns, because the server's events are
// served there; a client started directly on the main thread would wait for an answer that the
// blocked loop cannot give.
class WebDavTest : public ::testing::Test {
protected:
    // A fatal assertion here skips the test body, but GoogleTest still calls TearDown.
    void SetUp() override {
        home = makeScratch("dav");
        docs = home / "Documents";
        web = home / "web";
        outside = home / "outside";
        local = home / "local";
        for (auto& d : {docs, web, outside, local})
            fs::create_directories(d);
        writeFile(web / "index.html", "<html>main page</html>");
        writeFile(outside / "secret", "top secret");
        server.setPort(0);
        server.setFallbackPort(0);
        server.setDocumentRoot(web.string());
        server.setDocumentsFolder(docs.string());
        server.setDavLogin(kestrel::FtpLogin{"kestrel", "pass word"});
        ASSERT_TRUE(server.start());
        // The server was configured with port 0, so the port to connect to is known only after
        // start().
        port = server.davPort();
        ASSERT_NE(port, 0);
        // rclone reads its remote from the environment: no configuration file is written.
        auto obscured = runCommand("rclone obscure 'pass word'");
        ASSERT_EQ(obscured.status, 0) << obscured.output;
        // Keeps the first line only: "abc\n" becomes "abc". A newline left in the value would end
        // the shell command in the middle of the assignments below.
        std::string pass = obscured.output.substr(0, obscured.output.find('\n'));
        // These assignments define a remote named kdav and are put directly before the command, so
        // the trailing space has to stay. The password must be in rclone's obscured form, since
        // rclone reveals it before use.
        rcloneEnv = "RCLONE_CONFIG=/dev/null RCLONE_CONFIG_KDAV_TYPE=webdav "
                    "RCLONE_CONFIG_KDAV_VENDOR=other RCLONE_CONFIG_KDAV_URL=" +
                    base() +
                    "/dav/ RCLONE_CONFIG_KDAV_USER=kestrel RCLONE_CONFIG_KDAV_PASS=" + pass + " ";
    }
    void TearDown() override {
        // The server stops first, so that it no longer works in the folders being deleted.
        server.stop();
        fs::remove_all(home);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    CommandResult rclone(const std::string& args, double timeout = 300) {
        // A single attempt at both levels: a request that fails once then fails the command
        // instead of being hidden by a successful retry.
        return runCommand(rcloneEnv + "rclone --low-level-retries 1 --retries 1 " + args, timeout);
    }
    // curl with the account; prints the status code last.
    CommandResult dav(const std::string& args) {
        // The arguments go to the shell as they are, so callers quote them themselves. The
        // response body is discarded, which leaves just the code, such as "423", when curl has no
        // error to report.
        return runCommand("curl -sS -u 'kestrel:pass word' -o /dev/null -w '%{http_code}' " + args);
    }

    // The drive serves docs, the open page comes from web, local holds the clients' own files, and
    // outside is a sibling of docs that no request may reach.
    fs::path home, docs, web, outside, local;
    kestrel::HTTPServer server;
    std::uint16_t port = 0;
    std::string rcloneEnv;
};

// The seeds are fixed, so each call writes the same bytes. The names need escaping in a URL: in
// "100% done?.mkv" a bare % would start an escape and a bare ? would start the query. An empty
// file and an empty folder cover the zero-length cases.
void makeTree(const fs::path& root) {
    writeFile(root / "clip.mp4", randomBytes(3 * 1024 * 1024 + 7, 50));
    writeFile(root / "empty.txt", "");
    writeFile(root / "Música" / "Ünïcödé – 歌.mp3", randomBytes(70000, 51));
    writeFile(root / "Música" / "two  spaces & more.m4a", randomBytes(5000, 52));
    writeFile(root / "Deep" / "er" / "est" / "100% done?.mkv", randomBytes(123457, 53));
    fs::create_directories(root / "Empty Folder");
}

TEST_F(WebDavTest, RcloneCopiesTreesBothWaysByteForByteAndMovesAcrossFolders) {
    makeTree(local / "up");
    auto up = rclone("copy '" + (local / "up").string() + "' kdav:");
    ASSERT_EQ(up.status, 0) << up.output;
    auto expected = treeOf(local / "up");
    expected.erase("Empty Folder"); // rclone copies files, and the folders they are in
    auto stored = treeOf(docs);
    // Erased on both sides, so the comparison holds whether or not the empty folder was created.
    stored.erase("Empty Folder");
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of file contents, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(stored == expected) << "the uploaded tree differs";

    // With --download rclone compares the contents themselves. A plain WebDAV remote of vendor
    // "other" offers no hashes, so without the flag little more than the sizes would be checked.
    auto check = rclone("check --download '" + (local / "up").string() + "' kdav:");
    EXPECT_EQ(check.status, 0) << check.output;

    auto down = rclone("copy kdav: '" + (local / "down").string() + "'");
    ASSERT_EQ(down.status, 0) << down.output;
    auto fetched = treeOf(local / "down");
    fetched.erase("Empty Folder");
    EXPECT_TRUE(fetched == expected) << "the downloaded tree differs";

    // Server-side moves and copies across folders.
    auto moved = rclone("moveto 'kdav:Música/two  spaces & more.m4a' 'kdav:Deep/er/moved.m4a'");
    EXPECT_EQ(moved.status, 0) << moved.output;
    auto copied = rclone("copyto 'kdav:clip.mp4' 'kdav:Música/clip copy.mp4'");
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_FALSE(fs::exists(docs / "Música" / "two  spaces & more.m4a"));
    // The source on the drive has gone after the move, so the bytes are compared with the local
    // original.
    EXPECT_TRUE(readFile(docs / "Deep" / "er" / "moved.m4a") ==
                readFile(local / "up" / "Música" / "two  spaces & more.m4a"));
    EXPECT_TRUE(readFile(docs / "Música" / "clip copy.mp4") == readFile(local / "up" / "clip.mp4"));
    auto listed = rclone("lsf -R kdav:");
    // lsf prints one relative path per line; the newline in the search text makes sure the name
    // ends there.
    EXPECT_NE(listed.output.find("Deep/er/moved.m4a\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("Música/Ünïcödé – 歌.mp3\n"), std::string::npos) << listed.output;

    auto purge = rclone("purge kdav:Deep");
    EXPECT_EQ(purge.status, 0) << purge.output;
    EXPECT_FALSE(fs::exists(docs / "Deep"));
}

TEST_F(WebDavTest, AFileLargerThanTwoGibibytesGoesBothWaysWhole) {
    // Random at both ends and in the middle, sparse between: offsets past 2^31 and 2^32
    // hold bytes of their own.
    fs::path big = local / "big.bin";
    // This is 2147483648 + 8388608 + 12345 = 2155884601 bytes, too large for a signed 32-bit
    // offset but still within an unsigned one.
    const unsigned long long size = (2ULL << 30) + (8ULL << 20) + 12345;
    { std::ofstream(big.string(), std::ios::binary) << randomBytes(1 << 20, 60); }
    // Growing the file fills the gap with zeros, which take no disk space where the file system
    // supports holes.
    fs::resize_file(big, size);
    {
        // Opening for both in and out keeps the existing contents; out alone would truncate the
        // file to nothing. The enclosing braces close the stream, so everything is flushed before
        // rclone reads the file.
        std::fstream f(big.string(), std::ios::binary | std::ios::in | std::ios::out);
        // The block starts at the first offset that a signed 32-bit integer cannot hold.
        f.seekp(static_cast<std::streamoff>(1ULL << 31));
        f << randomBytes(1 << 20, 61);
        f.seekp(static_cast<std::streamoff>(size - 4096));
        f << randomBytes(4096, 62);
    }
    auto up = rclone("copyto '" + big.string() + "' kdav:big.bin", 600);
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(fs::file_size(docs / "big.bin"), size);
    // cmp reads the files piecemeal, whereas readFile would load more than 2 GiB for each of them.
    auto same = runCommand("cmp '" + big.string() + "' '" + (docs / "big.bin").string() + "'", 300);
    EXPECT_EQ(same.status, 0) << same.output;
    // Frees the space before the download. The stored copy has just been compared with the
    // original, so it can stand in for it below.
    fs::remove(big);
    auto down = rclone("copyto kdav:big.bin '" + (local / "back.bin").string() + "'", 600);
    ASSERT_EQ(down.status, 0) << down.output;
    auto back = runCommand(
        "cmp '" + (local / "back.bin").string() + "' '" + (docs / "big.bin").string() + "'", 300);
    EXPECT_EQ(back.status, 0) << back.output;
}

TEST_F(WebDavTest, CadaverMakesPutsGetsMovesCopiesLocksAndDeletes) {
    writeFile(local / "song.mp3", randomBytes(200000, 70));
    // cadaver takes the login from .netrc in HOME, which the command below points at the scratch
    // home, and so does not prompt. The machine name must match the host in base().
    writeFile(home / ".netrc", "machine 127.0.0.1 login kestrel password \"pass word\"\n");
    // The steps build on each other: the copy is made before it is moved into Sub, the lock is
    // discovered while it is held, and song.mp3 is downloaded before it is deleted.
    writeFile(local / "script", "mkcol Album\n"
                                "cd Album\n"
                                "put " +
                                    (local / "song.mp3").string() +
                                    " song.mp3\n"
                                    "copy song.mp3 copy.mp3\n"
                                    "mkcol Sub\n"
                                    "move copy.mp3 Sub/moved.mp3\n"
                                    "get song.mp3 " +
                                    (local / "got.mp3").string() +
                                    "\n"
                                    "lock song.mp3\n"
                                    "discover song.mp3\n"
                                    "unlock song.mp3\n"
                                    "ls\n"
                                    "delete song.mp3\n"
                                    "quit\n");
    auto r = runCommand("cd '" + home.string() + "' && HOME='" + home.string() + "' cadaver " +
                        base() + "/dav/ < '" + (local / "script").string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // cadaver carries on with the next command after one fails, so its text is searched as well as
    // its exit status checked.
    EXPECT_EQ(r.output.find("failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Sub"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("exclusive"), std::string::npos) << "the lock is discovered\n"
                                                             << r.output;
    EXPECT_TRUE(readFile(local / "got.mp3") == readFile(local / "song.mp3"));
    EXPECT_TRUE(readFile(docs / "Album" / "Sub" / "moved.mp3") == readFile(local / "song.mp3"));
    EXPECT_FALSE(fs::exists(docs / "Album" / "copy.mp3"));
    EXPECT_FALSE(fs::exists(docs / "Album" / "song.mp3"));
}

TEST_F(WebDavTest, NothingOutsideTheDocumentsIsReachedThroughTheDrive) {
    writeFile(docs / "clip.mp4", "clip");
    fs::create_directories(docs / "Folder");
    fs::create_symlink(outside, docs / "away");
    fs::create_symlink(outside / "secret", docs / "secret-link");
    // A second link to the same file: the PUT case replaces secret-link with a plain file, so the
    // later COPY case needs a link of its own.
    fs::create_symlink(outside / "secret", docs / "copied-link");
    writeFile(docs / "Folder" / "real.mp4", "real");
    // The relative target is resolved from the link's own folder, so this link stays inside the
    // documents.
    fs::create_symlink("real.mp4", docs / "Folder" / "shortcut.mp4");
    // Opens a single-quoted shell argument; each case closes the quote after its destination.
    const std::string dest = " -H 'Destination: ";
    struct Case {
        std::string args;
        bool refused;
    };
    // The cases run in order on the same folders. Without --path-as-is curl would resolve
    // "/dav/../outside" to "/outside" itself, and the server would not see the dots.
    const std::vector<Case> cases = {
        {"--path-as-is -X PUT --data-binary x " + base() + "/dav/../outside/new", true},
        {"-X PUT --data-binary x " + base() + "/dav/%2e%2e/outside/new", true},
        {"-X PUT --data-binary x " + base() + "/dav/..%2foutside%2fnew", true},
        {"-X PUT --data-binary x " + base() + "/dav/away/new", true},
        {"-X PUT --data-binary x " + base() + "/dav/secret-link", false}, // the link is replaced
        {"-X MOVE" + dest + base() + "/dav/../outside/moved' " + base() + "/dav/clip.mp4", true},
        {"-X MOVE" + dest + "/dav/%2e%2e/outside/moved' " + base() + "/dav/clip.mp4", true},
        {"-X MOVE" + dest + "/dav/..%2Foutside%2Fmoved' " + base() + "/dav/clip.mp4", true},
        {"-X MOVE" + dest + "/dav/away/moved' " + base() + "/dav/clip.mp4", true},
        {"-X MOVE" + dest + "http://elsewhere.example/dav/moved' " + base() + "/dav/clip.mp4",
         true},
        {"-X MOVE" + dest + "/vid/moved' " + base() + "/dav/clip.mp4", true},
        {"-X COPY" + dest + "/dav/away/copied' " + base() + "/dav/clip.mp4", true},
        {"-X COPY" + dest + "/dav/Folder/copy' " + base() + "/dav/away", true},
        {"-X COPY" + dest + "/dav/Folder/secret' " + base() + "/dav/copied-link", true},
        {"-X DELETE " + base() + "/dav/away/secret", true},
        {"-X MKCOL " + base() + "/dav/away/made", true},
        {"-X PROPFIND -H 'Depth: 1' " + base() + "/dav/away/", true},
        {base() + "/dav/away/secret", true},
        {"--path-as-is " + base() + "/dav/../outside/secret", true},
        {base() + "/dav/%2e%2e/outside/secret", true},
        {"-X PROPFIND -H 'Depth: infinity' " + base() + "/dav/", true},
        // A link inside is removed itself.
        {"-X DELETE " + base() + "/dav/Folder/shortcut.mp4", false},
        // A link that leads out is not listed, and left alone like anything not there.
        {"-X DELETE " + base() + "/dav/away", true},
    };
    for (const auto& c : cases) {
        auto r = dav(c.args);
        int code = std::atoi(r.output.c_str());
        // Refused means any status from 400 up, so a 404 for a missing source counts too. The
        // checks after the loop therefore confirm that clip.mp4 is still in place and that the
        // permitted requests had their effect.
        EXPECT_EQ(code >= 400, c.refused) << c.args << " → " << r.output;
    }
    // The whole tree is compared, so a file or folder created outside is caught even if the
    // request was answered with an error.
    EXPECT_EQ(treeOf(outside), (std::map<std::string, std::string>{{"secret", "top secret"}}));
    EXPECT_EQ(readFile(docs / "clip.mp4"), "clip");
    EXPECT_EQ(readFile(docs / "Folder" / "real.mp4"), "real");
    // symlink_status looks at the link itself; exists() on the plain path would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(docs / "Folder" / "shortcut.mp4")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(docs / "away")));
    // Together with the unchanged secret above, this shows that the PUT replaced the link and did
    // not write through it.
    EXPECT_EQ(readFile(docs / "secret-link"), "x");
    // The drive asks for the account even though the page is open.
    auto anonymous =
        runCommand("curl -sS -o /dev/null -w '%{http_code}' -X PROPFIND " + base() + "/dav/");
    EXPECT_EQ(anonymous.output, "401");
}

TEST_F(WebDavTest, ALockedFileIsChangedOnlyWithItsToken) {
    writeFile(docs / "doc.txt", "v1");
    auto lock = runCommand(
        "curl -sS -u 'kestrel:pass word' -D - -X LOCK -H 'Timeout: Second-600' "
        "--data '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
        "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>' " +
        base() + "/dav/doc.txt");
    size_t at = lock.output.find("Lock-Token: <");
    ASSERT_NE(at, std::string::npos) << lock.output;
    // The search text is 13 characters long, so the token starts at at + 13 and ends before the
    // next ">". With at = 100 and ">" at 160, it is the 47 characters from 113.
    std::string token = lock.output.substr(at + 13, lock.output.find('>', at) - at - 13);
    EXPECT_NE(lock.output.find("<D:owner>me</D:owner>"), std::string::npos) << lock.output;
    struct Case {
        std::string args;
        std::string status;
    };
    const std::string withToken = "-H 'If: (<" + token + ">)' ";
    // The order matters. The first four requests meet the lock without its token. The token then
    // allows a PUT and a refresh, which is a LOCK without a body. A wrong token leaves the lock in
    // place, the right one releases it, and only then does a PUT without a token succeed. The PUTs
    // answer 204 because the file already exists.
    const Case cases[] = {
        {"-X PUT --data-binary v2 " + base() + "/dav/doc.txt", "423"},
        {"-X DELETE " + base() + "/dav/doc.txt", "423"},
        {"-X MOVE -H 'Destination: /dav/other.txt' " + base() + "/dav/doc.txt", "423"},
        {"-X LOCK --data '<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype></D:lockinfo>' " +
             base() + "/dav/doc.txt",
         "423"},
        {withToken + "-X PUT --data-binary v2 " + base() + "/dav/doc.txt", "204"},
        {withToken + "-X LOCK -H 'Timeout: Second-60' " + base() + "/dav/doc.txt", "200"},
        {"-X UNLOCK -H 'Lock-Token: <opaquelocktoken:wrong>' " + base() + "/dav/doc.txt", "409"},
        {"-X UNLOCK -H 'Lock-Token: <" + token + ">' " + base() + "/dav/doc.txt", "204"},
        {"-X PUT --data-binary v3 " + base() + "/dav/doc.txt", "204"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dav(c.args).output, c.status) << c.args;
    EXPECT_EQ(readFile(docs / "doc.txt"), "v3");
}

TEST_F(WebDavTest, APutLargerThanTheFreeSpaceIsRefusedBeforeItsBody) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(docs.c_str(), &vfs), 0);
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
    const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    fs::path huge = local / "huge.mkv";
    { std::ofstream(huge.string(), std::ios::binary).put('x'); }
    // The file is a single byte followed by a hole, so it can be larger than the disk has room
    // for. The extra 1 GiB keeps it too large even if some space is released meanwhile.
    fs::resize_file(huge, free + (1ULL << 30));
    auto r = runCommand("curl -sS -u 'kestrel:pass word' -o /dev/null -w '%{http_code} "
                        "%{size_upload}' --max-time 60 -T '" +
                        huge.string() + "' " + base() + "/dav/huge.mkv");
    // Both values stay 0 if the output does not begin with a number, and the check for 507 then
    // fails.
    int code = 0;
    unsigned long long sent = 0;
    std::sscanf(r.output.c_str(), "%d %llu", &code, &sent);
    EXPECT_EQ(code, 507) << r.output;
    // The limit is 64 MiB and not zero, since curl may begin to send before it sees the answer.
    EXPECT_LT(sent, 64ULL << 20) << "the body was not read: " << r.output;
    // No partial or temporary file may remain either.
    EXPECT_TRUE(fs::is_empty(docs));
}

// In the wget call -nH drops the host folder and --cut-dirs=1 drops "vid", so /vid/Deep/er is
// saved as Deep/er below local and both trees use the same relative names. -np keeps the crawl
// from climbing above /vid/.
TEST_F(WebDavTest, FoldersCanBeCrawledByPlainHttpClients) {
    makeTree(docs);
    writeFile(docs / ".hidden", "h");
    fs::create_symlink(outside, docs / "away");
    // wget follows the listing's links from the page down the whole tree.
    auto wget =
        runCommand("cd '" + local.string() + "' && wget -q -r -np -nH --cut-dirs=1 -e robots=off " +
                       base() + "/vid/",
                   300);
    EXPECT_EQ(wget.status, 0) << wget.output;
    // wget saves each folder's listing as index.html. The documents hold no file of that name, so
    // every one found here is a listing and can go before the comparison.
    fs::remove(local / "index.html");
    for (auto it = fs::recursive_directory_iterator(local);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() == "index.html")
            fs::remove(it->path());
    // Starts from what is on disk and removes what the listing must leave out: the dot file and
    // the link that leads outside.
    auto expected = treeOf(docs);
    expected.erase(".hidden");
    expected.erase("away");
    expected.erase("Empty Folder");
    auto got = treeOf(local);
    got.erase("Empty Folder");
    std::string names;
    // Builds a report of names only, such as "clip.mp4 (differs)". The count() test comes first,
    // so expected[name] never inserts an entry that would alter the comparison below.
    for (const auto& [name, bytes] : got)
        names +=
            name + (expected.count(name) && expected[name] == bytes ? "" : " (differs)") + "\n";
    for (const auto& [name, bytes] : expected)
        if (!got.count(name))
            names += name + " (missing)\n";
    EXPECT_TRUE(got == expected) << "wget's copy differs:\n" << names;
    EXPECT_FALSE(fs::exists(local / "secret")) << "nothing outside is linked";
    // rclone's http backend lists the same tree.
    auto listed =
        runCommand("RCLONE_CONFIG=/dev/null rclone lsf -R --http-url " + base() + "/vid/ :http:");
    EXPECT_EQ(listed.status, 0) << listed.output;
    // lsf marks folders with a trailing slash, so the empty folder, left out of the wget
    // comparison, is checked here.
    for (const char* name : {"clip.mp4\n", "Música/Ünïcödé – 歌.mp3\n",
                             "Deep/er/est/100% done?.mkv\n", "Empty Folder/\n"})
        EXPECT_NE(listed.output.find(name), std::string::npos) << name << listed.output;
    EXPECT_EQ(listed.output.find("hidden"), std::string::npos) << listed.output;
}

} // namespace
