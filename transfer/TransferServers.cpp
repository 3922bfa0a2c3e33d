/*
 * Runs the HTTP and FTP servers as a pair on one stored account. The user name comes from the user
 * defaults and the password from the keychain under that name; `ftpLogin` reads both afresh when
 * the servers start or the password changes. `login` and `loginChosen` keep what the running
 * servers were given, and `promptMessage` reads these members, so it has to follow
 * `startWebServer` to show a real account.
 */
#include "transfer/TransferServers.h"

#include <random>

#include "platform/Device.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

using platform::klog;

namespace kestrel {

namespace {

// No letters that are easily mistaken for one another when read off the screen.
std::string madeUpPassword() {
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    // `sizeof` counts the terminating NUL and both bounds are included, so the last index is
    // `sizeof alphabet - 2`: for "abc" that is 4 - 2 = 2, the "c".
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::string password;
    for (int i = 0; i < 10; ++i) {
        password += alphabet[pick(random)];
    }
    return password;
}

std::string ftpUser() {
    std::string user =
        platform::UserDefaults::standard().stringForKey(TransferServers::ftpUserKey).value_or("");
    return user.empty() ? TransferServers::defaultFtpUser : user;
}

} // namespace

FtpLogin TransferServers::ftpLogin() {
    FtpLogin login{ftpUser(), {}};
    auto& keychain = platform::Keychain::shared();
    login.password = keychain.password(ftpKeychainService, login.user).value_or("");
    // A made-up password that cannot be stored still serves for this login, but the next call
    // makes up another.
    if (login.password.empty()) {
        login.password = madeUpPassword();
        if (!keychain.setPassword(ftpKeychainService, login.user, login.password))
            klog("the FTP password could not be stored; it is new at every start");
    }
    return login;
}

bool TransferServers::passwordChosen() {
    return platform::UserDefaults::standard().boolForKey(passwordChosenKey);
}

void TransferServers::setTransferPassword(const std::string& password) {
    std::string user = ftpUser();
    bool chosen = !password.empty();
    // Storing comes first: if it fails, the flag and the running servers stay as they were, so the
    // page does not start asking for a password that was not saved.
    if (!platform::Keychain::shared().setPassword(ftpKeychainService, user,
                                                  chosen ? password : madeUpPassword())) {
        klog("the transfer password could not be stored");
        return;
    }
    auto& defaults = platform::UserDefaults::standard();
    defaults.setBool(passwordChosenKey, chosen);
    defaults.synchronize();
    klog(chosen ? "transfer password set by the user" : "transfer password made up anew");
    if (isRunning())
        applyLogin();
}

// Both servers take the stored account; the web page asks for it only when it was chosen.
void TransferServers::applyLogin() {
    login = ftpLogin();
    loginChosen = passwordChosen();
    if (ftpServer)
        ftpServer->login = login;
    if (httpServer) {
        // Without a chosen password the page's login is cleared, so going back to a made-up one
        // opens the page again; WebDAV gets the account in both cases.
        httpServer->setLogin(loginChosen ? std::optional<FtpLogin>(login) : std::nullopt);
        httpServer->setDavLogin(login);
    }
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
    login = ftpLogin();
    loginChosen = passwordChosen();
    if (loginChosen)
        httpServer->setLogin(login);
    httpServer->setDavLogin(login);
    httpServer->start(); // a failure is logged; the prompt is shown regardless

    ftpServer =
        std::make_unique<FtpServer>(settings.ftpPort ? settings.ftpPort : 21, settings.documents,
                                    std::move(notifyObject), login, 2121);
    // Both servers share one throttle, so the HTTP server has to be created before this line.
    ftpServer->loginThrottle = httpServer->loginThrottle();
    platform::Device::current().setIdleTimerDisabled(true);
}

void TransferServers::stopWebServer() {
    // Also works with neither server running, as on the first start, when `startWebServer` calls
    // it before there is anything to stop.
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
    // "error" goes into the text as it is, without ports. Otherwise a port is added when it is not
    // the scheme's default: for HTTP, 8080 gives ":8080" and 80 gives nothing.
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
           ftp + " User: " + login.user + " Password: " +
           (loginChosen ? std::string("the one you set (the web page asks for it too)")
                        : login.password);
}

} // namespace kestrel
