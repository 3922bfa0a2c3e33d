// The library grid: the current folder as tiles, the info panel, and the file actions the
// tiles lead to (rename, delete, open, Play All, optimise).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Editions.h"
#include "core/Utilities.h"
#include "library/Listing.h"
#include "library/Sidecar.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/net/ImageCache.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"
#include "player/CompanionFiles.h"
#include "player/FFLinkChecker.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

using platform::text::lower;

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

// The extended attribute that keeps an entry out of device backups.
constexpr const char* kBackupMark = "user.com.apple.MobileBackup";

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

// The metadata sidecar of an entry; null when there is none. One that cannot be read (not a
// JSON object, or nested deeper than any description) is set aside as "<name>.bad" and
// logged, so that the grid reads it once and still shows the video.
std::optional<SidecarText> readSidecar(const std::string& name) {
    const std::string file = Utilities::_sanitizeFileNameString(name) + ".json";
    if (refreshListing && refreshListing->sidecarsListed &&
        !refreshListing->sidecars.contains(file))
        return std::nullopt;
    std::string path = platform::Application::shared().folders().privateDocuments() + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto sidecar = sidecarFromText(text.str());
    if (!sidecar) {
        std::error_code ec;
        fs::rename(path, path + ".bad", ec);
        klog("unreadable sidecar %@ set aside as %@", path, path + ".bad");
    }
    return sidecar;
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
    auto* app = ControllerServices::shared();
    for (const auto& name : listing) {
        const std::string path = library.curDir + "/" + name;
        // Marking the entry as excluded from backup also shows that it still exists; only when
        // the mark fails is the entry looked up. An entry marked before is not written again
        // (writing an attribute costs a journal entry; reading it, a look-up).
        const char one = 1;
        char mark = 0;
        std::error_code e;
        if (::getxattr(path.c_str(), kBackupMark, &mark, 1) == 1 && mark == one) {
            // Marked, and there.
        } else if (::setxattr(path.c_str(), kBackupMark, &one, 1, 0) != 0 &&
                   !fs::exists(fs::symlink_status(path, e))) {
            continue;
        }
        if (lower(name).ends_with(".mp3") && app)
            app->database().updateMp3(path);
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

    if (working.size() >= kListAheadTiles) {
        auto& app = platform::Application::shared();
        listed.sidecarsListed = listNames(app.folders().privateDocuments(), listed.sidecars);
        listed.resourcesListed = listNames(app.resourcePath(), listed.resources);
    }
    library.videos.reserve(working.size());
    library.videosByTitle.clear();
    for (const auto& name : working) {
        Video video(name, name, 100);
        // Only a file the application is writing is unfinished; a small file is just small.
        if (auto producing = library.inProduction.find(library.curDir + "/" + name);
            producing != library.inProduction.end())
            video.progress = producing->second;
        // Descriptions: player editions, not for the tools tile or theme videos.
        else if (edition.isMarlin() && name != kToolsTile && name != kHomeTile &&
                 !name.ends_with("theme.mp4") && !listed.folders[name]) {
            if (listed.sidecarsListed)
                getMetaData(name, listed.sidecars);
            else
                getMetaData(name);
        }
        library.videosByTitle[name].push_back(library.videos.size());
        library.videos.push_back(std::move(video));
    }
    library.videosByTitleCount = library.videos.size();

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
        if (auto sidecar = readSidecar(name)) {
            const std::string& image = sidecar->image;
            if (!image.empty())
                showSidecarImage(tile->imageView, image);
            if (image.starts_with("/"))
                tile->textLabel->setText(sidecar->title);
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
        showPrompt(PromptTag::FileMenu, name, "", {"Cancel", "Delete", "Open"},
                   [this](ui::AlertView&, int index) {
                       if (index == 1)
                           deleteFile();
                       else if (index == 2)
                           openChosenFile();
                   });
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
                   {"Play All", "Make Folder", "Make Playlist", "Exit"},
                   [this](ui::AlertView&, int index) {
                       if (index == 0)
                           playFolder();
                   });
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
        if (std::string sound = companions::soundOf(url); !sound.empty() && fs::exists(sound, ec)) {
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
    auto sidecar = readSidecar(name);
    if (auto failed = library.optimizeFailures.find(playback.vidUrl.get());
        failed != library.optimizeFailures.end())
        library.vidInfoFooter->setText("Optimizing failed: " + failed->second);
    if (!sidecar)
        return;
    library.vidInfoHeader->setText(sidecar->title);
    library.vidInfoFooter->setText(sidecar->text);
    showSidecarImage(library.vidInfoImage, sidecar->image);
    library.uiInternetFile->setHidden(sidecar->link.empty());
    library.uiInfoFile->setHidden(sidecar->detail.empty());
    if (sidecar->image.starts_with("/"))
        library.vidInfoFooter->setText(sidecar->detail);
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
                                      std::vector<std::string> buttons, PromptAnswer answer) {
    std::string cancel = buttons.empty() ? std::string() : buttons.front();
    if (!buttons.empty())
        buttons.erase(buttons.begin());
    auto alert = ui::AlertView::create(std::move(title), std::move(message), cancel, buttons);
    alert->setTag(static_cast<int>(tag));
    if (answer)
        alert->setDismissal(std::move(answer));
    alert->show();
    return alert;
}

std::shared_ptr<ui::AlertView>
BrowseriPadViewController::showMenu(PromptTag tag, std::string title,
                                    std::vector<MenuChoice> choices) {
    std::vector<std::string> buttons;
    for (const auto& c : choices)
        buttons.push_back(c.title);
    // The buttons stacked, the cancel button last.
    auto alert = ui::AlertView::create(std::move(title), "", "", buttons);
    alert->setTag(static_cast<int>(tag));
    alert->setDismissal([choices = std::move(choices)](ui::AlertView&, int index) {
        if (index >= 0 && static_cast<size_t>(index) < choices.size() &&
            choices[static_cast<size_t>(index)].action)
            choices[static_cast<size_t>(index)].action();
    });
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
               {"Cancel", "Delete File", "Yes - Optimize"}, [this](ui::AlertView&, int index) {
                   if (index == 1)
                       deleteFile();
                   else if (index == 2)
                       optimizeChosen();
               });
}

void BrowseriPadViewController::renameFile() {
    std::string name = fs::path(playback.vidUrl.get()).filename().string();
    klog("renameFile %@", name);
    auto alert = showPrompt(PromptTag::RenameFile, "Rename File",
                            "Please enter new filename:", {"Cancel", "OK"},
                            [this](ui::AlertView& a, int index) {
                                if (index == 1)
                                    renameTo(a.text(), index);
                            });
    alert->setStyle(ui::AlertView::Style::PlainTextInput);
    alert->setText(withoutExtension(name));
}

void BrowseriPadViewController::deleteFile() {
    klog("deleteFile %@", playback.vidUrl.get());
    auto alert = showPrompt(PromptTag::DeleteFile, "Delete File", "Are you sure?",
                            {"Cancel", "OK"}, [this](ui::AlertView&, int index) {
                                if (index == 1)
                                    deleteChosenFile(
                                        fs::path(playback.vidUrl.get()).filename().string(),
                                        index);
                            });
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
    for (const auto& companion : companions::of(target))
        if (fs::exists(fs::symlink_status(companion.path, ec)))
            return "A file named " + fs::path(companion.path).filename().string() +
                   " already exists.";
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

// The sound, the subtitles and the description go where the video went, each to the name
// of its own kind; a sidecar that is not there is no failure, and one whose kind the new
// name cannot have stays where it is.
void BrowseriPadViewController::moveSidecars(const std::string& from, const std::string& to) {
    std::vector<companions::File> targets = companions::of(to);
    std::error_code ec;
    for (const auto& source : companions::of(from)) {
        auto target = std::find_if(targets.begin(), targets.end(), [&](const companions::File& t) {
            return t.kind == source.kind;
        });
        if (target != targets.end() && fs::exists(fs::symlink_status(source.path, ec)))
            moveItem(source.path, target->path);
    }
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
    if (std::string sound = companions::soundOf(playback.vidUrl.get()); !sound.empty())
        removeItem(sound);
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
    auto apply = [this, progress, file] {
        if (progress < 100)
            library.inProduction[file] = progress;
        else
            library.inProduction.erase(file);
        const std::string name = fs::path(file).filename().string();
        for (auto& video : library.videos)
            if (video.title == name)
                video.progress = progress;
        library.videoGrid->reloadData();
    };
    // From the main thread at once, so that a refresh queued next already knows the file.
    if (platform::RunLoop::isMainThread())
        apply();
    else
        postWhileAlive(apply);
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

// "Play All": the files of the folder, not the way back, the tools tile or a folder, which
// would leave the list waiting on something that never plays.
void BrowseriPadViewController::playFolder() {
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

} // namespace kestrel
