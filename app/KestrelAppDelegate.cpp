/*
 * Runs the application from launch to exit: it shapes the window, creates the main view
 * controller, prepares the private folder and the database, and routes addresses and files handed
 * over by other programs. Launch returns at once and leaves the rest to main-loop callbacks, first
 * startApp and then backgroundStartup. Interactive state lives in the controller, so later events
 * check that it exists and its view is loaded before touching it. Deferred work is either wrapped
 * in whileAlive or undone by the destructor, because it refers to this object.
 */
#include "app/KestrelAppDelegate.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <random>

#include "controller/BrowseriPadViewController.h"
#include "core/Config.h"
#include "core/Screenshot.h"
#include "core/WebRoot.h"
#include "downloads/Dropbox.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Png.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "player/APlayer.h"
#include "library/MusicTags.h"
#include "player/FFLinkChecker.h"
#include "player/Player.h"

namespace kestrel {

using platform::klog;
using platform::UserDefaults;
namespace fs = std::filesystem;
namespace ui = platform::ui;

namespace {

constexpr const char* kRunningKey = "RUNNING";
constexpr const char* kUrlKey = "url";

std::atomic<bool> exceptionHandlerInstalled{false};
std::terminate_handler previousTerminate = nullptr;

// Logs, then gives the handler that was in place before its turn. The abort covers the cases where
// there was none or it came back, since a terminate handler must not return.
void onUncaughtException() {
    klog("caught crash!");
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

// Each thread seeds and keeps its own engine, so concurrent draws need no lock.
unsigned randomDraw() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<unsigned>(engine());
}

// The screen of the device kind held in the orientation: its logical size, turned.
ui::Rect screenBoundsFor(platform::Orientation o) {
    const bool tablet = platform::Device::current().kind() == platform::DeviceKind::Tablet;
    const double shortSide = tablet ? 768 : 320, longSide = tablet ? 1024 : 480;
    if (platform::isLandscape(o))
        return ui::Rect(0, 0, longSide, shortSide);
    return ui::Rect(0, 0, shortSide, longSide);
}

// The part of an address before "://", when it has the form of a scheme.
std::string schemeOf(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0)
        return {};
    // The first character must be a letter; digits, '+', '-' and '.' are accepted only after it.
    // "rtmp" passes, while "/x?u=http" is refused at its slash, so a "://" deep inside a path or
    // query is not taken for the end of a scheme.
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                             c == '.'));
        if (!ok)
            return {};
    }
    return url.substr(0, colon);
}

} // namespace

void installUncaughtExceptionHandler() {
    // The exchange lets only the first caller through. A second installation would fetch
    // onUncaughtException itself as the previous handler, which would then call itself without
    // end.
    if (exceptionHandlerInstalled.exchange(true))
        return;
    previousTerminate = std::set_terminate(onUncaughtException);
}

namespace {

// The tags the music table takes: FFmpeg's reading of the header, with every artist of an
// ID3v2 frame where FFmpeg keeps only the first.
std::optional<FFLinkChecker::Tags> musicTagsOf(const std::string& path) {
    auto tags = FFLinkChecker::tagsOf(path);
    // The ID3v2 frame replaces FFmpeg's artist only when it holds more than one value; otherwise
    // the first reading stands. When FFmpeg finds no tags at all, the ID3v2 tag is not consulted.
    if (tags && platform::text::endsWithIgnoringCase(path, ".mp3"))
        if (auto artists = id3v2TextValues(readId3v2Tag(path), "TPE1");
            artists && artists->size() > 1)
            (*tags)["artist"] = joinTagValues(*artists);
    return tags;
}

} // namespace

KestrelAppDelegate::KestrelAppDelegate() {
    readTags = &musicTagsOf;
}

// The rotation observer and the busy timer both capture a bare `this`, so they have to be gone
// before the members are destroyed.
KestrelAppDelegate::~KestrelAppDelegate() {
    stopMp3Scan();
    stopBusyTimer();
    if (rotateObserver_)
        platform::NotificationCenter::shared().removeObserver(rotateObserver_);
}

// Null both before an application exists and when its delegate is of another type, so callers have
// to test the result.
KestrelAppDelegate* KestrelAppDelegate::shared() {
    if (!platform::Application::hasShared())
        return nullptr;
    return dynamic_cast<KestrelAppDelegate*>(platform::Application::shared().delegate());
}

// ---- Launch -------------------------------------------------------------------------

bool KestrelAppDelegate::didFinishLaunchingWithOptions(platform::Application&,
                                                       const platform::LaunchOptions& options) {
    klog("launched!");
    window = std::static_pointer_cast<ui::Window>(ui::Window::shared().shared_from_this());
    // The controller lays its views out for a phone held on its side: the window starts in
    // landscape when it may take it, else in the device's orientation when it may take that.
    auto& device = platform::Device::current();
    if (!platform::isLandscape(device.orientation()) &&
        windowSupportsOrientation(platform::Orientation::LandscapeLeft))
        device.setOrientation(platform::Orientation::LandscapeLeft);
    else if (!windowSupportsOrientation(device.orientation()))
        device.setOrientation(platform::Orientation::LandscapeLeft);
    // The window is shaped directly here because the rotation observer is added only afterwards,
    // so the orientation changes made above do not reach windowRotated.
    shapeWindowFor(device.orientation());
    rotateObserver_ = platform::NotificationCenter::shared().addObserver(
        platform::kOrientationDidChange, [this](const std::string&) { windowRotated(); });
    window->setHidden(false);
    auto& loop = platform::RunLoop::main();
    // Both callbacks run from the main loop after this method has returned, startApp first:
    // backgroundStartup and everything later can count on the controller having been created.
    loop.schedule(0, whileAlive([this, options] { startApp(options); }));
    loop.schedule(0, whileAlive([this] { backgroundStartup(); }));
    klog("started");
    return true;
}

void KestrelAppDelegate::startApp(const platform::LaunchOptions&) {
    auto& defaults = UserDefaults::standard();
    // willTerminate removes this key, so finding it here means the previous run ended some other
    // way, by a crash or by being killed.
    if (defaults.hasKey(kRunningKey))
        klog("app crashed!");
    defaults.setBool(kRunningKey, true);
    defaults.synchronize();

    bool tablet = platform::Device::current().kind() == platform::DeviceKind::Tablet;
    viewController =
        std::make_shared<BrowseriPadViewController>(tablet ? "BrowseriPad" : "BrowseriPhone");
    // The window takes a shape the controller turns to: a portrait-only edition (the music
    // edition) opens in portrait.
    if (window) {
        auto& device = platform::Device::current();
        const auto turns = viewController->supportedInterfaceOrientations();
        if (!turns.empty() &&
            std::find(turns.begin(), turns.end(), device.orientation()) == turns.end()) {
            device.setOrientation(turns.front());
            shapeWindowFor(turns.front());
        }
    }
    // The first view() call builds the views and, in Marlin editions, fills the grid. That happens
    // before applicationDidFinishLaunching copies the first-run files, which is why another
    // refresh is scheduled below.
    auto root = viewController->view();
    if (window) {
        root->setFrame(ui::Rect(0, 0, window->frame().width(), window->frame().height()));
        window->addSubview(root);
    }

    applicationDidFinishLaunching();
    // Files the transfer servers changed (and "Stop Server") refresh the library.
    transferFilesChanged = [this] {
        if (viewController && viewController->isViewLoaded())
            viewController->updateGrid();
    };

    // The grid fades in once its tiles are there.
    if (auto grid = viewController->library.videoGrid) {
        grid->setAlpha(0);
        // The timers hold weak references, so they neither keep the grid or the controller alive
        // nor touch one that has gone. The refresh at 0.2 s comes before the fade at 0.3 s, so the
        // tiles are listed while the grid is still transparent.
        std::weak_ptr<ui::GridView> weak = grid;
        auto& loop = platform::RunLoop::main();
        std::weak_ptr<BrowseriPadViewController> controller = viewController;
        loop.schedule(0.2, whileAlive([weak, controller] {
                          // The first-run files are in place by now: list them.
                          if (auto c = controller.lock(); c && Edition::current().isMarlin())
                              c->updateGrid();
                          else if (auto g = weak.lock())
                              g->reloadData();
                      }));
        loop.schedule(0.3, whileAlive([this, weak] {
                          if (auto g = weak.lock())
                              ui::View::animate(0.5, [&] { g->setAlpha(1); });
                          // The library shows its tiles from here on.
                          launchWorkDone();
                      }));
    } else {
        // After backgroundStartup, which is already scheduled.
        platform::RunLoop::main().schedule(0, whileAlive([this] { launchWorkDone(); }));
    }
}

void KestrelAppDelegate::launchWorkDone() {
    // The flag makes whenLaunched run once at most, however often this point is reached.
    if (launchDone_)
        return;
    launchDone_ = true;
    if (whenLaunched)
        whenLaunched();
}

bool KestrelAppDelegate::applicationDidFinishLaunching() {
    klog("launched2!");
    updating = false;
    // The remainder keeps the number between 0 and 9.
    proxyNo = static_cast<int>(randomDraw() % 10);
    installUncaughtExceptionHandler();

    configDatabaseName = "Kestrel.db";
    oldConfigDatabasePath =
        platform::Application::shared().documentDirectories().front() + "/" + configDatabaseName;
    StorageError error;
    auto hidden = applicationHiddenDocumentsDirectory(&error);
    // Without the private folder there is nowhere to keep the database, so neither the first-run
    // copies nor the database steps are attempted and the caller gets false.
    if (!hidden) {
        klog("start-up stopped: %@ (%@)", error.name, error.reason);
        return false;
    }
    configDatabasePath = *hidden + "/" + configDatabaseName;

    copyFirstRunFiles();

    checkAndCreateConfigDatabase();
    updateDb();
    if (isHideBrowse())
        clearHistory();
    seekTo = 0;
    return true;
}

// True only when this call made the copy. An existing target gives false and is left untouched, so
// a file the user has changed survives the next launch, while one that was deleted is copied
// again.
bool KestrelAppDelegate::copyResourceIfAbsent(const std::string& resource,
                                              const std::string& target) {
    std::error_code ec;
    if (fs::exists(target, ec))
        return false;
    auto source = platform::Application::shared().pathForResource(resource);
    if (!source) {
        klog("first-run resource %@ is missing", resource);
        return false;
    }
    // With copy_options::none an existing target is an error, so a file that appears between the
    // check above and this copy is not overwritten.
    fs::copy_file(*source, target, fs::copy_options::none, ec);
    if (ec) {
        klog("cannot copy %@: %@", resource, ec.message());
        return false;
    }
    return true;
}

// Picks the welcome video by edition and puts its .json companion into the private folder, away
// from the user's documents. An edition that passes none of the three tests gets no files.
void KestrelAppDelegate::copyFirstRunFiles() {
    const auto& app = platform::Application::shared();
    const std::string docs = app.documentDirectories().front();
    auto hidden = applicationHiddenDocumentsDirectory();
    if (!hidden)
        return;
    const Edition edition = Edition::current();

    if (edition.isMarlin() && !edition.isVexmoor() && !edition.isMp3() && !edition.isZADezo()) {
        const std::string welcome = docs + "/Welcome To Marlin";
        copyResourceIfAbsent("Welcome To Marlin", welcome);
        std::error_code ec;
        if (!fs::exists(welcome, ec)) {
            // The library simply starts without its welcome video.
            klog("Welcome To Marlin is missing after the first-run copy; carrying on without it");
        } else {
            // This branch marks the video on every launch, as long as it is there; the branches
            // below mark theirs only on the launch that copied it.
            bool result = addSkipBackupAttributeToItemAtURL(welcome);
            klog("result: %d", result ? 1 : 0);
            if (copyResourceIfAbsent("Welcome To Marlin.json",
                                     *hidden + "/Welcome To Marlin.json") &&
                viewController) {
                // If the browser feature is still off, this replaces the request viewDidLoad has
                // already sent.
                viewController->becameActive();
                // The library grid refreshes itself once it is built.
            }
        }
    }
    if (edition.isMarlin() && edition.isVexmoor()) {
        if (copyResourceIfAbsent("Welcome.m4v", docs + "/Welcome.m4v"))
            addSkipBackupAttributeToItemAtURL(docs + "/Welcome.m4v");
        copyResourceIfAbsent("Welcome.m4v.json", *hidden + "/Welcome.m4v.json");
    }
    if (edition.isZADezo()) {
        if (copyResourceIfAbsent("zadezo.mp4", docs + "/Welcome.mp4"))
            addSkipBackupAttributeToItemAtURL(docs + "/Welcome.mp4");
        copyResourceIfAbsent("Welcome.m4v.json", *hidden + "/Welcome.m4v.json");
    }
}

// An application package without the archive is no error: nothing is unpacked and the launch goes
// on.
void KestrelAppDelegate::backgroundStartup() {
    auto archive = platform::Application::shared().pathForResource("jqui.zip.html");
    if (!archive)
        return;
    extractWebRoot(*archive, webRootFolder());
}

void KestrelAppDelegate::didEnterBackground(platform::Application&) {
    if (viewController && viewController->isViewLoaded())
        viewController->pauseIntPlayer();
}

void KestrelAppDelegate::willEnterForeground(platform::Application&) {
    klog("app will enter foreground");
    if (!viewController || !viewController->isViewLoaded())
        return;
    if (!isMp3())
        viewController->playUrl();
    // Files may have arrived while in the background. The music edition's list is refreshed
    // by its own scan.
    if (isMp3())
        refreshMp3sInBackground();
    else
        viewController->updateGrid();
}

void KestrelAppDelegate::didBecomeActive(platform::Application&) {
    klog("app did become active");
    if (viewController && viewController->isViewLoaded())
        viewController->playUrl();
}

// The refresh is only posted, so callers on other threads may use this. The grid changes later, on
// the main loop, and the view is checked at that moment instead of now.
void KestrelAppDelegate::updateGrid() {
    platform::RunLoop::main().post(whileAlive([this] {
        if (viewController && viewController->isViewLoaded())
            viewController->updateGrid();
    }));
}

// The file name is captured by value because the caller's string may be gone by the time the loop
// runs the callback.
void KestrelAppDelegate::setTransProgressForFile(float progress, const std::string& file) {
    platform::RunLoop::main().post(whileAlive([this, progress, file] {
        if (viewController && viewController->isViewLoaded())
            viewController->setTransProgressForFile(progress, file);
    }));
}

// Removing the running key is what marks this exit as orderly for the next startApp. It comes
// after playback has been stopped, so a process that dies during that step still counts as
// crashed.
void KestrelAppDelegate::willTerminate(platform::Application&) {
    klog("app will terminate");
    stopMp3Scan();
    stopPlaybackForExit();
    auto& defaults = UserDefaults::standard();
    defaults.removeObjectForKey(kRunningKey);
    defaults.synchronize();
}

// The process ends after this: no player, and no thread of one, may outlive the main loop
// (a decode thread reports its end to the controller on the main thread, and an audio
// thread still running while the exit handlers free the heap corrupts it). The controller
// closes what plays as its Stop button does; the loop keeps turning until the players'
// threads have told it so and let go of themselves, and the last references are dropped
// here, on the main thread, which joins the threads.
void KestrelAppDelegate::stopPlaybackForExit() {
    auto controller = viewController;
    if (!controller || !controller->isViewLoaded())
        return;
    // These copies keep the players alive after toggleVideo has closed them, so that their threads
    // can be watched to the end from here.
    std::shared_ptr<Player> player = controller->playback.player;
    std::shared_ptr<APlayer> aplayer = controller->playback.aplayer;
    const bool moviePlaying = showsMovie(controller->playback.playerKind.load());
    if (player || aplayer || moviePlaying) {
        klog("stopping playback before exit");
        // Emptied first, so that closing the current title finds no next playlist entry to go on
        // with.
        controller->library.vidPlaylist.clear();
        controller->toggleVideo();
    }
    // The library's background video, which closing the player may just have started.
    controller->stopBackground();
    if (!player && !aplayer)
        return;
    auto& loop = platform::RunLoop::main();
    // The bound applies to each of the two waits. If the first times out, the second is skipped;
    // otherwise the two together can delay the exit by up to about 20 seconds.
    constexpr double kBound = 10;
    bool ended = loop.runUntil(
        [&] { return (!player || player->finished()) && (!aplayer || aplayer->finished()); },
        kBound);
    // A reference held by the parent view would keep the use count above one, and the second wait
    // would run to its bound.
    if (player)
        player->removeFromSuperview();
    if (aplayer)
        aplayer->removeFromSuperview();
    // A finished thread drops its own reference a moment later; ours must be the last.
    ended = ended && loop.runUntil(
                         [&] {
                             return (!player || player.use_count() == 1) &&
                                    (!aplayer || aplayer.use_count() == 1);
                         },
                         kBound);
    if (!ended)
        klog("a player did not stop within %d s; exiting without it", static_cast<int>(kBound));
    player.reset();
    aplayer.reset();
}

void KestrelAppDelegate::setSeekTo(const std::string& value) {
    // Like a string's float value: leading number, 0 when there is none.
    char* end = nullptr;
    // "12.5abc" gives 12.5. For "abc" strtof leaves `end` at the start of the text, which is how a
    // missing number is recognised.
    float v = std::strtof(value.c_str(), &end);
    seekTo = end == value.c_str() ? 0.0f : v;
    klog("SEEKTO %@", value);
}

// ---- Handed-over addresses -----------------------------------------------------------

std::string KestrelAppDelegate::rewriteHandedOverAddress(const std::string& url) {
    std::string text = url;
    std::string scheme = schemeOf(url);
    if (!scheme.empty())
        text = platform::text::replaceAll(text, scheme + "://", "");
    text = platform::text::replaceAll(text, "http//", "http://");
    text = platform::text::replaceAll(text, "https//", "https://");
    return text;
}

// Three editions can have an entry of their own; the others, and any of the three whose entry is
// absent, share "default". When that is absent too, both strings come back empty.
std::pair<std::string, std::string> KestrelAppDelegate::cloudStorageAppKey() const {
    const auto& keys = Config::shared().cloudStorageKeys;
    std::string key = Edition::current().key();
    auto it =
        (key == "mp3" || key == "mp3.free" || key == "marlin.pro") ? keys.find(key) : keys.end();
    if (it == keys.end())
        it = keys.find("default");
    if (it == keys.end())
        return {};
    return {it->second.key, it->second.secret};
}

// What a handed-over address becomes: a web or stream address as it is, a file copied into
// the documents folder (its path there), and nothing for anything else.
std::optional<std::string> KestrelAppDelegate::importHandedOverAddress(const std::string& url) {
    const std::string scheme = platform::text::lower(schemeOf(url));
    auto isWebAddress = [](const std::string& text) {
        for (const char* known :
             {"http://", "https://", "rtmp://", "rtmps://", "mms://", "rtsp://"})
            if (platform::text::lower(text.substr(0, std::string(known).size())) == known)
                return true;
        return false;
    };
    // A web address handed over as it is keeps its scheme (taking it off would leave a
    // host and path that nothing can open).
    if (isWebAddress(url))
        return url;
    std::string address = rewriteHandedOverAddress(url);
    // Unwrapping can bring a web address to light that was hidden behind another scheme, so the
    // test is repeated on the result.
    if (isWebAddress(address))
        return address;
    // From here on only file addresses and bare absolute paths count; any other scheme is turned
    // down even if what follows it looks like a path.
    if (scheme != "file" && !(scheme.empty() && url.starts_with("/")))
        return std::nullopt;
    // Only a file address is percent-decoded. A bare path is taken literally, so a "%20" that
    // really is part of a file name stays as it is.
    std::string path = scheme == "file" ? platform::text::percentDecode(address) : address;
    // Erasing nine of the ten characters keeps the slash: "localhost/a/b.mp4" becomes "/a/b.mp4",
    // which passes the absolute-path test below.
    if (path.starts_with("localhost/"))
        path.erase(0, 9);
    std::error_code ec;
    if (path.empty() || path.front() != '/' || !fs::is_regular_file(path, ec))
        return std::nullopt;
    const fs::path docs = platform::Application::shared().documentDirectories().front();
    // Resolved paths are compared, so a documents folder reached through a link is still
    // recognised. A file lying directly in it is used where it is; one in a subfolder is copied
    // like any other.
    fs::path source = fs::weakly_canonical(path, ec);
    if (!ec && source.parent_path() == fs::weakly_canonical(docs, ec))
        return source.string();
    fs::path target = docs / source.filename();
    // symlink_status does not follow links, so even a dangling link counts as a taken name. If
    // "a.mp4" exists the copy becomes "a-1.mp4", then "a-2.mp4", until a free name is found.
    for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
        target =
            docs / (source.stem().string() + "-" + std::to_string(n) + source.extension().string());
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) {
        klog("cannot import %@: %@", path, ec.message());
        return std::nullopt;
    }
    return target.string();
}

void KestrelAppDelegate::refuseHandedOverAddress(const std::string& url) {
    klog("refused handed-over address %@: neither a file nor a web address", url);
    auto alert = ui::AlertView::create(
        "Cannot Open", platform::formatLog("%@ is neither a file nor a web address.", {url}),
        "Close");
    alert->show();
}

// Offers the address to Dropbox, then to the .nzb hand-over, then to the import. Only the import
// stores anything here, under the url key; a refused address raises an alert and leaves the stored
// value as it was.
bool KestrelAppDelegate::handleOpenURL(platform::Application&, const std::string& url) {
    if (url.empty()) {
        klog("No url so continuing");
        return false;
    }
    klog("URL: %@", url);
    if (offerToDropbox(url))
        return true;
    klog("DB cant handle URL");
    klog("url parts %@ %@", schemeOf(url), url);
    if (handOverNzb(url))
        return true;
    auto imported = importHandedOverAddress(url);
    if (!imported) {
        refuseHandedOverAddress(url);
        return false;
    }
    auto& defaults = UserDefaults::standard();
    defaults.setString(kUrlKey, *imported);
    defaults.synchronize();
    klog("OPENED FROM URL A");
    return true;
}

// The address itself matters only to Dropbox. If that does not claim it, the call is taken as a
// sign that files were delivered, and everything lying in the Inbox folder is dealt with. The
// result is true even if a file could not be moved.
bool KestrelAppDelegate::openURL(platform::Application&, const std::string& url, const std::string&,
                                 const std::string&) {
    klog("OPENED FROM URL B");
    if (url.empty()) {
        klog("No url so continuing");
        return false;
    }
    klog("URL: %@", url);
    if (offerToDropbox(url))
        return true;
    klog("DB cant handle URL");

    const std::string docs = platform::Application::shared().documentDirectories().front();
    const fs::path inbox = fs::path(docs) / "Inbox";
    std::error_code ec;
    fs::create_directories(inbox, ec);
    // The entries are collected before any is moved, because it is unspecified whether an
    // iteration notices files added to or removed from the folder meanwhile.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) {
        const std::string name = entry.filename().string();
        klog("file: %@", name);
        // A .nzb is a download to make, not a file for the library.
        if (handOverNzb(entry.string())) {
            fs::remove(entry, ec);
            continue;
        }
        fs::path target = fs::path(docs) / name;
        // A name already taken in the documents folder is not overwritten. The new file stays in
        // Inbox, which is then not empty and so is not removed below.
        if (fs::exists(fs::symlink_status(target, ec)))
            continue;
        fs::rename(entry, target, ec);
        if (ec)
            klog("cannot move %@ out of Inbox: %@", name, ec.message());
    }
    if (fs::is_empty(inbox, ec) && !ec)
        fs::remove(inbox, ec);
    updateGrid();
    return true;
}

bool KestrelAppDelegate::handOverNzb(const std::string& url) {
    if (!isNzb() || !viewController)
        return false;
    std::string path = url;
    if (path.starts_with("file://")) {
        path = platform::text::percentDecode(path.substr(7));
        if (path.starts_with("localhost/"))
            path.erase(0, 9);
    }
    const std::string lowerPath = platform::text::lower(path);
    std::error_code ec;
    if (!path.starts_with("/") || !lowerPath.ends_with(".nzb") || !fs::is_regular_file(path, ec))
        return false;
    return viewController->acceptNzbFile(path);
}

bool KestrelAppDelegate::handleDocumentOpenURL(const std::string& url) {
    if (url.empty())
        return false;
    auto& defaults = UserDefaults::standard();
    defaults.setString(kUrlKey, rewriteHandedOverAddress(url));
    defaults.synchronize();
    klog("OPENED FROM URL");
    return true;
}

// ---- Storage -------------------------------------------------------------------------

std::optional<std::string>
KestrelAppDelegate::applicationHiddenDocumentsDirectory(StorageError* error) const {
    const auto libraries = platform::Application::shared().libraryDirectories();
    const std::string path = libraries.back() + "/Private Documents";
    std::error_code ec;
    // status() follows links, so a link that leads to a folder is accepted as the folder.
    auto status = fs::status(path, ec);
    if (fs::is_directory(status))
        return path;
    // Something other than a folder has this name, and it is reported instead of being replaced.
    // `error` may be null, as when copyFirstRunFiles asks.
    if (fs::exists(status)) {
        if (error)
            *error = {".data exists, and is a file", platform::formatLog("Path: %@", {path})};
        return std::nullopt;
    }
    fs::create_directories(path, ec);
    // The outcome is checked along with the error code, so a path is returned only if it is a
    // folder at that moment.
    if (ec || !fs::is_directory(path)) {
        if (error)
            *error = {"Failed creating directory",
                      platform::formatLog(
                          "[%@], %@", {path, ec ? ec.message() : std::string("not a directory")})};
        return std::nullopt;
    }
    return path;
}

bool KestrelAppDelegate::addSkipBackupAttributeToItemAtURL(const std::string& url) const {
    std::string path;
    if (url.starts_with("file://")) {
        path = platform::text::percentDecode(url.substr(7));
        // "file://localhost/…" names the same file as "file:///…".
        if (path.starts_with("localhost/"))
            path.erase(0, 9);
    } else {
        path = url;
    }
    if (path.empty() || path.front() != '/')
        return false;
    return platform::setExcludedFromBackup(path, true);
}

std::string KestrelAppDelegate::screenshot(const ui::View& view) const {
    ui::Image full = renderView(view);
    // Scale 1 on this platform: half the layer's size in pixels.
    ui::Image half =
        imageWithImageScaledToSize(full, {view.frame().width() / 2, view.frame().height() / 2});
    std::string name = screenshotName(randomDraw);
    klog("Rand: %@", name);
    std::string dir = applicationHiddenDocumentsDirectory().value_or(
        platform::Application::shared().libraryDirectories().back() + "/Private Documents");
    std::string path = dir + "/" + name + ".png";
    // When encoding yields nothing no file is written, but the path is still returned; it names
    // the place, not a finished file.
    if (auto png = platform::png::encode(half))
        platform::writeFileAtomically(path, *png);
    return path;
}

// Finds files at any depth whose extension equals `type`, given without its dot and in any case:
// "MP4" finds "a.mp4". Folders that deny access are skipped, and a start folder that cannot be
// opened gives an empty list.
std::vector<std::string> KestrelAppDelegate::recursivePathsForResourcesOfTypeInDirectory(
    const std::string& type, const std::string& directory) const {
    std::vector<std::string> paths;
    const std::string wanted = platform::text::lower(type);
    std::error_code ec;
    // Linked folders are walked too, each real folder once: a link back up the tree (or two
    // links to one folder) ends there instead of looping.
    std::set<fs::path> visited{fs::canonical(directory, ec)};
    // A failed canonical() must not end the walk before it begins, since the loop condition tests
    // the same variable.
    ec.clear();
    for (fs::recursive_directory_iterator
             it(directory,
                fs::directory_options::skip_permission_denied |
                    fs::directory_options::follow_directory_symlink,
                ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) {
            if (it->is_symlink(kind)) {
                fs::path real = fs::canonical(it->path(), kind);
                // A link whose target cannot be resolved is treated like one already visited,
                // because a loop could not be ruled out for it.
                if (kind || !visited.insert(real).second)
                    it.disable_recursion_pending();
            } else {
                // Real folders are recorded too, so a link met later that points to one of them is
                // not followed.
                visited.insert(fs::canonical(it->path(), kind));
            }
            continue;
        }
        if (!it->is_regular_file(ec))
            continue;
        std::string ext = platform::text::lower(it->path().extension().string());
        // extension() includes the dot, so ".mp4" is cut to "mp4" before the comparison.
        if (!ext.empty())
            ext.erase(0, 1);
        if (!ext.empty() && ext == wanted)
            paths.push_back(it->path().string());
    }
    return paths;
}

// ---- Busy overlay --------------------------------------------------------------------

void KestrelAppDelegate::showBusyView() {
    if (!window)
        return;
    // An overlay already showing is taken down together with its timer, so repeated calls never
    // stack two of them.
    hideBusyView();
    double width = viewController && viewController->isViewLoaded()
                       ? viewController->view()->frame().width()
                       : window->frame().width();
    busyView = std::make_shared<ui::View>(window->bounds());
    busyView->setBackgroundColor(ui::Color::black());
    busyView->setAlpha(isSocial() ? 0.8 : 0.5);
    auto spinner = std::make_shared<ui::ActivityIndicator>(ui::Rect(0, 0, 37, 37));
    spinner->setCenter({width / 2, 100});
    spinner->startAnimating();
    busyView->addSubview(spinner);
    busyProgress = std::make_shared<ui::ProgressView>(ui::Rect(0, 0, 200, 11));
    busyProgress->setCenter({width / 2, 200});
    busyProgress->setProgress(0);
    busyView->addSubview(busyProgress);
    window->addSubview(busyView);
    window->bringSubviewToFront(busyView.get());

    // Elsewhere the overlay stays until hideBusyView is called and its bar moves through
    // loadingProgress; the social edition goes on to add a label and a timer that moves the bar by
    // itself.
    if (!isSocial())
        return;
    busyLabel = std::make_shared<ui::Label>(ui::Rect(0, 0, 200, 100), "Connecting to Network");
    busyLabel->setTextColor(ui::Color::white());
    busyLabel->setAlignment(ui::TextAlignment::Center);
    busyLabel->setCenter({width / 2, 250});
    busyView->addSubview(busyLabel);
    auto& loop = platform::RunLoop::main();
    // After 0.1 s this one-shot timer hands over to a repeating one, and busyTimer_ takes the new
    // id so that stopBusyTimer cancels whichever is pending. The bar gains 0.01 every 0.05 s: the
    // label changes just past 0.4, after about 2 s, and near 0.6, after about 3 s, the overlay
    // takes itself down.
    busyTimer_ = loop.schedule(0.1, [this] {
        busyTimer_ = platform::RunLoop::main().schedule(
            0.05,
            [this] {
                if (!busyProgress)
                    return stopBusyTimer();
                busyProgress->setProgress(busyProgress->progress() + 0.01f);
                if (busyProgress->progress() > 0.4f && busyLabel)
                    busyLabel->setText("Authenticating . . .");
                // Sixty float additions of 0.01 need not land exactly on 0.6; the small tolerance
                // keeps rounding from costing one more tick.
                if (busyProgress->progress() >= 0.6f - 1e-4f)
                    hideBusyView();
            },
            true);
    });
}

void KestrelAppDelegate::stopBusyTimer() {
    if (busyTimer_) {
        platform::RunLoop::main().cancel(busyTimer_);
        busyTimer_ = 0;
    }
}

void KestrelAppDelegate::hideBusyView() {
    // The timer goes first because its callback works on the views released below. With no overlay
    // showing, all of these steps do nothing.
    stopBusyTimer();
    if (busyView)
        busyView->removeFromSuperview();
    busyView.reset();
    busyProgress.reset();
    busyLabel.reset();
}

void KestrelAppDelegate::loadingProgress(double progress) {
    // A report that arrives after the overlay has gone is dropped.
    if (busyProgress)
        busyProgress->setProgress(static_cast<float>(progress));
}

// ---- Rotation ------------------------------------------------------------------------

void KestrelAppDelegate::shapeWindowFor(platform::Orientation o) {
    // `window` is used below without a test, so callers must have set or checked it.
    const ui::Rect bounds = screenBoundsFor(o);
    window->setFrame(bounds);
    window->setBounds(bounds);
    if (viewController && viewController->isViewLoaded())
        viewController->view()->setFrame(bounds);
}

// Two rules are asked in turn: the edition's own, then the controller's, which can also refuse
// because a video is showing. If either says no, the window keeps its shape although the device
// has turned.
void KestrelAppDelegate::windowRotated() {
    const platform::Orientation o = platform::Device::current().orientation();
    if (!window || !windowSupportsOrientation(o))
        return;
    if (viewController && viewController->isViewLoaded() &&
        !viewController->shouldAutorotateToInterfaceOrientation(o))
        return;
    shapeWindowFor(o);
}

// The mp3 edition is allowed both ways here; its portrait-only rule comes from the controller,
// which startApp and windowRotated consult once it exists. Marlin editions that are neither mp3
// nor unblocking ones take landscape only.
bool KestrelAppDelegate::windowSupportsOrientation(platform::Orientation o) const {
    const Edition e = Edition::current();
    if (e.isMp3() || e.isUnblock() || !e.isMarlin())
        return platform::isPortrait(o) || platform::isLandscape(o);
    klog("Wont rotate - isMarlin!");
    return platform::isLandscape(o);
}

} // namespace kestrel
