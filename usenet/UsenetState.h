// What the Usenet downloads own on the main screen: the running download with its table and
// button, and the server settings panel. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

class NNTPDownload;

struct UsenetState {
    // The download in progress, kept until the next one replaces it.
    std::shared_ptr<NNTPDownload> nzbDownload;
    std::shared_ptr<platform::ui::Button> dlButton;
    std::shared_ptr<platform::ui::TableView> dlTable;

    // The server settings panel.
    std::shared_ptr<platform::ui::View> nzbSettings;
    std::shared_ptr<platform::ui::TextField> nzbHost, nzbPort, nzbUsername, nzbPassword, nzbThreads,
        nzbSpeedLimit, nzbTrust;
    // Why the server could not be reached, shown in the panel (empty until a test failed).
    std::shared_ptr<platform::ui::Label> nzbError;
    // The server test's answer is to be shown when it comes.
    bool serverTestWanted = false;
    std::shared_ptr<platform::ui::Switch> nzbSsl;
    std::shared_ptr<platform::ui::Button> nzbSave, nzbCancel;
};

} // namespace kestrel
