// The controller's Wi-Fi transfer action: start both servers and keep the prompt up until
// the user stops them.
#include "app/BrowseriPadViewController.h"
#include "app/KestrelAppDelegate.h"
#include "app/WebRoot.h"
#include "platform/Application.h"
#include "platform/ui/Alert.h"
#include "transfer/NetworkAddress.h"

namespace kestrel {

void KestrelAppDelegate::startWebServer() {
    TransferSettings settings;
    settings.documents = platform::Application::shared().folders().documents();
    settings.webRoot = servedWebRoot();
    settings.httpPort = TransferServers::requestedHttpPort;
    settings.ftpPort = TransferServers::requestedFtpPort;
    // The callback looks at transferFilesChanged when it runs, so a handler installed after the
    // servers started is still called, and an empty one is skipped.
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
    // The servers are started before the prompt is built, because the prompt's message is taken
    // from the same transferServers object.
    delegate->startWebServer();
    auto alert = platform::ui::AlertView::create(
        "Wifi Transfer Enabled", delegate->transferServers.promptMessage(delegate->getIPAddress()),
        "Stop Server");
    alert->setTag(static_cast<int>(PromptTag::WifiTransfer));
    // The button index is ignored, so however the prompt is dismissed the servers stop. The
    // delegate is looked up again rather than captured, as it may be gone by then.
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

// Only shows the prompt; the answer is handled in transferPasswordAnswered, which depends on the
// button order given here.
void BrowseriPadViewController::showTransferPassword() {
    auto prompt = showPrompt(PromptTag::TransferPassword, "Wi-Fi Transfer Password",
                             "The password of the FTP server and of the web page (user " +
                                 TransferServers::ftpLogin().user +
                                 "). Leave it empty for a made-up FTP password and a web page "
                                 "open to everyone on the network.",
                             {"Cancel", "OK"});
    prompt->setStyle(platform::ui::AlertView::Style::SecureTextInput);
}

void BrowseriPadViewController::transferPasswordAnswered(const platform::ui::AlertView& alert,
                                                         int buttonIndex) {
    auto* delegate = KestrelAppDelegate::shared();
    // Buttons count from 0 in the order {"Cancel", "OK"}, so 1 is "OK" and anything else leaves
    // the password as it was. An empty text is passed on too, since the prompt gives it a meaning.
    if (buttonIndex != 1 || !delegate)
        return;
    // The text is a secret: it goes to the keychain and nowhere else.
    delegate->transferServers.setTransferPassword(alert.text());
}

} // namespace kestrel
