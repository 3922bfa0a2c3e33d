// What the controller asks of the application around it: the database, the music scan, the
// private folder, page pictures and the cloud-storage key. The application delegate
// implements it; tests may give their own.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/Database.h"
#include "transfer/TransferServers.h"

namespace platform::ui {
class View;
}

namespace kestrel {

// Why the private documents directory could not be had.
struct StorageError {
    std::string name;
    std::string reason;
};

class ControllerServices {
public:
    virtual ~ControllerServices() = default;

    // The running application's delegate when it offers these services; null otherwise.
    static ControllerServices* shared();

    virtual Database& database() = 0;
    // The music scan, on the calling thread; a scan already running makes it return at once.
    virtual void refreshMp3s() = 0;
    // The same scan on a thread of its own.
    virtual void refreshMp3sInBackground() = 0;
    virtual std::optional<std::string>
    applicationHiddenDocumentsDirectory(StorageError* error = nullptr) const = 0;
    // A picture of the view in the private folder; its path, empty when none was written.
    virtual std::string screenshot(const platform::ui::View& view) const = 0;
    // The cloud-storage application key and secret of the running edition.
    virtual std::pair<std::string, std::string> cloudStorageAppKey() const = 0;
    // The Wi-Fi transfer servers, and the address they are reached at.
    virtual TransferServers& transfer() = 0;
    virtual void startWebServer() = 0;
    virtual void stopWebServer() = 0;
    virtual std::string getIPAddress() const = 0;
    // Tells the library that files arrived or left through the transfer servers.
    virtual void transferFilesDidChange() = 0;
    // The busy overlay over the whole window.
    virtual void showBusyView() = 0;
    virtual void hideBusyView() = 0;
    // The launch's number among the access servers' pool.
    virtual int getProxyNo() const = 0;
    // Forwarders for other threads: both run the controller's work on the main thread.
    virtual void updateGrid() = 0;
    virtual void setTransProgressForFile(float progress, const std::string& file) = 0;
};

} // namespace kestrel
