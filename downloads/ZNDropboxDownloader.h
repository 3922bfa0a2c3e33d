// The Dropbox panel: laid over the library, it lists the folders of the signed-in account,
// goes into them and back, and downloads a chosen file into the documents folder. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downloads/DropboxClient.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

class ZNDropboxDownloaderDelegate {
public:
    virtual ~ZNDropboxDownloaderDelegate() = default;
    virtual void fileDownloaded(const std::string& path) = 0;
    virtual void dbClosed() = 0;
};

class ZNDropboxDownloader : public DropboxRestClientDelegate,
                            public platform::ui::TableViewDataSource,
                            public platform::ui::TableViewDelegate {
public:
    // Builds the panel and makes a session with the key and secret (whole-account access)
    // the shared one. Files go to `documents`.
    ZNDropboxDownloader(const std::string& key, const std::string& secret,
                        DropboxAddresses addresses, std::string documents);
    ~ZNDropboxDownloader() override;

    // Lists the root when an account is signed in; otherwise starts signing in.
    void login();
    // To the folder above the one shown; nothing at the root.
    void back();
    void closeDb();

    // The title during a download: "<name> - <fraction, six decimals> %".
    static std::string progressTitle(const std::string& destPath, float progress);

    // ---- Table ----
    int numberOfRows(platform::ui::TableView&, int section) override;
    std::shared_ptr<platform::ui::TableCell> cellForRow(platform::ui::TableView&,
                                                        platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView&, platform::ui::IndexPath path) override;

    // ---- Client ----
    void restClientLoadedMetadata(const DropboxMetadata& metadata) override;
    void restClientLoadMetadataFailedWithError(const DropboxError& error) override;
    void restClientLoadProgress(float progress, const std::string& destPath) override;
    void restClientLoadedFile(const std::string& destPath) override;
    void restClientLoadFileFailedWithError(const DropboxError& error) override;
    void restClientRetrying(double seconds) override;

    // ---- State ----
    std::vector<std::string> ls;
    DropboxMetadata cdMetadata;
    std::unique_ptr<DropboxRestClient> restClient;
    std::shared_ptr<DropboxSession> session;
    std::shared_ptr<platform::ui::View> view;
    std::shared_ptr<platform::ui::TableView> dbTable;
    std::shared_ptr<platform::ui::Label> dbTitle;
    std::shared_ptr<platform::ui::Button> backButton, closeButton;
    // The indicator: a spinner while the service is asked, else a bar with a text (the file,
    // its success or its failure).
    std::shared_ptr<platform::ui::ActivityIndicator> busy;
    std::shared_ptr<platform::ui::ProgressView> hudProgress;
    std::shared_ptr<platform::ui::Label> hudLabel;
    ZNDropboxDownloaderDelegate* delegate = nullptr;
    // Shows the sign-in page (a browser tab, or the desktop's browser).
    std::function<void(const std::string& address)> openSignIn;

private:
    DropboxRestClient& client();
    void request(const std::string& path);
    void showBusy();
    void dismissIndicator();
    void showIndicator(const std::string& text, float progress, bool bar);

    std::string documents_;
};

} // namespace kestrel
