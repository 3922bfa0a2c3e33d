// The controller's Dropbox operations: the panel over the library, signing in, and what
// happens once a file came down.
#include "downloads/Dropbox.h"
#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Config.h"
#include "core/Editions.h"
#include "downloads/Desktop.h"
#include "downloads/ZNDropboxDownloader.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"

namespace kestrel {

namespace ui = platform::ui;
using platform::klog;

namespace {

// Passes the panel's events on to the controller. It holds a plain reference, so the controller
// has to outlive it.
class PanelReceiver : public ZNDropboxDownloaderDelegate {
public:
    explicit PanelReceiver(BrowseriPadViewController& c) : controller_(c) {}
    void fileDownloaded(const std::string& path) override { controller_.fileDownloaded(path); }
    void dbClosed() override { controller_.dbClosed(); }

private:
    BrowseriPadViewController& controller_;
};

// The key and secret come from the running app's services when there are any, else from the
// configuration's "default" entry. With neither, both strings are empty.
std::pair<std::string, std::string> editionAppKey() {
    if (auto* app = ControllerServices::shared())
        return app->cloudStorageAppKey();
    const auto& keys = Config::shared().cloudStorageKeys;
    auto it = keys.find("default");
    return it == keys.end() ? std::pair<std::string, std::string>()
                            : std::pair{it->second.key, it->second.secret};
}

} // namespace

DropboxAddresses dropboxAddresses() {
    const Config& c = Config::shared();
    return {c.dropboxApiAddress, c.dropboxContentAddress, c.dropboxAuthorizeAddress};
}

// The shared session gets the address first. If there is none, or it declines, a new one with the
// edition's key is installed as the shared session and asked in turn; it stays installed even when
// it declines too.
bool offerToDropbox(const std::string& url) {
    auto session = DropboxSession::sharedSession();
    bool handled = session && session->handleOpenURL(url);
    if (!handled) {
        auto [key, secret] = editionAppKey();
        session = std::make_shared<DropboxSession>(key, secret, "dropbox", dropboxAddresses());
        DropboxSession::setSharedSession(session);
        handled = session->handleOpenURL(url);
    }
    if (!handled)
        return false;
    klog("Dropbox handled the address");
    if (session->isLinked())
        klog("App linked successfully!");
    return true;
}

// Builds the panel on the first call and returns the same one afterwards. It joins the view
// hidden; showDropboxMenu is what brings it up.
ZNDropboxDownloader& BrowseriPadViewController::dropboxPanel() {
    if (!downloads.dbd) {
        auto [key, secret] = editionAppKey();
        downloads.dbd = std::make_shared<ZNDropboxDownloader>(
            key, secret, dropboxAddresses(),
            platform::Application::shared().documentDirectories().front());
        // Kept in the downloads state because the panel's delegate is set from a raw pointer.
        downloads.dbdReceiver = std::make_shared<PanelReceiver>(*this);
        downloads.dbd->delegate = downloads.dbdReceiver.get();
        // openInNewTab is looked up when sign-in starts, not here, so it may be set after the
        // panel is built.
        downloads.dbd->openSignIn = [this](const std::string& address) {
            // In a browser tab where the edition has one, else in the desktop's browser.
            if (downloads.openInNewTab)
                downloads.openInNewTab(address);
            else if (!openInDesktopBrowser(address))
                klog("open this address to sign in to Dropbox: %@", address);
        };
        auto& panel = *downloads.dbd->view;
        if (Edition::current().isMp3())
            panel.setFrame(view_->frame());
        panel.setHidden(true);
        view_->addSubview(downloads.dbd->view);
    }
    return *downloads.dbd;
}

// Without a linked account this only starts the sign-in and leaves the grid as it was. The panel
// is shown on a later call, once the session is linked.
void BrowseriPadViewController::showDropboxMenu() {
    ZNDropboxDownloader& panel = dropboxPanel();
    if (!panel.session->isLinked()) {
        panel.session->linkFromController(panel.openSignIn);
        return;
    }
    klog("DB already logged in");
    // The grid turns transparent here, and fileDownloaded and dbClosed make it opaque again. Any
    // new way out of the panel has to do the same, or the library stays invisible.
    library.videoGrid->setAlpha(0);
    panel.view->setHidden(false);
    const ui::Rect area = library.playerControls ? library.playerControls->frame() : view_->frame();
    if (platform::Device::current().kind() == platform::DeviceKind::Tablet)
        panel.view->setFrame(area);
    // On a tablet the panel takes the area's size; elsewhere it keeps its own and is only centred.
    // An area at x 100 and 600 wide puts the centre at x 400.
    panel.view->setCenter({area.x() + area.width() / 2, area.y() + area.height() / 2});
    view_->bringSubviewToFront(panel.view.get());
    panel.view->setAlpha(1);
    panel.login();
}

// The order matters: showDropboxMenu branches on isLinked, so the accounts are unlinked before it
// runs.
void BrowseriPadViewController::resetDropBox() {
    dropboxPanel().session->unlinkAll();
    showDropboxMenu();
}

void BrowseriPadViewController::fileDownloaded(const std::string& path) {
    klog("Dropbox file %@", path);
    updateGrid();
    if (downloads.dbd)
        downloads.dbd->view->setHidden(true);
    library.videoGrid->setHidden(false);
    library.videoGrid->setAlpha(1);
}

// Undoes what showDropboxMenu did to the grid. No file arrived by this route, so the library is
// not listed again, as it is in fileDownloaded.
void BrowseriPadViewController::dbClosed() {
    library.videoGrid->setHidden(false);
    library.videoGrid->setAlpha(1);
    if (downloads.dbd)
        downloads.dbd->view->setHidden(true);
}

} // namespace kestrel
