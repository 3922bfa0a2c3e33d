/*
 * Drives the Dropbox panel: requests go out through one REST client, and its answers come back as
 * the restClient callbacks, which change the views and the state. `cdMetadata` is the folder shown
 * and `ls` its entry names in row order; the two are replaced together when a folder's metadata
 * arrives, so taps and `back` build their paths from the last folder that loaded. Metadata of a
 * folder fills the table, while metadata of a file starts its download. `openSignIn` is passed to
 * the session when signing in starts, so it has to be set before `login`.
 */
#include "downloads/ZNDropboxDownloader.h"

#include <cstdio>
#include <filesystem>

#include "platform/Device.h"
#include "platform/Log.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

// "/Films/a.mp4" gives "a.mp4" and a name without a slash comes back whole. A path that ends in a
// slash gives an empty string, which callers that need a file name must check for.
std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void setIdleTimerDisabled(bool disabled) {
    platform::Device::current().setIdleTimerDisabled(disabled);
}

} // namespace

ZNDropboxDownloader::ZNDropboxDownloader(const std::string& key, const std::string& secret,
                                         DropboxAddresses addresses, std::string documents)
    : documents_(std::move(documents)) {
    // The rows add up to the height of 400: title and buttons to 40, the table from 40 to 360, the
    // indicator's text to 380 and its bar from 382 to 394.
    view = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 400));
    dbTitle = std::make_shared<ui::Label>(ui::Rect(50, 0, 220, 40), "/");
    backButton = std::make_shared<ui::Button>(ui::Rect(0, 0, 50, 40), "Back");
    closeButton = std::make_shared<ui::Button>(ui::Rect(270, 0, 50, 40), "Close Dropbox");
    dbTable = std::make_shared<ui::TableView>(ui::Rect(0, 40, 320, 320));
    busy = std::make_shared<ui::ActivityIndicator>(ui::Rect(140, 180, 40, 40));
    hudLabel = std::make_shared<ui::Label>(ui::Rect(10, 360, 300, 20));
    hudProgress = std::make_shared<ui::ProgressView>(ui::Rect(10, 382, 300, 12));
    for (auto v : std::initializer_list<std::shared_ptr<ui::View>>{
             dbTitle, backButton, closeButton, dbTable, busy, hudLabel, hudProgress})
        view->addSubview(v);
    busy->setHidden(true);
    hudLabel->setHidden(true);
    hudProgress->setHidden(true);
    backButton->setHidden(true);
    // The table and both buttons are given a bare `this`, so the views must not call back once the
    // panel is gone.
    dbTable->setDataSource(this);
    dbTable->setDelegate(this);
    backButton->setAction([this](ui::Button&) { back(); });
    closeButton->setAction([this](ui::Button&) { closeDb(); });

    session = std::make_shared<DropboxSession>(key, secret, "dropbox", std::move(addresses));
    DropboxSession::setSharedSession(session);
}

// The client has `this` as its delegate. Left to the implicit order it would go after the views,
// which are declared later, so it is ended here while the panel is still whole.
ZNDropboxDownloader::~ZNDropboxDownloader() {
    restClient.reset();
}

DropboxRestClient& ZNDropboxDownloader::client() {
    if (!restClient)
        restClient = std::make_unique<DropboxRestClient>(session, this);
    return *restClient;
}

// Both failure callbacks come back here too when the service wants a new sign-in.
void ZNDropboxDownloader::login() {
    if (session->isLinked()) {
        klog("Loading root dir");
        request("/");
        return;
    }
    klog("linking . . .");
    session->linkFromController(openSignIn);
}

// The spinner starts before the request, so that an answer of any speed finds it running and can
// stop it.
void ZNDropboxDownloader::request(const std::string& path) {
    showBusy();
    client().loadMetadata(path);
}

// "/Films/2010" leads to "/Films", and "/Films" to "/". The path is empty until a first folder has
// loaded. `cdMetadata` changes only with the answer, so a second tap before that asks for the same
// parent again.
void ZNDropboxDownloader::back() {
    if (cdMetadata.path.empty() || cdMetadata.path == "/")
        return;
    std::string parent = fs::path(cdMetadata.path).parent_path().string();
    request(parent.empty() ? "/" : parent);
}

// Taking the panel off the screen is left to the delegate. Nothing here stops a download that is
// under way.
void ZNDropboxDownloader::closeDb() {
    klog("close DB");
    dismissIndicator();
    if (delegate)
        delegate->dbClosed();
}

std::string ZNDropboxDownloader::progressTitle(const std::string& destPath, float progress) {
    // A fraction from 0 to 1 takes eight characters, such as "0.500000"; snprintf would cut a
    // longer text to 31.
    char value[32];
    std::snprintf(value, sizeof value, "%f", static_cast<double>(progress));
    return lastComponent(destPath) + " - " + value + " %";
}

// ---- Table -------------------------------------------------------------------------------

int ZNDropboxDownloader::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(ls.size());
}

std::shared_ptr<ui::TableCell> ZNDropboxDownloader::cellForRow(ui::TableView&, ui::IndexPath path) {
    auto cell = std::make_shared<ui::TableCell>();
    if (path.row >= 0 && static_cast<size_t>(path.row) < ls.size())
        cell->setText(ls[static_cast<size_t>(path.row)]);
    return cell;
}

// The row does not tell a file from a folder. Its metadata is asked for either way, and the answer
// decides between listing and downloading.
void ZNDropboxDownloader::didSelectRow(ui::TableView&, ui::IndexPath path) {
    if (path.row < 0 || static_cast<size_t>(path.row) >= ls.size())
        return;
    // At the root this is "//name", which the client takes as "/name".
    request(cdMetadata.path + "/" + ls[static_cast<size_t>(path.row)]);
}

// ---- Client answers ------------------------------------------------------------------------

void ZNDropboxDownloader::restClientLoadedMetadata(const DropboxMetadata& metadata) {
    dismissIndicator();
    backButton->setHidden(metadata.path == "/");
    if (metadata.isDirectory) {
        ls.clear();
        for (const auto& entry : metadata.contents)
            ls.push_back(entry.filename);
        // Reached for folders alone: a file's metadata leaves the current folder as it was, so
        // `back` and further taps still start from the list on screen.
        cdMetadata = metadata;
        dbTitle->setText(metadata.path);
        klog("Folder '%@' contains:", metadata.path);
        for (const auto& name : ls)
            klog("\t%@", name);
    } else {
        // Only the name's last part is a file name here, whatever the service wrote.
        std::string name = lastComponent(metadata.path);
        // A path of "/" has an empty last part, and "." or ".." would name a folder instead of a
        // file inside `documents_`.
        if (name.empty() || name == "." || name == "..") {
            klog("Dropbox: %@ is no file name", metadata.path);
        } else {
            std::string dest = documents_ + "/" + name;
            klog("Downloading %@ to %@", metadata.path, dest);
            showIndicator(name, 0, true);
            client().loadFile(metadata.path, dest);
            // Keeps the device awake during the download; the loaded and the failed callback both
            // undo it.
            setIdleTimerDisabled(true);
        }
    }
    dbTable->reloadData();
}

void ZNDropboxDownloader::restClientLoadMetadataFailedWithError(const DropboxError& error) {
    klog("Error loading metadata: %@", error.description);
    // Has to come before `login`, which may start the spinner again for the root folder.
    dismissIndicator();
    // A token the service no longer takes: the account signs in again.
    if (error.needsSignIn)
        login();
}

void ZNDropboxDownloader::restClientLoadProgress(float progress, const std::string& destPath) {
    klog("%@ - %.2f", destPath, static_cast<double>(progress));
    dbTitle->setText(progressTitle(destPath, progress));
    if (view->hidden() || view->alpha() < 0.2)
        return;
    // At 1 the success text is already shown, but the delegate hears of the file only from
    // restClientLoadedFile.
    if (progress < 1)
        showIndicator(lastComponent(destPath), progress, true);
    else
        showIndicator("Downloaded " + lastComponent(destPath), 1, false);
}

void ZNDropboxDownloader::restClientLoadedFile(const std::string& destPath) {
    showIndicator("Downloaded " + lastComponent(destPath), 1, false);
    if (delegate)
        delegate->fileDownloaded(destPath);
    setIdleTimerDisabled(false);
}

// If `login` asks for the root, the failure text stays beside the spinner, since showBusy leaves
// the label alone; the answer then clears it.
void ZNDropboxDownloader::restClientLoadFileFailedWithError(const DropboxError& error) {
    showIndicator("Failed: " + error.description, 0, false);
    setIdleTimerDisabled(false);
    if (error.needsSignIn)
        login();
}

// Adding 0.5 before the cut rounds to the nearest second: 1.6 shows as 2 and 1.4 as 1.
void ZNDropboxDownloader::restClientRetrying(double seconds) {
    // The spinner goes on: the answer is still to come.
    hudLabel->setText("Dropbox is busy, retrying in " +
                      std::to_string(static_cast<int>(seconds + 0.5)) + " s");
    hudLabel->setHidden(false);
    busy->setHidden(false);
    busy->startAnimating();
}

// ---- Indicator ------------------------------------------------------------------------------

void ZNDropboxDownloader::showBusy() {
    busy->setHidden(false);
    busy->startAnimating();
}

void ZNDropboxDownloader::dismissIndicator() {
    busy->stopAnimating();
    busy->setHidden(true);
    hudLabel->setHidden(true);
    hudProgress->setHidden(true);
}

// Text and spinner exclude each other here. `progress` is set even when `bar` is false and the bar
// stays hidden.
void ZNDropboxDownloader::showIndicator(const std::string& text, float progress, bool bar) {
    busy->stopAnimating();
    busy->setHidden(true);
    hudLabel->setText(text);
    hudLabel->setHidden(false);
    hudProgress->setHidden(!bar);
    hudProgress->setProgress(progress);
}

} // namespace kestrel
