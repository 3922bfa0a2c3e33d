// Both Wi-Fi transfer servers as the application delegate starts and stops them, and the
// text of the prompt that tells the user where to find them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transfer/FtpServer.h"
#include "transfer/HTTPServer.h"

namespace kestrel {

struct TransferSettings {
    std::string documents;
    // The application's resource folder. Only its page folder (below) is served: the rest
    // holds the application's own settings, keys and database.
    std::string webRoot;
    // 0: the standard port (80, 21), falling back to 8080 and 2121 and the ports after.
    std::uint16_t httpPort = 0;
    std::uint16_t ftpPort = 0;
};

class TransferServers {
public:
    // User-defaults key of the FTP user name and keychain service of its password.
    static constexpr const char* ftpUserKey = "FtpUserName";
    static constexpr const char* ftpKeychainService = "FtpServer";
    static constexpr const char* defaultFtpUser = "kestrel";
    // User-defaults key: true once the user chose the password. The web page then asks for
    // the same user and password; with a made-up password it stays open, as it always was.
    static constexpr const char* passwordChosenKey = "FtpPasswordChosen";
    // The folder of the web root the page's own files are unpacked into at start-up.
    static constexpr const char* pageFolder = "web";
    // Ports asked for on the command line; 0 leaves the choice to the servers.
    static inline std::uint16_t requestedHttpPort = 0;
    static inline std::uint16_t requestedFtpPort = 0;

    // The account the FTP server accepts: the stored one. The first time there is none, a
    // password is made up and stored, so it stays the same until the user changes it.
    static FtpLogin ftpLogin();
    static bool passwordChosen();
    // The user's own password for both servers (stored in the keychain, never logged), or,
    // when empty, a new made-up one for FTP and an open web page. Running servers take it
    // at once.
    void setTransferPassword(const std::string& password);

    // `notifyObject` is told (on the main run loop) when the FTP server changed files.
    void startWebServer(const TransferSettings& settings, std::function<void()> notifyObject);
    void stopWebServer();
    bool isRunning() const { return httpServer || ftpServer; }

    // "You can now browse to http://…" with the address, the ports really used and the
    // FTP account.
    std::string promptMessage(const std::string& address) const;

private:
    void applyLogin();

public:
    std::unique_ptr<HTTPServer> httpServer;
    std::unique_ptr<FtpServer> ftpServer;
    FtpLogin login;
    // The user chose the password: the prompt does not show it, and the web page asks for it.
    bool loginChosen = false;
};

} // namespace kestrel
