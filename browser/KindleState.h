// What sending a page to Kindle owns: the settings panel with the reader's address, the
// toolbar button, and the converter request while it runs. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace platform::net {
class URLConnection;
}

namespace kestrel {

class KindleRequestReceiver;

struct KindleState {
    KindleState();
    // Stops a request still running: its answer has no one left to go to.
    ~KindleState();
    KindleState(const KindleState&) = delete;
    KindleState& operator=(const KindleState&) = delete;

    // The settings panel over the settings backdrop, with the address field ("kindleEmail"),
    // the completion button and the save button.
    std::shared_ptr<platform::ui::View> settingsBackdrop;
    std::shared_ptr<platform::ui::View> kindleSettingsPanel;
    std::shared_ptr<platform::ui::TextField> kindleEmail;
    std::shared_ptr<platform::ui::Button> kindleDotComButton, kindleSaveButton;

    // The converter request and the notice shown while it runs.
    std::shared_ptr<platform::net::URLConnection> request;
    std::unique_ptr<KindleRequestReceiver> receiver;
    std::shared_ptr<platform::ui::AlertView> pleaseWait;
};

} // namespace kestrel
