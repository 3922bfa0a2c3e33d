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
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "player/FFLinkChecker.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

constexpr double kTileWidth = 150, kTileHeight = 130;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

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

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The companion audio file of a video: every ".mp4" of the path replaced by ".aud".
std::string companionAudio(const std::string& path) { return replaceAll(path, ".mp4", ".aud"); }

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
    if (c.videosByTitleCount == c.videos.size()) {
        auto it = c.videosByTitle.find(name);
        if (it == c.videosByTitle.end())
            return;
        for (size_t i : it->second)
            apply(c.videos[i]);
        return;
    }
    for (const auto& video : c.videos)
        if (video.title == name)
            apply(video);
}

bool isPhone() { return platform::Device::current().kind() != platform::DeviceKind::Tablet; }

// One tile: image, label and production progress.
class LibraryTile : public ui::GridCell {
public:
    explicit LibraryTile(ui::Rect frame) : ui::GridCell(frame) {
        imageView = std::make_shared<ui::ImageView>(ui::Rect(0, 0, frame.width(), frame.height() - 30));
        textLabel = std::make_shared<ui::Label>(ui::Rect(0, frame.height() - 30, frame.width(), 30));
        progress = std::make_shared<ui::ProgressView>(ui::Rect(10, frame.height() - 40, frame.width() - 20, 6));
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
    auto& panel = *playerControls;
    double w = panel.frame().width();
    auto add = [&panel](auto view) {
        panel.addSubview(view);
        return view;
    };
    vidInfoInnerView = add(std::make_shared<ui::View>(ui::Rect(0, 0, w, panel.frame().height())));
    vidInfoHeader = add(std::make_shared<ui::Label>(ui::Rect(10, 94, w - 20, 20)));
    vidInfoFooter = add(std::make_shared<ui::Label>(ui::Rect(10, 114, w - 20, 20)));
    vidInfoImage = add(std::make_shared<ui::ImageView>(ui::Rect(w - 110, 10, 100, 80)));
    intView = add(std::make_shared<ui::View>(ui::Rect(340, 10, 120, 44)));
    intSwitch = std::make_shared<ui::Switch>(ui::Rect(0, 0, 60, 30));
    intView->addSubview(std::make_shared<ui::Label>(ui::Rect(60, 0, 60, 30), "System player"));
    intView->addSubview(intSwitch);
    vidInfoSettingsView = add(std::make_shared<ui::View>(ui::Rect(340, 10, 120, 44)));
    hdView = add(std::make_shared<ui::View>(ui::Rect(340, 54, 120, 44)));
    hdSwitch = std::make_shared<ui::Switch>(ui::Rect(0, 0, 60, 30));
    hdSwitch->setOn(true);
    hdView->addSubview(std::make_shared<ui::Label>(ui::Rect(60, 0, 60, 30), "HD"));
    hdView->addSubview(hdSwitch);
    uiInternetFile = add(std::make_shared<ui::Button>(ui::Rect(10, 140, 80, 30), "Internet"));
    uiInfoFile = add(std::make_shared<ui::Button>(ui::Rect(100, 140, 80, 30), "Info"));
    optimizeVideo = add(std::make_shared<ui::Button>(ui::Rect(230, 10, 100, 44), "Optimize"));
    renameButton = add(std::make_shared<ui::Button>(ui::Rect(190, 140, 80, 30), "Rename"));
    deleteButton = add(std::make_shared<ui::Button>(ui::Rect(280, 140, 80, 30), "Delete"));
    closeInfoButton = add(std::make_shared<ui::Button>(ui::Rect(370, 140, 80, 30), "Close"));
    for (auto* v : std::initializer_list<ui::View*>{intView.get(), vidInfoSettingsView.get(), hdView.get(),
                                                     uiInternetFile.get(), uiInfoFile.get(),
                                                     optimizeVideo.get()})
        v->setHidden(true);
    uiPlayHD->setAction([this](ui::Button&) { playHD(); });
    uiPlaySD->setAction([this](ui::Button&) { playSD(); });
    optimizeVideo->setAction([this](ui::Button&) { transcodeAction(); });
    renameButton->setAction([this](ui::Button&) { renameFile(); });
    deleteButton->setAction([this](ui::Button&) { deleteFile(); });
    closeInfoButton->setAction([this](ui::Button&) { hideInfoView(); });
    videoGrid->setDataSource(this);
    videoGrid->setDelegate(this);
}

// ---- Refresh -------------------------------------------------------------------------

void BrowseriPadViewController::updateGrid() {
    const Edition edition = Edition::current();
    if (edition.isUnblock() && !edition.isSocial())
        return;
    if (edition.isWavora()) {
        videoGrid->setDataSource(this);
        videoGrid->setDelegate(this);
        videoGrid->reloadData();
        return;
    }
    if (edition.isMp3())
        return; // the music table is rebuilt by the music list

    klog("UPDATE GRID!");
    const std::string docs = documentsFolder();
    // A large folder is refreshed with as few file-system calls per entry as the rules allow.
    std::vector<std::string> listing;
    RefreshListing listed;
    std::error_code ec;
    for (fs::directory_iterator it(curDir, ec), end; !ec && it != end; it.increment(ec)) {
        listing.push_back(it->path().filename().string());
        // The type comes with the listing; only a link or an unknown type is looked up.
        std::error_code e;
        listed.folders.emplace(listing.back(), it->is_directory(e));
    }
    if (ec)
        klog("cannot list %@: %@", curDir, ec.message());

    videos.clear();
    std::vector<std::string> working;
    if (fs::path(curDir).lexically_normal() != fs::path(docs).lexically_normal())
        working.push_back("Home");
    auto* app = KestrelAppDelegate::shared();
    for (const auto& name : listing) {
        const std::string path = curDir + "/" + name;
        // Marking the entry as excluded from backup also shows that it still exists; only when
        // the mark fails is the entry looked up.
        const char one = 1;
        std::error_code e;
        if (::setxattr(path.c_str(), "user.com.apple.MobileBackup", &one, 1, 0) != 0 &&
            !fs::exists(fs::symlink_status(path, e)))
            continue;
        if (lower(name).ends_with(".mp3") && app)
            app->updateMp3(path);
        if (name.ends_with(".aud") || name.ends_with(".srt") || name.starts_with(".") ||
            name.starts_with("blank") || name.starts_with("tempFile"))
            continue;
        // A database's working files (write-ahead log, its index, a journal) are no media.
        if (name.ends_with(".db-wal") || name.ends_with(".db-shm") || name.ends_with(".db-journal"))
            continue;
        working.push_back(name);
    }

    // Sorted without regard to case, keeping the listing's order among equals; each name is
    // lowered once.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(working.size());
    for (const auto& name : working)
        keyed.emplace_back(lower(name), name);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    names.reserve(keyed.size());
    for (auto& [key, name] : keyed)
        names.push_back(std::move(name));

    videos.reserve(working.size());
    videosByTitle.clear();
    for (const auto& name : working) {
        Video video(name, name, 100);
        // A small MP4 is one still being written.
        struct stat st{};
        if (lower(name).ends_with("mp4") && ::stat((curDir + "/" + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size < 102400)
            video.progress = 0;
        // Descriptions are looked up once the metadata lookup exists (player editions, not
        // for the tools tile or theme videos).
        videosByTitle[name].push_back(videos.size());
        videos.push_back(std::move(video));
    }
    videosByTitleCount = videos.size();

    if (names.size() >= kListAheadTiles) {
        auto& app = platform::Application::shared();
        listed.sidecarsListed = listNames(app.folders().privateDocuments(), listed.sidecars);
        listed.resourcesListed = listNames(app.resourcePath(), listed.resources);
    }
    struct Listed {
        const RefreshListing* previous = refreshListing;
        explicit Listed(const RefreshListing& now) { refreshListing = &now; }
        ~Listed() { refreshListing = previous; }
    } whileReloading(listed);
    videoGrid->reloadData();
}

// ---- Data source and delegate --------------------------------------------------------

int BrowseriPadViewController::numberOfItems(ui::GridView&) {
    if (Edition::current().isWavora())
        return static_cast<int>(radioArray.size());
    return static_cast<int>(names.size());
}

ui::Size BrowseriPadViewController::gridCellSize() const { return {kTileWidth, kTileHeight}; }

std::shared_ptr<ui::GridCell> BrowseriPadViewController::cellForItem(ui::GridView&, int index) {
    const Edition edition = Edition::current();
    auto tile = std::make_shared<LibraryTile>(ui::Rect(0, 0, kTileWidth, kTileHeight));
    if (index < 0 || static_cast<size_t>(index) >= names.size())
        return tile;
    const std::string name = names[static_cast<size_t>(index)];
    const std::string lname = lower(name);
    tile->setTitle(name);
    tile->imageView->setAlpha(1);
    tile->imageView->setImageName(isBundleResource(name) ? name : "");
    tile->textLabel->setText(edition.isMarlin() ? withoutExtension(name) : name);
    tile->textLabel->setCornerRadius(8);
    if (vidInfoInnerView)
        vidInfoInnerView->setCornerRadius(15);

    bool done = false;
    if (name == "zzz+") {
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
    if (isFolderEntry(curDir, name) || name == "Home") {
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
                tile->imageView->setImageName(image);
            if (image.starts_with("/"))
                tile->textLabel->setText(sidecarTitle(doc));
        }
        forEachVideoTitled(*this, name, [&tile](const Video& video) {
            tile->progress->setHidden(video.progress >= 100);
            if (video.progress < 100)
                tile->progress->setProgress(video.progress);
        });
    }
    if (!edition.isMarlin()) {
        tile->imageView->setBackgroundColor(edition.isSocial() ? ui::Color::white()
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

void BrowseriPadViewController::didSelectItem(ui::GridView&, int index) {
    if (index < 0 || static_cast<size_t>(index) >= names.size())
        return;
    const Edition edition = Edition::current();
    const std::string name = names[static_cast<size_t>(index)];
    const std::string lname = lower(name);
    if (name == "zzz+") {
        showPrompt(20, fs::path(vidUrl).filename().string(), "",
                   {"Play All", "Make Folder", "Make Playlist", "Exit"});
        return;
    }
    const std::string path = curDir + "/" + name;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        klog("is dir");
        curDir = path;
        updateGrid();
        return;
    }
    if (name == "Home") {
        curDir = documentsFolder();
        updateGrid();
        return;
    }
    vidUrl = path;
    gridSelection = index;
    intView->setHidden(true);
    intSwitch->setOn(false);
    vidInfoSettingsView->setHidden(true);
    hdView->setHidden(true);

    if (lname.ends_with(".rar") || lname.ends_with(".part01")) {
        auto alert = ui::AlertView::create("Decompressing", ". . .", "");
        alert->show();
        Utilities::unrar(vidUrl);
        ui::Window::shared().removeAlert(alert.get());
        updateGrid();
        return;
    }
    if (lname.ends_with(".nzb"))
        return;
    if (!edition.isMarlin()) {
        showPrompt(14, name, "", {"Cancel", "Delete", "Open"});
        return;
    }

    if (lname.ends_with(".mp4") && FFLinkChecker::canIosPlay(vidUrl)) {
        klog("its an mp4");
        intView->setHidden(false);
        intSwitch->setOn(true);
        if (fs::exists(companionAudio(vidUrl), ec)) {
            intView->setHidden(true);
            intSwitch->setOn(false);
        }
    } else if (lname.ends_with(".avi") || lname.ends_with(".flv")) {
        vidInfoSettingsView->setHidden(false);
        hdView->setHidden(false);
    } else if (Utilities::countCores() < 2) {
        hdSwitch->setOn(false);
    }
    if (isPhone()) {
        auto f = uiPlayHD->frame();
        double panelW = vidInfoInnerView->frame().width();
        bool row = !intView->hidden() || !vidInfoSettingsView->hidden();
        f.origin.x = row ? panelW - 15 - f.width() : (panelW - f.width()) / 2;
        uiPlayHD->setFrame(f);
    }
    uiPlayHD->setHidden(false);
    uiPlaySD->setHidden(true);
    optimizeVideo->setHidden(true);
    if (lname.ends_with(".mkv") && FFLinkChecker::canIosPlay(vidUrl)) {
        if (edition.isVexmoor()) {
            showOptimizePrompt();
            return;
        }
        uiPlayHD->setHidden(true);
        uiPlaySD->setHidden(false);
        optimizeVideo->setHidden(false);
    }
    for (const auto& video : videos) {
        if (video.title == name && video.progress < 100) {
            showPrompt(0, "Please Wait", "Processing " + name, {"Close"});
            return;
        }
    }
    vidInfoHeader->setText("");
    vidInfoFooter->setText("");
    vidInfoFilename->setText(withoutExtension(name));
    vidInfoImage->setImageName("");
    uiInternetFile->setHidden(true);
    uiInfoFile->setHidden(true);
    if (auto doc = readSidecar(name); !doc.is_null()) {
        vidInfoHeader->setText(sidecarTitle(doc));
        vidInfoFooter->setText(textOf(doc, "text"));
        std::string image = textOf(doc, "image");
        vidInfoImage->setImageName(image);
        uiInternetFile->setHidden(textOf(doc, "link").empty());
        uiInfoFile->setHidden(textOf(doc, "detail").empty());
        if (image.starts_with("/"))
            vidInfoFooter->setText(textOf(doc, "detail"));
    }
    showVidInfo();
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
    fadeIn(*playerControls);
    fadeOut(*videoGrid);
    if (isPhone()) {
        for (auto* v : std::initializer_list<ui::View*>{browserButton.get(), browserButton2.get(),
                                                         wifiButton.get(), wifiButton2.get(),
                                                         dropboxButton.get(), dropboxButton2.get(),
                                                         settingsButton.get()})
            if (v)
                fadeOut(*v);
    }
}

void BrowseriPadViewController::hideInfoView() {
    klog("hideInfoView");
    fadeOut(*playerControls);
    playerControls->setHidden(true);
    videoGrid->reloadData();
    fadeIn(*videoGrid);
    if (isPhone()) {
        const Edition e = Edition::current();
        for (auto* v : {wifiButton.get(), wifiButton2.get(), settingsButton.get()})
            if (v)
                fadeIn(*v);
        if (browserEnabled) {
            fadeIn(*browserButton);
            fadeIn(*browserButton2);
            if (e.isMarlin() && !e.isVexmoor() && !e.isZADezo()) {
                fadeIn(*dropboxButton);
                fadeIn(*dropboxButton2);
            }
        }
    }
}

void BrowseriPadViewController::playHD() {
    frameSize = hdSwitch->isOn() ? 512 : 256;
    playerControls->setHidden(true);
    videoGrid->reloadData();
    playVideo();
}

void BrowseriPadViewController::playSD() {
    frameSize = 256;
    playerControls->setHidden(true);
    videoGrid->reloadData();
    playVideo();
}

// ---- Prompts -------------------------------------------------------------------------

std::shared_ptr<ui::AlertView> BrowseriPadViewController::showPrompt(int tag, std::string title,
                                                                     std::string message,
                                                                     std::vector<std::string> buttons) {
    std::string cancel = buttons.empty() ? std::string() : buttons.front();
    if (!buttons.empty())
        buttons.erase(buttons.begin());
    auto alert = ui::AlertView::create(std::move(title), std::move(message), cancel, buttons);
    alert->setTag(tag);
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
    auto size = fs::file_size(vidUrl, ec);
    std::string estimate = optimizeEstimate(ec ? 0 : size);
    showPrompt(7, "Optimize Video",
               "This video requires optimizing before playback. This takes aprox " + estimate +
                   " - would you like to continue?",
               {"Cancel", "Delete File", "Yes - Optimize"});
}

void BrowseriPadViewController::renameFile() {
    std::string name = fs::path(vidUrl).filename().string();
    klog("renameFile %@", name);
    auto alert = showPrompt(2, "Rename File", "Please enter new filename:", {"Cancel", "OK"});
    alert->setStyle(ui::AlertView::Style::PlainTextInput);
    alert->setText(withoutExtension(name));
}

void BrowseriPadViewController::deleteFile() {
    klog("deleteFile %@", vidUrl);
    showPrompt(3, "Delete File", "Are you sure?", {"Cancel", "OK"});
}

namespace {
void afterFileChange(BrowseriPadViewController& c) {
    c.updateGrid();
    c.hideInfoView();
    c.videoGrid->setHidden(false);
    c.videoGrid->setAlpha(0);
    ui::View::animate(0.15, [&c] { c.videoGrid->setAlpha(1); });
}
} // namespace

void BrowseriPadViewController::renameTo(const std::string& text, int buttonIndex) {
    klog("RenameFile %@ %d", text, buttonIndex);
    // The text becomes a file name in the documents folder: a path of its own is refused.
    if (text.find('/') != std::string::npos || text == "." || text == ".." || text.find('\0') != std::string::npos) {
        klog("Refusing to rename to %@: not a file name", text);
        afterFileChange(*this);
        return;
    }
    std::string ext = extensionOf(vidUrl);
    std::string target = documentsFolder() + "/" + text + (ext.empty() ? "" : "." + ext);
    bool moved = moveItem(vidUrl, target);
    std::string fromAudio = companionAudio(vidUrl), toAudio = companionAudio(target);
    // The sound stays with its video: when the video could not move, neither does it.
    if (moved && fromAudio != vidUrl) {
        std::error_code ec;
        if (fs::exists(fromAudio, ec))
            moveItem(fromAudio, toAudio);
        else
            klog("Unable to move file:%@ to %@", fromAudio, toAudio);
    }
    removeItem(target + ".temp.json");
    removeItem(target + ".json");
    afterFileChange(*this);
}

void BrowseriPadViewController::deleteChosenFile(const std::string& text, int buttonIndex) {
    klog("DeleteFile %@ %d", text, buttonIndex);
    removeItem(vidUrl);
    removeItem(vidUrl + ".temp.json");
    removeItem(vidUrl + ".json");
    if (companionAudio(vidUrl) != vidUrl)
        removeItem(companionAudio(vidUrl));
    afterFileChange(*this);
}

void BrowseriPadViewController::openChosenFile() {
    std::string lname = lower(fs::path(vidUrl).filename().string());
    if (FFLinkChecker::isFlv(vidUrl) || lname.ends_with(".mp4")) {
        if (subSwitch)
            subSwitch->setHidden(true);
        if (subLabel)
            subLabel->setHidden(true);
        if (lname.ends_with(".mp4"))
            playInt();
        else
            playVideo();
        return;
    }
    // Handing the file to another application: nothing here can take it.
    klog("open file://%@", vidUrl);
    showPrompt(0, "Unable to open", "No installed application can open this file", {"Close"});
}

void BrowseriPadViewController::playVidPlaylist() {
    vidPlaylistPos = 0;
    playVidAtPos(0);
}

void BrowseriPadViewController::playVidAtPos(int position) {
    if (position < 0 || static_cast<size_t>(position) >= vidPlaylist.size())
        return;
    vidUrl = curDir + "/" + vidPlaylist[static_cast<size_t>(position)];
    playVideo();
}

void BrowseriPadViewController::setTransProgressForFile(float progress, const std::string& file) {
    std::string name = fs::path(file).filename().string();
    platform::RunLoop::main().post([this, progress, name] {
        bool changed = false;
        for (auto& video : videos)
            if (video.title == name) {
                video.progress = progress;
                changed = true;
            }
        (void)changed;
        videoGrid->reloadData();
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
        } else {
            showPrompt(0, "Imported Video",
                       platform::formatLog("Imported %@ to inbox!", {fs::path(path).filename().string()}),
                       {"Close"});
            updateGrid();
        }
    }
    klog("3");
}

// ---- The dismissal handler -----------------------------------------------------------

void BrowseriPadViewController::alertViewClickedButtonAtIndex(ui::AlertView& alert, int index) {
    switch (alert.tag()) {
    case 2:
        if (index == 1)
            renameTo(alert.text(), index);
        break;
    case 3:
        if (index == 1)
            deleteChosenFile(fs::path(vidUrl).filename().string(), index);
        break;
    case 7:
        if (index == 1)
            deleteFile();
        else if (index == 2)
            optimizeChosen();
        break;
    case 8:
        if (index == 1)
            transCode();
        break;
    case 10:
        resumeAsked = true;
        resume = index == 1;
        playVideo();
        break;
    case 14:
        if (index == 1)
            deleteFile();
        else if (index == 2)
            openChosenFile();
        break;
    case 20:
        if (index == 0) {
            // The files of the folder: not the way back, the tools tile or a folder, which
            // would leave the list waiting on something that never plays.
            vidPlaylist.clear();
            for (const auto& name : names) {
                std::error_code ec;
                if (name != "Home" && name != "zzz+" && !fs::is_directory(curDir + "/" + name, ec))
                    vidPlaylist.push_back(name);
            }
            if (!vidPlaylist.empty())
                playVidPlaylist();
        }
        break;
    case 22: {
        const std::string title = index >= 0 && static_cast<size_t>(index) < alert.buttons().size()
                                      ? alert.buttons()[static_cast<size_t>(index)]
                                      : std::string();
        if (title == "Change Logo Text") {
            auto logo = showPrompt(23, "Custom Logo", "Please enter new logo text:", {"Cancel", "OK"});
            logo->setStyle(ui::AlertView::Style::PlainTextInput);
            logo->setText("marlin");
        } else if (title == "Change Background Video") {
            hideInfoView();
            klog("backgrounds page: the browser is not available here");
        }
        break;
    }
    case 23: {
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
