// The controller's Wi-Fi transfer action: start both servers and keep the prompt up until
// the user stops them.
#include "app/BrowseriPadViewController.h"
#include "app/KestrelAppDelegate.h"
#include "platform/Application.h"
#include "platform/ui/Alert.h"
#include "transfer/NetworkAddress.h"

namespace kestrel {

void KestrelAppDelegate::startWebServer() {
    TransferSettings settings;
    settings.documents = platform::Application::shared().folders().documents();
    settings.webRoot = platform::Application::shared().resourcePath();
    settings.httpPort = TransferServers::requestedHttpPort;
    settings.ftpPort = TransferServers::requestedFtpPort;
    transferServers.startWebServer(settings, [this] {
        if (transferFilesChanged)
            transferFilesChanged();
    });
}

void KestrelAppDelegate::stopWebServer() {
    transferServers.stopWebServer();
}

std::string KestrelAppDelegate::getIPAddress() const {
    return kestrel::getIPAddress();
}

void BrowseriPadViewController::startWebServer() {
    auto* delegate = KestrelAppDelegate::shared();
    if (!delegate)
        return;
    delegate->startWebServer();
    auto alert = platform::ui::AlertView::create(
        "Wifi Transfer Enabled",
        delegate->transferServers.promptMessage(delegate->getIPAddress()), "Stop Server");
    alert->setTag(static_cast<int>(PromptTag::WifiTransfer));
    alert->setDismissal([](platform::ui::AlertView&, int) {
        if (auto* d = KestrelAppDelegate::shared()) {
            d->stopWebServer();
            // Files that arrived show up in the library.
            if (d->transferFilesChanged)
                d->transferFilesChanged();
        }
    });
    alert->show();
}

} // namespace kestrel
