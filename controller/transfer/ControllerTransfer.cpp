// The controller's Wi-Fi transfer action: start both servers and keep the prompt up until
// the user stops them.
#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "platform/Application.h"
#include "platform/ui/Alert.h"

namespace kestrel {

void BrowseriPadViewController::startWebServer() {
    auto* delegate = ControllerServices::shared();
    if (!delegate)
        return;
    delegate->startWebServer();
    auto alert = platform::ui::AlertView::create(
        "Wifi Transfer Enabled", delegate->transfer().promptMessage(delegate->getIPAddress()),
        "Stop Server");
    alert->setTag(static_cast<int>(PromptTag::WifiTransfer));
    alert->setDismissal([](platform::ui::AlertView&, int) {
        if (auto* d = ControllerServices::shared()) {
            d->stopWebServer();
            // Files that arrived show up in the library.
            d->transferFilesDidChange();
        }
    });
    alert->show();
}

void BrowseriPadViewController::showTransferPassword() {
    auto prompt = showPrompt(PromptTag::TransferPassword, "Wi-Fi Transfer Password",
                             "The password of the FTP server and of the web page (user " +
                                 TransferServers::ftpLogin().user +
                                 "). Leave it empty for a made-up FTP password and a web page "
                                 "open to everyone on the network.",
                             {"Cancel", "OK"}, [this](platform::ui::AlertView& a, int index) {
                                 transferPasswordAnswered(a, index);
                             });
    prompt->setStyle(platform::ui::AlertView::Style::SecureTextInput);
}

void BrowseriPadViewController::transferPasswordAnswered(const platform::ui::AlertView& alert,
                                                         int buttonIndex) {
    auto* delegate = ControllerServices::shared();
    if (buttonIndex != 1 || !delegate)
        return;
    // The text is a secret: it goes to the keychain and nowhere else.
    delegate->transfer().setTransferPassword(alert.text());
}

} // namespace kestrel
