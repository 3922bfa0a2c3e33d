#include "transfer/TransferServers.h"

#include <random>

#include "platform/Device.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

using platform::klog;

namespace kestrel {

FtpLogin TransferServers::ftpLogin() {
    FtpLogin login;
    login.user = platform::UserDefaults::standard().stringForKey(ftpUserKey).value_or("");
    if (login.user.empty()) {
        login.user = defaultFtpUser;
    }
    login.password =
        platform::Keychain::shared().password(ftpKeychainService, login.user).value_or("");
    if (login.password.empty()) {
        // No letters that are easily mistaken for one another when read off the screen.
        static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::random_device random;
        std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
        for (int i = 0; i < 10; ++i) {
            login.password += alphabet[pick(random)];
        }
    }
    return login;
}

void TransferServers::startWebServer(const TransferSettings& settings,
                                     std::function<void()> notifyObject) {
    stopWebServer();
    httpServer = std::make_unique<HTTPServer>();
    httpServer->setType("_http._tcp.");
    httpServer->setPort(settings.httpPort ? settings.httpPort : 80);
    httpServer->setFallbackPort(8080);
    httpServer->setDocumentRoot(settings.webRoot + "/" + pageFolder);
    httpServer->setDocumentsFolder(settings.documents);
    httpServer->start(); // a failure is logged; the prompt is shown regardless

    login = ftpLogin();
    ftpServer =
        std::make_unique<FtpServer>(settings.ftpPort ? settings.ftpPort : 21, settings.documents,
                                    std::move(notifyObject), login, 2121);
    platform::Device::current().setIdleTimerDisabled(true);
}

void TransferServers::stopWebServer() {
    if (ftpServer) {
        ftpServer->stopFtpServer();
        ftpServer.reset();
    }
    if (httpServer) {
        httpServer->stop();
        httpServer.reset();
    }
    platform::Device::current().setIdleTimerDisabled(false);
}

std::string TransferServers::promptMessage(const std::string& address) const {
    std::string http = address;
    std::string ftp = address;
    if (address != "error") {
        std::uint16_t httpPort = httpServer ? httpServer->listeningPort() : 0;
        std::uint16_t ftpPort = ftpServer ? ftpServer->portNumber : 0;
        if (httpPort != 0 && httpPort != 80)
            http += ":" + std::to_string(httpPort);
        if (ftpPort != 0 && ftpPort != 21)
            ftp += ":" + std::to_string(ftpPort);
    }
    return "You can now browse to http://" + http +
           " in a web browser to remotely transfer files. An FTP server has also been started "
           "at ftp://" +
           ftp + " User: " + login.user + " Password: " + login.password;
}

} // namespace kestrel
