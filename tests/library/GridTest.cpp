// The library grid and the optimiser over real folders and generated clips.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "../app/AppTestSupport.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "player/Transcode2.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

// Prefixes the build directory given at compile time, so the generated clips are found whatever
// the working directory is. The file's existence is not checked; a missing clip only shows when a
// test opens it.
std::string fixture(const std::string& name) {
    return std::string(KESTREL_BINARY_DIR) + "/fixtures/library/" + name;
}

// Creates missing parent folders first, so a path like "Sub/b.mp4" also makes the folder "Sub".
// The content is plain "x" bytes, not media, so tests that really play or optimise use fixture
// clips instead. An existing file of that name is truncated and rewritten.
void touch(const std::string& path, size_t bytes = 200000) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

// Holds one temporary home and the application run started on it. Nothing runs until a test calls
// start(), so c is null before that. c is borrowed from the run's delegate and dangles as soon as
// run is reset. Files in home survive a restart, so a test may start several editions one after
// another on the same folder.
struct Grid : ::testing::Test {
    std::string home = makeTempDir("grid");
    std::unique_ptr<AppRun> run;
    BrowseriPadViewController* c = nullptr;
    // Assigning to run builds the new AppRun before the old one is destroyed. A test that starts
    // more than once therefore resets run first, so that two applications never live on the same
    // home together.
    void start(const std::string& edition = "marlin") {
        run = std::make_unique<AppRun>(home, edition);
        run->delegate.viewController = std::make_shared<BrowseriPadViewController>("BrowseriPhone");
        c = run->delegate.viewController.get();
        c->view();
        c->stopBackground();
    }
    // Returns the titles in the grid's own order, so comparing the result checks the sorting as
    // well as the content.
    std::vector<std::string> tiles() {
        std::vector<std::string> out;
        for (auto& cell : c->library.videoGrid->cells())
            out.push_back(cell->title());
        return out;
    }
    // Closes what playVideo opened and lets the players' threads finish: they end by
    // telling the controller, on the main loop, that they stopped.
    void closePlayback() {
        // Weak references are taken before toggleVideo() so that they can watch the players go
        // without keeping them alive; a shared copy here would stop expired() from ever turning
        // true. If nothing was opened they are empty, which counts as expired, and the wait ends
        // at once.
        std::weak_ptr<void> player = c->playback.player, sound = c->playback.aplayer;
        c->toggleVideo();
        // The main loop has to be run here because the players' threads report their end on it;
        // merely sleeping would leave those reports undelivered. The 20 bounds the wait, so a
        // stuck thread fails the test instead of hanging it.
        EXPECT_TRUE(platform::RunLoop::main().runUntil(
            [&] { return player.expired() && sound.expired(); }, 20))
            << "a player's thread did not end";
    }
    void TearDown() override {
        // The application goes first, so that it no longer works in the home folder when that
        // folder is removed. After this line c must not be used.
        run.reset();
        fs::remove_all(home);
    }
};

// Checks which entries are listed and in what order. Sorting ignores case: by bytes "Sub" would
// come before "movie.mp4", yet it is expected last. Hiding sound companions respects case:
// "movie.aud" is left out while "MOVIE.AUD" stays.
TEST_F(Grid, ListsSortedWithoutHiddenOrCompanionFilesAndHomeOnlyInSubfolders) {
    start();
    std::string docs = run->docs();
    for (auto n : {"movie.mp4", "movie.aud", "notes.srt", ".hidden", "blank1.png", "tempFile.tmp",
                   "MOVIE.AUD"})
        touch(docs + "/" + n);
    touch(docs + "/Sub/b.mp4");
    touch(docs + "/Sub/A.avi");
    c->library.curDir = docs;
    c->updateGrid();
    EXPECT_EQ(c->library.names, (std::vector<std::string>{"MOVIE.AUD", "movie.mp4", "Sub"}));
    // Choosing a folder's tile enters it and refreshes the names by itself; the test does not call
    // updateGrid() again.
    ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle("Sub"));
    EXPECT_EQ(c->library.names, (std::vector<std::string>{"A.avi", "b.mp4", "Home"}));
    // "Home" is a tile added to subfolders only, and choosing it leads back to the top documents
    // folder. The first listing above shows that the top folder has none.
    ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle("Home"));
    EXPECT_EQ(c->library.curDir, docs);
}

// Only a file the application reports it is writing asks to wait; a small or empty MP4 of
// the folder is a file like any other, to be played, renamed or deleted. The report of the
// end (100) makes the file complete again.
TEST_F(Grid, OnlyAFileBeingProducedIsUnfinishedWhateverItsSize) {
    start();
    const std::string docs = run->docs();
    touch(docs + "/empty.mp4", 0);
    touch(docs + "/small.mp4", 50000);
    touch(docs + "/making.mp4", 50000);
    touch(docs + "/done.mp4", 50000);
    // Progress is reported before the listing so that updateGrid() already finds it. "done.mp4"
    // first gets 0.5 and then 100, which shows that the last report wins. 0.25 and 0.5 are exact
    // in binary, so progress can be compared with plain equality below.
    c->setTransProgressForFile(0.25f, docs + "/making.mp4");
    c->setTransProgressForFile(0.5f, docs + "/done.mp4");
    c->setTransProgressForFile(100, docs + "/done.mp4");
    c->library.curDir = docs;
    c->updateGrid();
    // Expected state for each file. A file nobody reported on counts as complete, so "empty.mp4"
    // and "small.mp4" expect a progress of 100 just like the finished one.
    struct Case {
        std::string name;
        float progress;
        bool asksToWait;
    };
    for (const Case& k : {Case{"empty.mp4", 100, false}, Case{"small.mp4", 100, false},
                          Case{"making.mp4", 0.25f, true}, Case{"done.mp4", 100, false}}) {
        SCOPED_TRACE(k.name);
        auto video = std::find_if(c->library.videos.begin(), c->library.videos.end(),
                                  [&](const Video& v) { return v.title == k.name; });
        // Stops the test here if the video is not listed, because the next line dereferences the
        // iterator.
        ASSERT_NE(video, c->library.videos.end());
        EXPECT_EQ(video->progress, k.progress);
        size_t before = platform::ui::Window::shared().alerts().size();
        ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle(k.name));
        // A reference to the live list, not a copy: the loop below relies on seeing it shrink as
        // alerts are dismissed.
        auto& alerts = platform::ui::Window::shared().alerts();
        // The size is compared first, so an alert left from earlier is not taken for a new one and
        // back() is not called on an empty list.
        bool waited = alerts.size() > before && alerts.back()->title() == "Please Wait";
        EXPECT_EQ(waited, k.asksToWait);
        if (waited) {
            EXPECT_EQ(alerts.back()->message(), "Processing " + k.name);
        }
        while (alerts.size() > before)
            alerts.back()->dismissWithButtonIndex(0);
        // Choosing a file that does not ask to wait may leave its info panel open; hiding it gives
        // the next case the same starting state.
        c->hideInfoView();
    }
    // The file it was writing is deleted from the library like any other once it is done.
    c->setTransProgressForFile(100, docs + "/making.mp4");
    c->playback.vidUrl = docs + "/empty.mp4";
    c->deleteChosenFile("empty.mp4", 1);
    EXPECT_FALSE(fs::exists(docs + "/empty.mp4"));
}

// A repeated extension is dropped entirely, so "clip.mp4.mp4" is labelled "clip". When a
// description exists, its title, season and episode replace the file name: "Show", "2" and "5"
// become "Show S2 E5".
TEST_F(Grid, LabelsDropEveryExtensionAndUseSidecarTitles) {
    start();
    touch(run->docs() + "/clip.mp4.mp4");
    touch(run->docs() + "/show.avi");
    // The description is looked up in the private documents folder under the video's full name
    // plus ".json", extension included. It has to be there before updateGrid() builds the labels.
    std::ofstream(run->privateDocs() + "/show.avi.json")
        << R"({"title":"Show","season":"2","episode":"5","image":"/tmp/show.png"})";
    c->updateGrid();
    // Maps each tile's title to the text of its label. Tiles hold parts of several kinds, so the
    // cast picks out the labels; if a tile had more than one, the last would win.
    std::map<std::string, std::string> labels;
    for (auto& cell : c->library.videoGrid->cells())
        for (auto& v : cell->subviews())
            if (auto* l = dynamic_cast<platform::ui::Label*>(v.get()))
                labels[cell->title()] = l->text();
    EXPECT_EQ(labels["clip.mp4.mp4"], "clip");
    EXPECT_EQ(labels["show.avi"], "Show S2 E5");
}

// Two kinds of bad description are told apart. One that cannot be parsed, is nested too deeply or
// is not an object is renamed to ".bad", and the label falls back to the file name. One that is a
// proper object with values of the wrong type stays in place, and those values are not shown.
TEST_F(Grid, HostileSidecarsAreSetAsideAndTheirVideosStillShown) {
    start();
    // The brackets are balanced, so this is well-formed JSON whose only problem is a depth of
    // 100000. A parser that recurses once per level could exhaust the stack on it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string video, sidecar, label;
        bool setAside;
    } cases[] = {
        {"deep.mp4", deep, "deep", true},
        {"deeptitle.mp4", R"({"image":"/tmp/i.png","title":)" + deep + "}", "deeptitle", true},
        {"nestedtitle.mp4", R"({"image":"/tmp/i.png","title":{"a":[1,{"b":2}]}})", "", false},
        {"numbers.mp4", R"({"image":"/tmp/i.png","title":7,"season":[2],"episode":5})", "", false},
        {"notjson.mp4", "{\"title\":", "notjson", true},
        {"list.mp4", R"(["title","x"])", "list", true},
    };
    for (const auto& k : cases) {
        touch(run->docs() + "/" + k.video);
        std::ofstream(run->privateDocs() + "/" + k.video + ".json") << k.sidecar;
    }
    c->updateGrid();
    std::map<std::string, std::string> labels;
    for (auto& cell : c->library.videoGrid->cells())
        for (auto& v : cell->subviews())
            if (auto* l = dynamic_cast<platform::ui::Label*>(v.get()))
                labels[cell->title()] = l->text();
    for (const auto& k : cases) {
        // Must come before the lookup with [], which would insert an empty text for a missing
        // tile. Two cases expect an empty label, so they would pass even if their tile were not
        // there.
        ASSERT_TRUE(labels.contains(k.video)) << k.video;
        // Where text belongs only text is shown: a title that is no string is no title.
        EXPECT_EQ(labels[k.video], k.label) << k.video;
        const std::string sidecar = run->privateDocs() + "/" + k.video + ".json";
        // Setting aside is a move: exactly one of the two names exists afterwards, the original or
        // the one ending in ".bad".
        EXPECT_EQ(fs::exists(sidecar + ".bad"), k.setAside) << k.video;
        EXPECT_EQ(fs::exists(sidecar), !k.setAside) << k.video;
    }
}

// Each tile as the user sees it: its title, then every part's kind, content and visibility.
std::vector<std::string> tileFaces(platform::ui::GridView& grid) {
    std::vector<std::string> out;
    for (auto& cell : grid.cells()) {
        std::string face = cell->title();
        for (auto& part : cell->subviews())
            face +=
                " | " + part->kind() + " " + part->describe() + (part->hidden() ? " hidden" : "");
        out.push_back(face);
    }
    return out;
}

TEST_F(Grid, LargeFolderTilesMatchThoseBuiltByLookingEachEntryUp) {
    start();
    const std::string docs = run->docs();
    for (int i = 0; i < 40; ++i)
        touch(docs + "/filler " + std::to_string(i) + ".mkv");
    fs::create_directory(docs + "/Sub");
    // A link to a folder must look like a folder, while the dangling link made next must still get
    // a tile but not the folder image. Together they cover an entry whose link resolves and one
    // whose link does not.
    fs::create_directory_symlink(docs + "/Sub", docs + "/Linked");
    fs::create_symlink(docs + "/nowhere", docs + "/Broken");
    touch(docs + "/archive.rar");
    touch(docs + "/ftp_commands.plist"); // named like a file of the bundle
    touch(docs + "/clip.mp4", 50000);
    // A reported progress of 0 differs from no report at all: this file must show "progress 0%",
    // while the fillers keep their progress part hidden.
    c->setTransProgressForFile(0, docs + "/clip.mp4");
    touch(docs + "/show.avi");
    std::ofstream(run->privateDocs() + "/show.avi.json")
        << R"({"title":"Show","season":"2","episode":"5","image":"/tmp/show.png"})";

    c->library.curDir = docs;
    c->updateGrid();
    const auto refreshed = tileFaces(*c->library.videoGrid);
    // 40 fillers plus Sub, Linked, Broken, archive.rar, ftp_commands.plist, clip.mp4 and show.avi
    // make 47. There is no "Home" tile, since this is the top folder. The check also proves that
    // the dangling link was not dropped.
    ASSERT_EQ(refreshed.size(), 47u);
    std::map<std::string, std::string> face;
    // Keys each face by its title, the text before the first separator. This works because none of
    // the names created here contains " | ".
    for (const auto& f : refreshed)
        face[f.substr(0, f.find(" | "))] = f;
    struct Case {
        std::string tile, shows;
    };
    for (const Case& k :
         {Case{"Sub", "image \"folder@2x.png\""}, Case{"Linked", "image \"folder@2x.png\""},
          Case{"archive.rar", "image \"box_parcel@2x.png\""},
          Case{"ftp_commands.plist", "image \"ftp_commands.plist\""},
          Case{"show.avi", "label \"Show S2 E5\""}, Case{"clip.mp4", "image \"play@2x.png\""}})
        EXPECT_NE(face[k.tile].find(k.shows), std::string::npos) << face[k.tile];
    // Production progress is the tile's last part: shown for the file being written only.
    EXPECT_TRUE(face["clip.mp4"].ends_with("progress 0%")) << face["clip.mp4"];
    EXPECT_TRUE(face["filler 7.mkv"].ends_with("hidden")) << face["filler 7.mkv"];
    EXPECT_EQ(face["Broken"].find("folder@2x.png"), std::string::npos) << face["Broken"];

    // A reload outside a refresh looks every entry up; the tiles must not differ.
    c->library.videoGrid->reloadData();
    // Compares every part of every tile in order with the faces saved before the reload, so a
    // difference in image, label, progress or visibility fails.
    EXPECT_EQ(tileFaces(*c->library.videoGrid), refreshed);
    // One subview per cell means that the reload removed the old cells' views instead of stacking
    // new ones on top of them.
    EXPECT_EQ(c->library.videoGrid->subviews().size(), c->library.videoGrid->cells().size());
}

// The new name is given without an extension and the file's own is added, so "victim" clashes with
// "victim.mp4". An accepted name puts the file in the top documents folder, even when it came from
// a subfolder.
TEST_F(Grid, RenameMovesCompanionToTopLevelAndRefusesPaths) {
    start();
    std::string docs = run->docs();
    touch(docs + "/Sub/a.mp4");
    touch(docs + "/Sub/a.aud");
    touch(docs + "/victim.mp4");
    struct Case {
        std::string text;
        bool moved;
    };
    // The accepted name must stay last: it moves the file away, while each refused one leaves it
    // in place for the next case.
    for (const Case& k : {Case{"../evil", false}, Case{"..", false}, Case{"b/c", false},
                          Case{"victim", false}, Case{"b", true}}) {
        c->playback.vidUrl = docs + "/Sub/a.mp4";
        c->renameTo(k.text, 1);
        EXPECT_EQ(fs::exists(docs + "/Sub/a.mp4"), !k.moved) << k.text;
    }
    // "Sub/a.mp4" renamed to "b" becomes "b.mp4" at the top, and its sound "Sub/a.aud" follows as
    // "b.aud".
    EXPECT_TRUE(fs::exists(docs + "/b.mp4"));
    EXPECT_TRUE(fs::exists(docs + "/b.aud"));
    EXPECT_EQ(fs::file_size(docs + "/victim.mp4"), 200000u); // never overwritten
}

// Every name the library would hide or that would clash is refused with an alert, and the
// file stays where it was; an accepted name takes the sound, the subtitles and the
// description along.
TEST_F(Grid, RenameRefusesNamesThatWouldVanishOrClashAndMovesTheSidecars) {
    start();
    std::string docs = run->docs();
    const std::string privateDocs = platform::Application::shared().folders().privateDocuments();
    touch(docs + "/Show/ep.mp4");
    touch(docs + "/taken.mp4");
    touch(docs + "/lonely.srt");
    struct Case {
        std::string text, message;
    };
    // Messages quote the name with its extension, so ".." is reported as "...mp4", which begins
    // with a dot and would be hidden. "lonely" is refused although no "lonely.mp4" exists and "ep"
    // has no subtitles yet: a clash with a companion's future name is enough. The 300-character
    // name passes the name rules and fails only when the move itself is tried.
    const Case refused[] = {
        {"", "The name is empty."},
        {"   ", "The name is empty."},
        {".secret", "The library hides files named .secret.mp4."},
        {"blank page", "The library hides files named blank page.mp4."},
        {"tempFile1", "The library hides files named tempFile1.mp4."},
        {"a/b", "A name cannot hold \"/\"."},
        {"..", "The library hides files named ...mp4."},
        {"taken", "A file named taken.mp4 already exists."},
        {"lonely", "A file named lonely.srt already exists."},
        {std::string(300, 'n'), "The file could not be renamed."}, // longer than a name may be
    };
    for (const Case& k : refused) {
        SCOPED_TRACE("\"" + k.text + "\"");
        c->playback.vidUrl = docs + "/Show/ep.mp4";
        size_t before = platform::ui::Window::shared().alerts().size();
        c->renameTo(k.text, 1);
        auto& alerts = platform::ui::Window::shared().alerts();
        // Exactly one alert per refusal. It is an assertion because the lines below read the last
        // alert, which would otherwise belong to something else.
        ASSERT_EQ(alerts.size(), before + 1);
        EXPECT_EQ(alerts.back()->title(), "Cannot Rename");
        EXPECT_EQ(alerts.back()->message(), k.message);
        alerts.back()->dismissWithButtonIndex(0);
        EXPECT_TRUE(fs::exists(docs + "/Show/ep.mp4"));
    }
    EXPECT_EQ(fs::file_size(docs + "/taken.mp4"), 200000u);

    // Accepted: the sound, both subtitle files and the description go along.
    for (auto n : {"ep.aud", "ep.srt", "ep.vtt"})
        touch(docs + "/Show/" + n, 10);
    // The description is keyed by the file name alone, without the folder "Show", and so it has to
    // follow the rename to "Episode 1.mp4.json".
    std::ofstream(privateDocs + "/ep.mp4.json") << R"({"title":"Pilot"})";
    c->playback.vidUrl = docs + "/Show/ep.mp4";
    c->renameTo("Episode 1", 1);
    for (auto n : {"Episode 1.mp4", "Episode 1.aud", "Episode 1.srt", "Episode 1.vtt"})
        EXPECT_TRUE(fs::exists(docs + "/" + n)) << n;
    // An empty folder proves that everything was moved rather than copied. The folder itself stays
    // and is still listed below.
    EXPECT_TRUE(fs::is_empty(docs + "/Show"));
    EXPECT_TRUE(fs::exists(privateDocs + "/Episode 1.mp4.json"));
    EXPECT_FALSE(fs::exists(privateDocs + "/ep.mp4.json"));
    // The subtitle files travel with it unseen: the grid lists neither kind.
    c->library.curDir = docs;
    c->updateGrid();
    EXPECT_EQ(tiles(), (std::vector<std::string>{"Episode 1.mp4", "Show", "taken.mp4"}));
}

// Covers descriptions stored beside the video, "m.mp4.json" and "m.mp4.temp.json", as well as the
// sound. deleteFile() only opens the prompt; the files go once it is answered with button 1.
TEST_F(Grid, DeleteTakesCompanionAndOldSidecars) {
    start();
    std::string docs = run->docs();
    for (auto n : {"m.mp4", "m.aud", "m.mp4.json", "m.mp4.temp.json"})
        touch(docs + "/" + n);
    c->playback.vidUrl = docs + "/m.mp4";
    c->deleteFile();
    platform::ui::Window::shared().frontAlert()->dismissWithButtonIndex(1);
    EXPECT_TRUE(fs::is_empty(docs));
}

// Every regular file under the folder, by path relative to it, with its content.
std::map<std::string, std::string> filesUnder(const std::string& root) {
    // Folders are not recorded, so an emptied folder left behind makes no difference to a
    // comparison, while any extra or missing file does.
    std::map<std::string, std::string> out;
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            out[fs::relative(entry.path(), root).string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
    return out;
}

// Delete and rename act on the chosen file and on its own companions, found by the file's
// exact name: the sound beside an MP4 (its final ".mp4" made ".aud"), the subtitles (its
// extension made ".srt" or ".vtt"), each moved to the name of its own kind. A file that only
// looks alike (".mp4" elsewhere in the name or in a folder's name) is never touched.
TEST_F(Grid, DeleteAndRenameTouchOnlyTheChosenFileAndItsOwnCompanions) {
    start();
    const std::string docs = run->docs();
    struct Case {
        std::string what;
        std::vector<std::string> files;
        std::string chosen;
        std::string renameTo; // empty: delete
        // Afterwards: path → the file it was (each file holds its first name).
        std::map<std::string, std::string> after;
    };
    // The decoys are what a careless replacement of ".mp4" would hit. For "a.mp4.mp4" the sound is
    // "a.mp4.aud"; "a.aud.aud" comes from replacing both parts and must survive. For
    // "show.mp4.mkv" only ".mkv" is exchanged, giving "show.mp4.srt" and "show.mp4.vtt", whereas
    // "show.aud.mkv" is an unrelated video.
    const Case cases[] = {
        {"delete: .mp4 inside the name is no MP4",
         {"x.mp4.mkv", "x.aud.mkv"},
         "x.mp4.mkv",
         "",
         {{"x.aud.mkv", "x.aud.mkv"}}},
        {"delete: a folder named like an MP4 leads nowhere else",
         {"X.mp4/clip.mp4", "X.mp4/clip.aud", "X.aud/clip.aud", "X.aud/clip.mp4"},
         "X.mp4/clip.mp4",
         "",
         {{"X.aud/clip.aud", "X.aud/clip.aud"}, {"X.aud/clip.mp4", "X.aud/clip.mp4"}}},
        {"delete: only the final .mp4 becomes .aud",
         {"a.mp4.mp4", "a.mp4.aud", "a.aud.aud", "a.aud"},
         "a.mp4.mp4",
         "",
         {{"a.aud.aud", "a.aud.aud"}, {"a.aud", "a.aud"}}},
        {"rename: subtitles by kind, the look-alike stays",
         {"show.mp4.mkv", "show.aud.mkv", "show.mp4.srt", "show.mp4.vtt"},
         "show.mp4.mkv",
         "renamed",
         {{"renamed.mkv", "show.mp4.mkv"},
          {"renamed.srt", "show.mp4.srt"},
          {"renamed.vtt", "show.mp4.vtt"},
          {"show.aud.mkv", "show.aud.mkv"}}},
        {"rename: a lone WebVTT file stays WebVTT",
         {"clip.mp4", "clip.vtt"},
         "clip.mp4",
         "renamed",
         {{"renamed.mp4", "clip.mp4"}, {"renamed.vtt", "clip.vtt"}}},
        {"rename: out of a folder named like an MP4",
         {"S.mp4/ep.mp4", "S.mp4/ep.aud", "S.aud/ep.aud", "S.mp4/ep.srt"},
         "S.mp4/ep.mp4",
         "renamed",
         {{"renamed.mp4", "S.mp4/ep.mp4"},
          {"renamed.aud", "S.mp4/ep.aud"},
          {"renamed.srt", "S.mp4/ep.srt"},
          {"S.aud/ep.aud", "S.aud/ep.aud"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Empties the folder between cases, since the final comparison covers everything under it
        // and leftovers would count as unexpected files.
        for (auto& entry : fs::directory_iterator(docs))
            fs::remove_all(entry.path());
        for (const auto& f : k.files) {
            fs::create_directories(fs::path(docs + "/" + f).parent_path());
            // Each file contains its own original path, so after a rename the content tells which
            // file ended up under the new name, not merely that some file did.
            std::ofstream(docs + "/" + f) << f;
        }
        c->library.curDir = docs;
        c->playback.vidUrl = docs + "/" + k.chosen;
        if (k.renameTo.empty())
            c->deleteChosenFile(k.chosen, 1);
        else
            c->renameTo(k.renameTo, 1);
        // Compares the whole map, so a decoy that was moved, deleted or overwritten fails just as
        // a forgotten companion does.
        EXPECT_EQ(filesUnder(docs), k.after);
    }
}

// The listing asks for the description of every undescribed video, but a large folder does
// not open a connection per file at once: a few questions go out, the rest wait their turn,
// and a second listing meanwhile asks nothing twice.
TEST_F(Grid, ALargeFolderAsksForDescriptionsAFewAtATimeAndEachOnce) {
    start();
    const std::string docs = run->docs();
    for (int i = 0; i < 60; ++i)
        touch(docs + "/film " + std::to_string(i) + ".mkv", 10);
    c->library.curDir = docs;
    // The second listing finds the same 60 videos still undescribed. If it asked again, the sum of
    // running and waiting questions would grow beyond 60.
    for (int listing = 0; listing < 2; ++listing) {
        c->updateGrid();
        // The running questions must reach the limit exactly: fewer would mean that free places
        // are not used, more that the limit is not kept.
        EXPECT_EQ(c->downloads.metaRequests.size(), DownloadsState::kMetaLookupsAtOnce);
        EXPECT_EQ(c->downloads.metaRequests.size() + c->downloads.metaWaiting.size(), 60u);
    }
}

TEST_F(Grid, OptimizeEstimateAndDiskSpacePrompts) {
    // Needs no running application, as the function is static. 2,500,000,000 bytes give 150
    // seconds, which for this size is one minute per 1,000,000,000 bytes.
    EXPECT_EQ(BrowseriPadViewController::optimizeEstimate(2500000000ull), "00:02:30");
    start();
    std::string big = run->docs() + "/big.mkv";
    std::ofstream(big).close();
    fs::resize_file(big, 3ull << 30); // sparse: the size without the bytes
    // Replaces the disk query with fixed figures, so the outcome does not depend on the machine.
    // The file takes 3 << 30 bytes, or 3072 MB counted in units of 1024 * 1024, against 2048 MB
    // free, so the space is too small.
    c->playback.fileSystemSpace = [](const std::string&, std::uint64_t& total,
                                     std::uint64_t& free) {
        total = 8ull << 30;
        free = 2ull << 30;
        return true;
    };
    c->playback.vidUrl = big;
    c->optimizeChosen();
    auto& alerts = platform::ui::Window::shared().alerts();
    // One call opens two alerts: the notice about space first, then the optimise prompt on top of
    // it. They are therefore read from the end of the list.
    ASSERT_GE(alerts.size(), 2u);
    EXPECT_EQ(alerts[alerts.size() - 2]->message(),
              "You do not have enough disk space. This requires 3072 MB");
    EXPECT_EQ(alerts.back()->tag(), 8);
    EXPECT_EQ(alerts.back()->message(), "Optimizing this file  3072 MB free space");
}

// A run that fails leaves no unfinished tile behind: the file's own tile and an alert say
// why, and the info panel says it again when the file is chosen.
TEST_F(Grid, AFailedOptimiseSaysWhyOnTheTileAndInAnAlertAndMarksNothingComplete) {
    start();
    std::string docs = run->docs();
    touch(docs + "/broken.mkv"); // not media at all
    c->updateGrid();
    c->playback.vidUrl = docs + "/broken.mkv";
    // Counted before the run starts, so an alert that arrives quickly is not mistaken for an old
    // one.
    size_t before = platform::ui::Window::shared().alerts().size();
    c->transCode();
    auto& loop = platform::RunLoop::main();
    // transCode() returns before the outcome is known, and the failure alert appears while the
    // main loop runs, so the loop is turned until the count grows.
    ASSERT_TRUE(
        loop.runUntil([&] { return platform::ui::Window::shared().alerts().size() > before; }, 20));
    auto alert = platform::ui::Window::shared().alerts().back();
    EXPECT_EQ(alert->title(), "Optimizing Failed");
    EXPECT_EQ(alert->message(), "broken.mkv could not be optimized: The file cannot be opened.");
    alert->dismissWithButtonIndex(0);
    // Only the source is listed. An output tile would be called "broken.mkv.mp4", and the next
    // line checks that no such file was left on disk either.
    EXPECT_EQ(tiles(), std::vector<std::string>{"broken.mkv"});
    EXPECT_FALSE(fs::exists(docs + "/broken.mkv.mp4"));
    auto faces = tileFaces(*c->library.videoGrid);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NE(faces[0].find("broken - optimizing failed: The file cannot be opened."),
              std::string::npos)
        << faces[0];
    ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle("broken.mkv"));
    EXPECT_EQ(c->library.vidInfoFooter->text(), "Optimizing failed: The file cannot be opened.");
}

TEST_F(Grid, ResumePromptOnlyBetween11And59999Seconds) {
    start();
    // A real clip is needed because playVideo() opens it; the filler that touch() writes is not
    // media.
    fs::copy_file(fixture("clip.avi"), run->docs() + "/clip.avi");
    // 10 lies just below the lower bound and 11 on it, while 60000 lies just above the upper one.
    for (auto [stored, prompt] :
         std::vector<std::pair<int, bool>>{{10, false}, {11, true}, {60000, false}}) {
        c->playback.vidUrl = run->docs() + "/clip.avi";
        // The position is stored in the defaults under the video's own path, so vidUrl has to be
        // set before this line.
        run->defaults.setInteger(c->playback.vidUrl.get(), stored);
        size_t before = platform::ui::Window::shared().alerts().size();
        c->playVideo();
        auto front = platform::ui::Window::shared().frontAlert();
        // The tag tells the resume prompt from any other alert that playing may open. The count is
        // checked first, so front is not dereferenced when nothing new appeared.
        bool shown = platform::ui::Window::shared().alerts().size() > before && front->tag() == 10;
        EXPECT_EQ(shown, prompt) << stored;
        if (shown) {
            EXPECT_EQ(front->message(), "Resume playing from 00:00:11");
            front->dismissWithButtonIndex(0);
        }
        // Ends this round's players before the next position is stored and the same clip is opened
        // again.
        closePlayback();
    }
}

TEST_F(Grid, CodecGateByEdition) {
    struct Case {
        std::string edition, file;
        bool refused;
    };
    // "dts.mkv" appears under two editions to show that the refusal depends on the edition and not
    // on the clip.
    for (const Case& k : {Case{"marlin", "ac3.mkv", true}, Case{"marlin", "dts.mkv", true},
                          Case{"vexmoor", "dts.mkv", false}}) {
        start(k.edition);
        c->playback.vidUrl = fixture(k.file);
        size_t before = platform::ui::Window::shared().alerts().size();
        c->playVideo();
        auto& alerts = platform::ui::Window::shared().alerts();
        // The title is checked along with the count, so another alert opened by playing does not
        // pass for a codec refusal.
        bool refused =
            alerts.size() > before && alerts.back()->title() == "Audio Codec Unavailable";
        EXPECT_EQ(refused, k.refused) << k.edition << " " << k.file;
        closePlayback();
        // Destroys this edition's application before the next start() creates another on the same
        // home.
        run.reset();
    }
}

// Every prompt the controller opens carries the number its answer is dispatched on.
TEST_F(Grid, EachPromptCarriesItsTag) {
    // Each case names the edition it needs, the title and tag expected, and the action that opens
    // the prompt, so a new prompt is covered by adding one row.
    struct Case {
        std::string edition, title;
        int tag;
        std::function<void(BrowseriPadViewController&, const std::string& docs)> open;
    };
    const Case cases[] = {
        {"marlin", "Rename File", 2, [](auto& vc, auto&) { vc.renameFile(); }},
        {"marlin", "Delete File", 3, [](auto& vc, auto&) { vc.deleteFile(); }},
        {"marlin", "Optimize Video", 7, [](auto& vc, auto&) { vc.showOptimizePrompt(); }},
        {"marlin", "Resume", 10, [](auto& vc, auto&) { vc.showResumePrompt(11); }},
        // The browser editions list the files on the downloaded-videos page.
        {"kestrel", "clip.avi", 14,
         [](auto& vc, auto&) {
             vc.showVideoGrid();
             vc.library.videoGrid->selectItemWithTitle("clip.avi");
         }},
        {"marlin", "clip.avi", 20,
         [](auto& vc, auto&) { vc.library.videoGrid->selectItemWithTitle("zzz+"); }},
        {"marlin", "Settings", 22, [](auto& vc, auto&) { vc.showSettingsMenu(); }},
        {"marlin", "Custom Logo", 23,
         [](auto& vc, auto&) {
             // This prompt is reached through another: the settings menu opens first, and
             // answering it with button 1 brings up the logo prompt, which is then the last alert.
             vc.showSettingsMenu();
             platform::ui::Window::shared().frontAlert()->dismissWithButtonIndex(1);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.edition + " " + k.title);
        start(k.edition);
        std::string docs = run->docs();
        touch(docs + "/clip.avi");
        touch(docs + "/zzz+");
        // The grid has to be filled before the cases that choose a tile by its title, and vidUrl
        // set next for the prompts about the chosen file.
        c->updateGrid();
        c->playback.vidUrl = docs + "/clip.avi";
        size_t before = platform::ui::Window::shared().alerts().size();
        k.open(*c, docs);
        auto& alerts = platform::ui::Window::shared().alerts();
        ASSERT_GT(alerts.size(), before);
        EXPECT_EQ(alerts.back()->title(), k.title);
        EXPECT_EQ(alerts.back()->tag(), k.tag);
        run.reset();
    }
}

TEST_F(Grid, TheTransferPasswordIsChosenInTheSettingsAndKeptInTheKeychain) {
    start("marlin");
    platform::FileKeychain keychain(home + "/Library/keychain");
    // The shared keychain is set to the address of a local object, so it must be taken back before
    // the test ends. Keeping the file under home makes it vanish with the rest in TearDown().
    platform::Keychain::setShared(&keychain);
    // Starts capturing before any password is typed, so that the check at the end covers every
    // step.
    platform::LogCapture log;
    // Goes through the settings as a user would: open the menu, press the password entry, type the
    // text, press the given button. The entry is found by its title, so other entries may move. A
    // failed ASSERT leaves only this lambda, and the test goes on after the call.
    auto choose = [&](const std::string& text, int button) {
        c->showSettingsMenu();
        auto menu = platform::ui::Window::shared().frontAlert();
        const auto& buttons = menu->buttons();
        auto at = std::find(buttons.begin(), buttons.end(), "Wi-Fi Transfer Password");
        ASSERT_NE(at, buttons.end());
        menu->dismissWithButtonIndex(static_cast<int>(at - buttons.begin()));
        auto prompt = platform::ui::Window::shared().frontAlert();
        ASSERT_EQ(prompt->title(), "Wi-Fi Transfer Password");
        EXPECT_EQ(prompt->tag(), static_cast<int>(PromptTag::TransferPassword));
        EXPECT_EQ(prompt->style(), platform::ui::AlertView::Style::SecureTextInput);
        prompt->setText(text);
        prompt->dismissWithButtonIndex(button);
    };
    // A login password exists before anyone has chosen one. It is remembered to show that Cancel
    // changes nothing, even though text had been typed.
    const std::string madeUp = TransferServers::ftpLogin().password;
    choose("ignored", 0); // Cancel
    EXPECT_EQ(TransferServers::ftpLogin().password, madeUp);
    EXPECT_FALSE(TransferServers::passwordChosen());
    choose("open sesame", 1);
    EXPECT_EQ(TransferServers::ftpLogin().password, "open sesame");
    EXPECT_TRUE(TransferServers::passwordChosen());
    EXPECT_EQ(TransferServers::ftpLogin().password, "open sesame") << "kept from start to start";
    // Confirming an empty text withdraws the choice. The test asks only that the password is no
    // longer the chosen one, not that the earlier made-up one returns.
    choose("", 1);
    EXPECT_NE(TransferServers::ftpLogin().password, "open sesame");
    EXPECT_FALSE(TransferServers::passwordChosen());
    EXPECT_FALSE(log.contains("open sesame")) << "the password is never logged";
    platform::Keychain::setShared(nullptr);
}

TEST(Optimiser, CopiesEveryVideoStreamAndTheFirstAudioStream) {
    std::string docs = makeTempDir("opt");
    // Declared before the transcoder, whose callback refers to it, so it is destroyed after it.
    std::vector<float> reports;
    Transcode2 t(docs, {[&](float p, const std::string&) { reports.push_back(p); }, {}});
    ASSERT_TRUE(t.transcode(fixture("movie.mkv")));
    ASSERT_TRUE(t.transcode(fixture("twovideo.mkv")));
    ASSERT_TRUE(t.transcode(fixture("clip.MTS")));
    // Opens a finished file with libavformat and returns the codec names in stream order, so both
    // the kind and the number of streams can be compared. The container's name is copied out on
    // request, before the context is closed.
    auto streams = [](const std::string& path, std::string* format = nullptr) {
        AVFormatContext* ctx = nullptr;
        EXPECT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0) << path;
        // Reads some packets to fill in stream details that a container's header may not give.
        avformat_find_stream_info(ctx, nullptr);
        std::vector<std::string> out;
        for (unsigned i = 0; i < ctx->nb_streams; ++i)
            out.push_back(avcodec_get_name(ctx->streams[i]->codecpar->codec_id));
        if (format)
            *format = ctx->iformat->name;
        avformat_close_input(&ctx);
        return out;
    };
    // Picture and sound end up in separate files named after the source with its extension kept:
    // "movie.mkv" gives "movie.mkv.mp4" and "movie.mkv.aud".
    EXPECT_EQ(streams(docs + "/movie.mkv.mp4"), std::vector<std::string>{"h264"});
    EXPECT_EQ(streams(docs + "/movie.mkv.aud"), std::vector<std::string>{"aac"});
    EXPECT_EQ(streams(docs + "/twovideo.mkv.mp4"), (std::vector<std::string>{"h264", "h264"}));
    std::string format;
    // Only the container matters here, so the returned codecs are ignored. The sound file of this
    // clip is WAV although its name ends in ".aud" like the others.
    streams(docs + "/clip.MTS.aud", &format);
    EXPECT_EQ(format, "wav");
    // The list spans all three runs, so this checks the first report of the first run and the last
    // report of the last one.
    EXPECT_EQ(reports.front(), 0.0f);
    EXPECT_EQ(reports.back(), 100.0f);
    // A missing source makes transcode() return false, and it must do so even with no callbacks
    // given.
    EXPECT_FALSE(Transcode2(docs, {}).transcode(docs + "/missing.mkv"));
    // For a URL only the last path component counts, and it is percent-decoded: "my%20film.mkv"
    // becomes "my film.mkv", to which ".mp4" is added.
    EXPECT_EQ(Transcode2::videoOutputPath("http://host/dir/my%20film.mkv", docs),
              docs + "/my film.mkv.mp4");
    // This test does not use the Grid fixture, so it removes its temporary folder itself.
    fs::remove_all(docs);
}

} // namespace
} // namespace kestrel::test
