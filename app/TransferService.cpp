// The delegate's Wi-Fi transfer servers: started over the documents folder and the bundle's
// web pages.
#include "app/KestrelAppDelegate.h"
#include "core/WebRoot.h"
#include "platform/Application.h"
#include "transfer/NetworkAddress.h"

namespace kestrel {

void KestrelAppDelegate::startWebServer() {
    TransferSettings settings;
    settings.documents = platform::Application::shared().folders().documents();
    settings.webRoot = servedWebRoot();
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

} // namespace kestrel
