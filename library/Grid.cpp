// The library grid: the current folder as tiles, the info panel, and the file actions the
// tiles lead to (rename, delete, open, Play All, optimise).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "app/BrowseriPadViewController.h"
#include "app/Editions.h"
#include "app/KestrelAppDelegate.h"
#include "app/Utilities.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/net/ImageCache.h"
#include "platform/ui/Alert.h"
#include "player/FFLinkChecker.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

using platform::text::lower;
using platform::text::replaceAll;

constexpr double kTileWidth = 150, kTileHeight = 130;

std::string documentsFolder() {
    return platform::Application::shared().documentDirectories().front();
}

// The text after the last "." of the name's last component; empty when there is none.
std::string extensionOf(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The name with every occurrence of "." + its extension removed (clip.mp4.mp4 → clip).
std::string withoutExtension(const std::string& name) {
    std::string ext = extensionOf(name);
    if (ext.empty())
        return name;
    std::string needle = "." + ext, out = name;
    for (size_t at; (at = out.find(needle)) != std::string::npos;)
        out.erase(at, needle.size());
    return out;
}

// The companion audio file of a video: every ".mp4" of the path replaced by ".aud".
std::string companionAudio(const std::string& path) {
    return replaceAll(path, ".mp4", ".aud");
}

// Names the grid never shows: companion sound and subtitle files, hidden and working files.
bool listingHides(const std::string& name) {
    if (name.ends_with(".aud") || name.ends_with(".srt") || name.ends_with(".vtt") ||
        name.starts_with(".") || name.starts_with("blank") || name.starts_with("tempFile"))
        return true;
    // A database's working files (write-ahead log, its index, a journal) are no media.
    return name.ends_with(".db-wal") || name.ends_with(".db-shm") || name.ends_with(".db-journal");
}

// The files that travel with a video: its sound beside an MP4, its subtitles.
std::vector<std::string> sidecarsOf(const std::string& path) {
    std::vector<std::string> out;
    if (std::string audio = companionAudio(path); audio != path)
        out.push_back(audio);
    for (const char* ext : {".srt", ".vtt"})
        out.push_back(fs::path(path).replace_extension(ext).string());
    return out;
}

bool moveItem(const std::string& from, const std::string& to) {
    std::error_code ec;
    // Moving onto an existing file would lose it; the move fails instead.
    if (fs::exists(to, ec) || !fs::exists(from, ec)) {
        klog("Unable to move file:%@ to %@", from, to);
        return false;
    }
    fs::rename(from, to, ec);
    if (ec) {
        klog("Unable to move file:%@ to %@", from, to);
        return false;
    }
    return true;
}

void removeItem(const std::string& path) {
    std::error_code ec;
    if (!fs::remove(path, ec))
        klog("Unable to delete file: %@", path);
}

// What a refresh learnt by listing folders, so that the tiles it builds skip the look-ups a
// listing has already answered: which entries of the folder shown are folders, and which
// files the private documents folder (sidecars) and the bundle hold. A name a listing lacks
// has no file; a name it holds is looked up as always. Set only while updateGrid reloads the
// grid; any other reload looks everything up.
struct RefreshListing {
    std::unordered_map<std::string, bool> folders; // entry of curDir → is a folder
    std::unordered_set<std::string> sidecars, resources;
    bool sidecarsListed = false, resourcesListed = false;
};
const RefreshListing* refreshListing = nullptr;

// Listing a folder costs about as much as a few dozen look-ups: worth it for larger grids only.
constexpr size_t kListAheadTiles = 32;

// The names in a folder; false when it could not be listed completely.
bool listNames(const std::string& folder, std::unordered_set<std::string>& names) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return !ec;
}

bool isFolderEntry(const std::string& folder, const std::string& name) {
    if (refreshListing) {
        if (auto it = refreshListing->folders.find(name); it != refreshListing->folders.end())
            return it->second;
    }
    std::error_code ec;
    return fs::is_directory(folder + "/" + name, ec);
}

bool isBundleResource(const std::string& name) {
    if (refreshListing && refreshListing->resourcesListed &&
        !refreshListing->resources.contains(name))
        return false;
    return platform::Application::shared().pathForResource(name).has_value();
}

// The metadata sidecar of an entry, parsed; null when there is none or it is not JSON.
nlohmann::json readSidecar(const std::string& name) {
    const std::string file = Utilities::_sanitizeFileNameString(name) + ".json";
    if (refreshListing && refreshListing->sidecarsListed &&
        !refreshListing->sidecars.contains(file))
        return nullptr;
    std::string path = platform::Application::shared().folders().privateDocuments() + "/" + file;
    std::ifstream in(path);
    if (!in)
        return nullptr;
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        klog("unreadable sidecar %@", path);
        return nullptr;
    }
    return doc;
}

std::string textOf(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// A sidecar's picture: a local file as it is, an address through the image download cache.
void showSidecarImage(const std::shared_ptr<ui::ImageView>& view, const std::string& image) {
    if (image.empty() || image.starts_with("/")) {
        view->setImageName(image);
        return;
    }
    view->setImageName("");
    platform::net::ImageCache::shared().load(
        image, [weak = std::weak_ptr<ui::ImageView>(view)](const std::string& path) {
            if (auto v = weak.lock(); v && !path.empty())
                v->setImageName(path);
        });
}

// The sidecar's title, followed by " S<season> E<episode>" when it names a season.
std::string sidecarTitle(const nlohmann::json& doc) {
    std::string title = textOf(doc, "title");
    std::string season = textOf(doc, "season");
    if (!season.empty())
        title += platform::formatLog(" S%@ E%@", {season, textOf(doc, "episode")});
    return title;
}

// Calls `apply` with every record of `videos` titled `name`, in their order. The index that
// updateGrid builds beside the records finds them without comparing every title, which keeps
// building all tiles linear in the folder's size; records it does not describe are searched.
template <class Apply>
void forEachVideoTitled(const BrowseriPadViewController& c, const std::string& name, Apply apply) {
    if (c.library.videosByTitleCount == c.library.videos.size()) {
        auto it = c.library.videosByTitle.find(name);
        if (it == c.library.videosByTitle.end())
            return;
        for (size_t i : it->second)
            apply(c.library.videos[i]);
        return;
    }
    for (const auto& video : c.library.videos)
        if (video.title == name)
            apply(video);
}

bool isPhone() {
    return platform::Device::current().kind() != platform::DeviceKind::Tablet;
}

// One tile: image, label and production progress.
class LibraryTile : public ui::GridCell {
public:
    explicit LibraryTile(ui::Rect frame) : ui::GridCell(frame) {
        imageView =
            std::make_shared<ui::ImageView>(ui::Rect(0, 0, frame.width(), frame.height() - 30));
        textLabel =
            std::make_shared<ui::Label>(ui::Rect(0, frame.height() - 30, frame.width(), 30));
        progress = std::make_shared<ui::ProgressView>(
            ui::Rect(10, frame.height() - 40, frame.width() - 20, 6));
        bgView = std::make_shared<ui::View>(ui::Rect(0, 0, frame.width(), frame.height()));
        addSubview(bgView);
        addSubview(imageView);
        addSubview(textLabel);
        addSubview(progress);
        setCornerRadius(0);
        setBackgroundColor(ui::Color::clear());
    }
    std::shared_ptr<ui::ImageView> imageView;
    std::shared_ptr<ui::Label> textLabel;
    std::shared_ptr<ui::ProgressView> progress;
    std::shared_ptr<ui::View> bgView;
    std::string url;
};

} // namespace

// ---- Views ---------------------------------------------------------------------------

void BrowseriPadViewController::buildLibraryViews() {
    auto& panel = *library.playerControls;
    double w = panel.frame().width();
    auto add = [&panel](auto view) {
        panel.addSubview(view);
        return view;
    };
    library.vidInfoInnerView =
        add(std::make_shared<ui::View>(ui::Rect(0, 0, w, panel.frame().height())));
    library.vidInfoHeader = add(std::make_shared<ui::Label>(ui::Rect(10, 94, w - 20, 20)));
    library.vidInfoFooter = add(std::make_shared<ui::Label>(ui::Rect(10, 114, w - 20, 20)));
    library.vidInfoImage = add(std::make_shared<ui::ImageView>(ui::Rect(w - 110, 10, 100, 80)));
    library.intView = add(std::make_shared<ui::View>(ui::Rect(340, 10, 120, 44)));
    library.intSwitch = std::make_shared<ui::Switch>(ui::Rect(0, 0, 60, 30), "System player");
    library.intView->addSubview(
        std::make_shared<ui::Label>(ui::Rect(60, 0, 60, 30), "System player"));
    library.intView->addSubview(library.intSwitch);
    library.vidInfoSettingsView = add(std::make_shared<ui::View>(ui::Rect(340, 10, 120, 44)));
    library.hdView = add(std::make_shared<ui::View>(ui::Rect(340, 54, 120, 44)));
    library.hdSwitch = std::make_shared<ui::Switch>(ui::Rect(0, 0, 60, 30), "HD");
    library.hdSwitch->setOn(true);
    library.hdView->addSubview(std::make_shared<ui::Label>(ui::Rect(60, 0, 60, 30), "HD"));
    library.hdView->addSubview(library.hdSwitch);
    library.uiInternetFile =
        add(std::make_shared<ui::Button>(ui::Rect(10, 140, 80, 30), "Internet"));
    library.uiInfoFile = add(std::make_shared<ui::Button>(ui::Rect(100, 140, 80, 30), "Info"));
    library.optimizeVideo =
        add(std::make_shared<ui::Button>(ui::Rect(230, 10, 100, 44), "Optimize"));
    library.renameButton = add(std::make_shared<ui::Button>(ui::Rect(190, 140, 80, 30), "Rename"));
    library.deleteButton = add(std::make_shared<ui::Button>(ui::Rect(280, 140, 80, 30), "Delete"));
    library.closeInfoButton =
        add(std::make_shared<ui::Button>(ui::Rect(370, 140, 80, 30), "Close"));
    for (auto* v : std::initializer_list<ui::View*>{
             library.intView.get(), library.vidInfoSettingsView.get(), library.hdView.get(),
             library.uiInternetFile.get(), library.uiInfoFile.get(), library.optimizeVideo.get()})
        v->setHidden(true);
    library.uiPlayHD->setAction([this](ui::Button&) { playHD(); });
    library.uiPlaySD->setAction([this](ui::Button&) { playSD(); });
    library.optimizeVideo->setAction([this](ui::Button&) { transcodeAction(); });
    library.renameButton->setAction([this](ui::Button&) { renameFile(); });
    library.deleteButton->setAction([this](ui::Button&) { deleteFile(); });
    library.closeInfoButton->setAction([this](ui::Button&) { hideInfoView(); });
    library.videoGrid->setDataSource(this);
    library.videoGrid->setDelegate(this);
}

// ---- Refresh -------------------------------------------------------------------------

void BrowseriPadViewController::updateGrid() {
    const Edition edition = Edition::current();
    // The browser's start page: its tiles instead of the files.
    if (startPage.showSites) {
        library.videoGrid->setDataSource(this);
        library.videoGrid->setDelegate(this);
        library.videoGrid->reloadData();
        return;
    }
    if (edition.isUnblock() && !edition.isSocial())
        return;
    if (edition.isWavora()) {
        library.videoGrid->setDataSource(this);
        library.videoGrid->setDelegate(this);
        library.videoGrid->reloadData();
        return;
    }
    if (edition.isMp3()) {
        updateMusicList();
        return;
    }

    klog("UPDATE GRID!");
    const std::string docs = documentsFolder();
    // A large folder is refreshed with as few file-system calls per entry as the rules allow.
    std::vector<std::string> listing;
    RefreshListing listed;
    std::error_code ec;
    for (fs::directory_iterator it(library.curDir, ec), end; !ec && it != end; it.increment(ec)) {
        listing.push_back(it->path().filename().string());
        // The type comes with the listing; only a link or an unknown type is looked up.
        std::error_code e;
        listed.folders.emplace(listing.back(), it->is_directory(e));
    }
    if (ec)
        klog("cannot list %@: %@", library.curDir, ec.message());

    library.videos.clear();
    std::vector<std::string> working;
    if (fs::path(library.curDir).lexically_normal() != fs::path(docs).lexically_normal())
        working.emplace_back(kHomeTile);
    auto* app = KestrelAppDelegate::shared();
    for (const auto& name : listing) {
        const std::string path = library.curDir + "/" + name;
        // Marking the entry as excluded from backup also shows that it still exists; only when
        // the mark fails is the entry looked up.
        const char one = 1;
        std::error_code e;
        if (::setxattr(path.c_str(), "user.com.apple.MobileBackup", &one, 1, 0) != 0 &&
            !fs::exists(fs::symlink_status(path, e)))
            continue;
        if (lower(name).ends_with(".mp3") && app)
            app->updateMp3(path);
        if (!listingHides(name))
            working.push_back(name);
    }

    // Sorted as people read names: without regard to case and with numbers in their order
    // ("9.mkv" before "10.mkv", so Play All plays episodes in turn), keeping the listing's
    // order among equals.
    library.names = working;
    std::stable_sort(library.names.begin(), library.names.end(),
                     [](const std::string& a, const std::string& b) {
                         return platform::text::naturalLess(a, b);
                     });

    library.videos.reserve(working.size());
    library.videosByTitle.clear();
    for (const auto& name : working) {
        Video video(name, name, 100);
        // A small MP4 is one still being written.
        struct stat st {};
        if (lower(name).ends_with("mp4") &&
            ::stat((library.curDir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size < 102400)
            video.progress = 0;
        // Descriptions: player editions, not for the tools tile or theme videos.
        else if (edition.isMarlin() && name != kToolsTile && name != kHomeTile &&
                 !name.ends_with("theme.mp4") && !listed.folders[name])
            getMetaData(name);
        library.videosByTitle[name].push_back(library.videos.size());
        library.videos.push_back(std::move(video));
    }
    library.videosByTitleCount = library.videos.size();

    if (library.names.size() >= kListAheadTiles) {
        auto& app = platform::Application::shared();
        listed.sidecarsListed = listNames(app.folders().privateDocuments(), listed.sidecars);
        listed.resourcesListed = listNames(app.resourcePath(), listed.resources);
    }
    struct Listed {
        const RefreshListing* previous = refreshListing;
        explicit Listed(const RefreshListing& now) { refreshListing = &now; }
        ~Listed() { refreshListing = previous; }
    } whileReloading(listed);
    library.videoGrid->reloadData();
}

// ---- Data source and delegate --------------------------------------------------------

int BrowseriPadViewController::numberOfItems(ui::GridView&) {
    if (startPage.showSites)
        return startPageTileCount();
    if (Edition::current().isWavora())
        return static_cast<int>(music.stations.size());
    return static_cast<int>(library.names.size());
}

ui::Size BrowseriPadViewController::gridCellSize() const {
    return {kTileWidth, kTileHeight};
}

std::shared_ptr<ui::GridCell> BrowseriPadViewController::cellForItem(ui::GridView&, int index) {
    if (startPage.showSites)
        return startPageCell(index);
    const Edition edition = Edition::current();
    if (edition.isWavora())
        return stationTile(index);
    auto tile = std::make_shared<LibraryTile>(ui::Rect(0, 0, kTileWidth, kTileHeight));
    if (index < 0 || static_cast<size_t>(index) >= library.names.size())
        return tile;
    const std::string name = library.names[static_cast<size_t>(index)];
    const std::string lname = lower(name);
    tile->setTitle(name);
    tile->imageView->setAlpha(1);
    tile->imageView->setImageName(isBundleResource(name) ? name : "");
    tile->textLabel->setText(edition.isMarlin() ? withoutExtension(name) : name);
    tile->textLabel->setCornerRadius(8);
    if (library.vidInfoInnerView)
        library.vidInfoInnerView->setCornerRadius(15);

    bool done = false;
    if (name == kToolsTile) {
        tile->imageView->setImageName("morewhite.png");
        tile->imageView->setAlpha(0.6);
        tile->progress->setHidden(true);
        tile->setBackgroundColor(ui::Color::clear());
        tile->textLabel->setText("");
    }
    if (lname.ends_with(".avi") || lname.ends_with(".mp4") || lname.ends_with(".mkv") ||
        lname.ends_with(".flv")) {
        tile->imageView->setImageName("play@2x.png");
        tile->progress->setHidden(true);
    }
    if (isFolderEntry(library.curDir, name) || name == kHomeTile) {
        tile->imageView->setImageName("folder@2x.png");
        tile->progress->setHidden(true);
        done = true;
    } else if (lname.ends_with(".rar")) {
        tile->imageView->setImageName("box_parcel@2x.png");
        tile->progress->setHidden(true);
        done = true;
    }
    if (!done) {
        if (auto doc = readSidecar(name); !doc.is_null()) {
            std::string image = textOf(doc, "image");
            if (!image.empty())
                showSidecarImage(tile->imageView, image);
            if (image.starts_with("/"))
                tile->textLabel->setText(sidecarTitle(doc));
        }
        forEachVideoTitled(*this, name, [&tile](const Video& video) {
            tile->progress->setHidden(video.progress >= 100);
            if (video.progress < 100)
                tile->progress->setProgress(video.progress);
        });
        if (auto failed = library.optimizeFailures.find(library.curDir + "/" + name);
            failed != library.optimizeFailures.end())
            tile->textLabel->setText(tile->textLabel->text() +
                                     " - optimizing failed: " + failed->second);
    }
    if (!edition.isMarlin()) {
        tile->imageView->setBackgroundColor(edition.isSocial()
                                                ? ui::Color::white()
                                                : ui::Color::rgb(1, 1, 1, isPhone() ? 0.5f : 0.9f));
        tile->imageView->setBorderColor(ui::Color::white());
        tile->imageView->setBorderWidth(1);
        tile->textLabel->setBackgroundColor(ui::Color::rgb(1, 1, 1, 0.95f));
        tile->textLabel->setTextColor(ui::Color::black());
        tile->textLabel->setBorderColor(ui::Color::white());
        tile->textLabel->setBorderWidth(1);
    }
    return tile;
}

// Choosing a tile, in the steps below.
void BrowseriPadViewController::didSelectItem(ui::GridView&, int index) {
    if (startPage.showSites) {
        startPageChose(index);
        return;
    }
    if (Edition::current().isWavora()) {
        didSelectStation(index);
        return;
    }
    if (index < 0 || static_cast<size_t>(index) >= library.names.size())
        return;
    const Edition edition = Edition::current();
    const std::string name = library.names[static_cast<size_t>(index)];
    const std::string lname = lower(name);
    // 1. The tools tile, a folder and the way home are not files.
    if (openFolderTile(name))
        return;
    // 2. The file is the chosen one; the info panel starts over.
    playback.vidUrl = library.curDir + "/" + name;
    library.gridSelection = index;
    resetInfoPanel();
    // 3. Archives are extracted in place; Usenet files wait for their engine.
    if (lname.ends_with(".rar") || lname.ends_with(".part01")) {
        auto alert = ui::AlertView::create("Decompressing", ". . .", "");
        alert->show();
        Utilities::unrar(playback.vidUrl.get());
        ui::Window::shared().removeAlert(alert.get());
        updateGrid();
        return;
    }
    if (lname.ends_with(".nzb")) {
        if (edition.isNzb())
            acceptNzbFile(playback.vidUrl.get());
        return;
    }
    // 4. The editions without the info panel offer the file menu.
    if (!edition.isMarlin()) {
        showPrompt(PromptTag::FileMenu, name, "", {"Cancel", "Delete", "Open"});
        return;
    }
    // 5. The panel offers the players the file can have; an MKV the HD edition must
    //    optimise first asks for that instead.
    if (!offerPlayers(name))
        return;
    // 6. A file still being written is not opened.
    for (const auto& video : library.videos) {
        if (video.title == name && video.progress < 100) {
            showPrompt(PromptTag::None, "Please Wait", "Processing " + name, {"Close"});
            return;
        }
    }
    // 7. The panel shows what is known of the file.
    fillInfoPanel(name);
    showVidInfo();
}

// The tools menu, or the folder shown changes; false for a file.
bool BrowseriPadViewController::openFolderTile(const std::string& name) {
    if (name == kToolsTile) {
        showPrompt(PromptTag::ToolsMenu, fs::path(playback.vidUrl.get()).filename().string(), "",
                   {"Play All", "Make Folder", "Make Playlist", "Exit"});
        return true;
    }
    const std::string path = library.curDir + "/" + name;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        klog("is dir");
        library.curDir = path;
        updateGrid();
        return true;
    }
    if (name == kHomeTile) {
        library.curDir = documentsFolder();
        updateGrid();
        return true;
    }
    return false;
}

void BrowseriPadViewController::resetInfoPanel() {
    library.intView->setHidden(true);
    library.intSwitch->setOn(false);
    library.vidInfoSettingsView->setHidden(true);
    library.hdView->setHidden(true);
}

// The system-player row for an MP4 the movie player can show, the settings and HD rows for
// AVI and FLV, and the play buttons; false when the optimise prompt was opened instead.
bool BrowseriPadViewController::offerPlayers(const std::string& name) {
    const std::string lname = lower(name);
    const std::string& url = playback.vidUrl.get();
    std::error_code ec;
    if (lname.ends_with(".mp4") && FFLinkChecker::canIosPlay(url)) {
        klog("its an mp4");
        library.intView->setHidden(false);
        library.intSwitch->setOn(true);
        if (fs::exists(companionAudio(url), ec)) {
            library.intView->setHidden(true);
            library.intSwitch->setOn(false);
        }
    } else if (lname.ends_with(".avi") || lname.ends_with(".flv")) {
        library.vidInfoSettingsView->setHidden(false);
        library.hdView->setHidden(false);
    } else if (Utilities::countCores() < 2) {
        library.hdSwitch->setOn(false);
    }
    // Play HD keeps its place at the start of the panel's row on a phone too: moved to the
    // middle or the end it would lie under Subtitles or the System player switch.
    library.uiPlayHD->setHidden(false);
    library.uiPlaySD->setHidden(true);
    library.optimizeVideo->setHidden(true);
    if (lname.ends_with(".mkv") && FFLinkChecker::canIosPlay(url)) {
        if (Edition::current().isVexmoor()) {
            showOptimizePrompt();
            return false;
        }
        library.uiPlayHD->setHidden(true);
        library.uiPlaySD->setHidden(false);
        library.optimizeVideo->setHidden(false);
    }
    return true;
}

// Header, footer, name and image, from the metadata sidecar when there is one.
void BrowseriPadViewController::fillInfoPanel(const std::string& name) {
    library.vidInfoHeader->setText("");
    library.vidInfoFooter->setText("");
    library.vidInfoFilename->setText(withoutExtension(name));
    library.vidInfoImage->setImageName("");
    library.uiInternetFile->setHidden(true);
    library.uiInfoFile->setHidden(true);
    auto doc = readSidecar(name);
    if (auto failed = library.optimizeFailures.find(playback.vidUrl.get());
        failed != library.optimizeFailures.end())
        library.vidInfoFooter->setText("Optimizing failed: " + failed->second);
    if (doc.is_null())
        return;
    library.vidInfoHeader->setText(sidecarTitle(doc));
    library.vidInfoFooter->setText(textOf(doc, "text"));
    std::string image = textOf(doc, "image");
    showSidecarImage(library.vidInfoImage, image);
    library.uiInternetFile->setHidden(textOf(doc, "link").empty());
    library.uiInfoFile->setHidden(textOf(doc, "detail").empty());
    if (image.starts_with("/"))
        library.vidInfoFooter->setText(textOf(doc, "detail"));
}

// ---- Info panel ----------------------------------------------------------------------

namespace {
void fadeIn(ui::View& v) {
    v.setAlpha(0);
    v.setHidden(false);
    ui::View::animate(0.15, [&v] { v.setAlpha(1); });
}
void fadeOut(ui::View& v) {
    ui::View::animate(0.15, [&v] { v.setAlpha(0); });
}
} // namespace

void BrowseriPadViewController::showVidInfo() {
    klog("showVidInfo");
    fadeIn(*library.playerControls);
    fadeOut(*library.videoGrid);
    if (isPhone()) {
        for (auto* v : std::initializer_list<ui::View*>{
                 browser.browserButton.get(), browser.browserButton2.get(), shell.wifiButton.get(),
                 shell.wifiButton2.get(), downloads.dropboxButton.get(),
                 downloads.dropboxButton2.get(), playback.settingsButton.get()})
            if (v)
                fadeOut(*v);
    }
}

void BrowseriPadViewController::hideInfoView() {
    klog("hideInfoView");
    fadeOut(*library.playerControls);
    library.playerControls->setHidden(true);
    library.videoGrid->reloadData();
    fadeIn(*library.videoGrid);
    if (isPhone()) {
        const Edition e = Edition::current();
        for (auto* v :
             {shell.wifiButton.get(), shell.wifiButton2.get(), playback.settingsButton.get()})
            if (v)
                fadeIn(*v);
        if (browser.browserEnabled) {
            fadeIn(*browser.browserButton);
            fadeIn(*browser.browserButton2);
            if (e.isMarlin() && !e.isVexmoor() && !e.isZADezo()) {
                fadeIn(*downloads.dropboxButton);
                fadeIn(*downloads.dropboxButton2);
            }
        }
    }
}

void BrowseriPadViewController::playHD() {
    playback.frameSize = library.hdSwitch->isOn() ? 512 : 256;
    library.playerControls->setHidden(true);
    library.videoGrid->reloadData();
    playVideo();
}

void BrowseriPadViewController::playSD() {
    playback.frameSize = 256;
    library.playerControls->setHidden(true);
    library.videoGrid->reloadData();
    playVideo();
}

// ---- Prompts -------------------------------------------------------------------------

std::shared_ptr<ui::AlertView>
BrowseriPadViewController::showPrompt(PromptTag tag, std::string title, std::string message,
                                      std::vector<std::string> buttons) {
    std::string cancel = buttons.empty() ? std::string() : buttons.front();
    if (!buttons.empty())
        buttons.erase(buttons.begin());
    auto alert = ui::AlertView::create(std::move(title), std::move(message), cancel, buttons);
    alert->setTag(static_cast<int>(tag));
    alert->setDismissal([this](ui::AlertView& a, int i) { alertViewClickedButtonAtIndex(a, i); });
    alert->show();
    return alert;
}

std::string BrowseriPadViewController::optimizeEstimate(std::uint64_t bytes) {
    double seconds = static_cast<double>(bytes) / 1e9 * 60;
    return clockText(seconds);
}

void BrowseriPadViewController::showOptimizePrompt() {
    std::error_code ec;
    auto size = fs::file_size(playback.vidUrl.get(), ec);
    std::string estimate = optimizeEstimate(ec ? 0 : size);
    showPrompt(PromptTag::OptimizeVideo, "Optimize Video",
               "This video requires optimizing before playback. This takes aprox " + estimate +
                   " - would you like to continue?",
               {"Cancel", "Delete File", "Yes - Optimize"});
}

void BrowseriPadViewController::renameFile() {
    std::string name = fs::path(playback.vidUrl.get()).filename().string();
    klog("renameFile %@", name);
    auto alert = showPrompt(PromptTag::RenameFile, "Rename File",
                            "Please enter new filename:", {"Cancel", "OK"});
    alert->setStyle(ui::AlertView::Style::PlainTextInput);
    alert->setText(withoutExtension(name));
}

void BrowseriPadViewController::deleteFile() {
    klog("deleteFile %@", playback.vidUrl.get());
    auto alert =
        showPrompt(PromptTag::DeleteFile, "Delete File", "Are you sure?", {"Cancel", "OK"});
    // Its "OK" deletes: the return key must not.
    alert->setDestructiveButtonIndex(1);
}

namespace {
void afterFileChange(BrowseriPadViewController& c) {
    c.updateGrid();
    c.hideInfoView();
    c.library.videoGrid->setHidden(false);
    c.library.videoGrid->setAlpha(0);
    ui::View::animate(0.15, [&c] { c.library.videoGrid->setAlpha(1); });
}
} // namespace

// Why the name typed cannot be the file's new name; empty when it can.
std::string BrowseriPadViewController::renameRefusal(const std::string& text,
                                                     const std::string& target) const {
    if (platform::text::trim(text, " \t").empty())
        return "The name is empty.";
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos)
        return "A name cannot hold \"/\".";
    const std::string name = fs::path(target).filename().string();
    if (listingHides(name))
        return "The library hides files named " + name + ".";
    if (target == playback.vidUrl.get())
        return {};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        return "A file named " + name + " already exists.";
    for (const auto& sidecar : sidecarsOf(target))
        if (fs::exists(fs::symlink_status(sidecar, ec)))
            return "A file named " + fs::path(sidecar).filename().string() + " already exists.";
    return {};
}

void BrowseriPadViewController::renameTo(const std::string& text, int buttonIndex) {
    klog("RenameFile %@ %d", text, buttonIndex);
    const std::string from = playback.vidUrl.get();
    std::string ext = extensionOf(from);
    std::string target = documentsFolder() + "/" + text + (ext.empty() ? "" : "." + ext);
    if (std::string why = renameRefusal(text, target); !why.empty()) {
        klog("Refusing to rename %@ to %@: %@", from, text, why);
        showPrompt(PromptTag::None, "Cannot Rename", why, {"Close"});
        return;
    }
    if (target != from && !moveItem(from, target)) {
        // The file system said no (a name too long, a folder gone): the file stays as it was.
        showPrompt(PromptTag::None, "Cannot Rename", "The file could not be renamed.", {"Close"});
        afterFileChange(*this);
        return;
    }
    if (target != from)
        moveSidecars(from, target);
    removeItem(target + ".temp.json");
    removeItem(target + ".json");
    afterFileChange(*this);
}

// The sound, the subtitles and the description go where the video went; a sidecar that is
// not there is no failure.
void BrowseriPadViewController::moveSidecars(const std::string& from, const std::string& to) {
    std::vector<std::string> sources = sidecarsOf(from), targets = sidecarsOf(to);
    std::error_code ec;
    for (size_t i = 0; i < sources.size() && i < targets.size(); ++i)
        if (fs::exists(fs::symlink_status(sources[i], ec)))
            moveItem(sources[i], targets[i]);
    const std::string privateDocs = platform::Application::shared().folders().privateDocuments();
    auto described = [&](const std::string& path) {
        return privateDocs + "/" +
               Utilities::_sanitizeFileNameString(fs::path(path).filename().string()) + ".json";
    };
    if (fs::exists(described(from), ec))
        moveItem(described(from), described(to));
}

void BrowseriPadViewController::deleteChosenFile(const std::string& text, int buttonIndex) {
    klog("DeleteFile %@ %d", text, buttonIndex);
    removeItem(playback.vidUrl.get());
    removeItem(playback.vidUrl.get() + ".temp.json");
    removeItem(playback.vidUrl.get() + ".json");
    if (companionAudio(playback.vidUrl.get()) != playback.vidUrl.get())
        removeItem(companionAudio(playback.vidUrl.get()));
    afterFileChange(*this);
}

void BrowseriPadViewController::openChosenFile() {
    std::string lname = lower(fs::path(playback.vidUrl.get()).filename().string());
    if (FFLinkChecker::isFlv(playback.vidUrl.get()) || lname.ends_with(".mp4")) {
        if (playback.subSwitch)
            playback.subSwitch->setHidden(true);
        if (playback.subLabel)
            playback.subLabel->setHidden(true);
        if (lname.ends_with(".mp4"))
            playInt();
        else
            playVideo();
        return;
    }
    // Handing the file to another application: nothing here can take it.
    klog("open file://%@", playback.vidUrl.get());
    showPrompt(PromptTag::None, "Unable to open", "No installed application can open this file",
               {"Close"});
}

void BrowseriPadViewController::playVidPlaylist() {
    library.vidPlaylistPos = 0;
    playVidAtPos(0);
}

void BrowseriPadViewController::playVidAtPos(int position) {
    if (position < 0 || static_cast<size_t>(position) >= library.vidPlaylist.size())
        return;
    playback.vidUrl = library.curDir + "/" + library.vidPlaylist[static_cast<size_t>(position)];
    playVideo();
}

void BrowseriPadViewController::setTransProgressForFile(float progress, const std::string& file) {
    std::string name = fs::path(file).filename().string();
    platform::RunLoop::main().post([this, progress, name] {
        bool changed = false;
        for (auto& video : library.videos)
            if (video.title == name) {
                video.progress = progress;
                changed = true;
            }
        (void)changed;
        library.videoGrid->reloadData();
    });
}

void BrowseriPadViewController::playUrl() {
    auto& defaults = platform::UserDefaults::standard();
    if (auto url = defaults.stringForKey("url")) {
        std::string path = *url;
        klog("file path %@", path);
        defaults.removeObjectForKey("url");
        defaults.synchronize();
        if (Edition::current().isKindleBrowse()) {
            klog("send to kindle: %@", path);
            openAndSendKindle(path);
        } else {
            showPrompt(
                PromptTag::None, "Imported Video",
                platform::formatLog("Imported %@ to inbox!", {fs::path(path).filename().string()}),
                {"Close"});
            updateGrid();
        }
    }
    klog("3");
}

// ---- The dismissal handler -----------------------------------------------------------

void BrowseriPadViewController::alertViewClickedButtonAtIndex(ui::AlertView& alert, int index) {
    switch (static_cast<PromptTag>(alert.tag())) {
    case PromptTag::RenameFile:
        if (index == 1)
            renameTo(alert.text(), index);
        break;
    case PromptTag::DeleteFile:
        if (index == 1)
            deleteChosenFile(fs::path(playback.vidUrl.get()).filename().string(), index);
        break;
    case PromptTag::OptimizeVideo:
        if (index == 1)
            deleteFile();
        else if (index == 2)
            optimizeChosen();
        break;
    case PromptTag::DiskSpaceWarning:
        if (index == 1)
            transCode();
        break;
    case PromptTag::Resume:
        playback.resumeAsked = true;
        playback.resume = index == 1;
        playVideo();
        break;
    case PromptTag::FileMenu:
        if (index == 1)
            deleteFile();
        else if (index == 2)
            openChosenFile();
        break;
    case PromptTag::ToolsMenu:
        if (index == 0) {
            // The files of the folder: not the way back, the tools tile or a folder, which
            // would leave the list waiting on something that never plays.
            library.vidPlaylist.clear();
            for (const auto& name : library.names) {
                std::error_code ec;
                if (name != kHomeTile && name != kToolsTile &&
                    !fs::is_directory(library.curDir + "/" + name, ec))
                    library.vidPlaylist.push_back(name);
            }
            if (!library.vidPlaylist.empty())
                playVidPlaylist();
        }
        break;
    case PromptTag::SettingsMenu: {
        const std::string title = index >= 0 && static_cast<size_t>(index) < alert.buttons().size()
                                      ? alert.buttons()[static_cast<size_t>(index)]
                                      : std::string();
        if (title == "Change Logo Text") {
            auto logo = showPrompt(PromptTag::CustomLogo, "Custom Logo",
                                   "Please enter new logo text:", {"Cancel", "OK"});
            logo->setStyle(ui::AlertView::Style::PlainTextInput);
            logo->setText("marlin");
        } else if (title == "Reset DropBox Session") {
            resetDropBox();
        } else if (title == "Wi-Fi Transfer Password") {
            showTransferPassword();
        } else if (title == "Change Background Video") {
            hideInfoView();
            klog("backgrounds page: the browser is not available here");
        }
        break;
    }
    case PromptTag::NzbResume:
        if (index == 1) {
            startNzbs();
            showServerTest();
        }
        break;
    case PromptTag::NewVideoInfo:
        newVideoInfoAnswered(alert, index);
        break;
    case PromptTag::SelectLanguage:
        subtitleLanguageChosen(alert, index);
        break;
    case PromptTag::TransferPassword:
        transferPasswordAnswered(alert, index);
        break;
    case PromptTag::VideoFound:
    case PromptTag::HdVideoFound:
    case PromptTag::MediaFound:
        browserPromptAnswered(alert, index);
        break;
    case PromptTag::SettingsPassword:
    case PromptTag::IncorrectPassword:
    case PromptTag::ClearSettings:
        proxyPromptAnswered(alert, index);
        break;
    case PromptTag::Mp3Menu:
        if (index >= 0 && static_cast<size_t>(index) < alert.buttons().size())
            mp3MenuAnswered(alert.buttons()[static_cast<size_t>(index)]);
        break;
    case PromptTag::CustomLogo: {
        auto& defaults = platform::UserDefaults::standard();
        if (index == 1) {
            klog("set custom logo!!!!");
            defaults.setString("customLogo", alert.text());
            defaults.synchronize();
            redrawLogo();
        } else {
            klog("remove custom logo");
            defaults.setString("customLogo", "");
            defaults.synchronize();
            defaults.removeObjectForKey("customLogo");
            defaults.synchronize();
            platform::RunLoop::main().schedule(1.0, [this] { redrawLogo(); });
        }
        break;
    }
    default:
        break;
    }
}

} // namespace kestrel
