// What the downloads side owns on the library screen: the Dropbox buttons and the subtitle
// search buttons of the info panel. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/Controls.h"

namespace kestrel {

struct DownloadsState {
    std::shared_ptr<platform::ui::Button> dropboxButton, dropboxButton2;
    std::shared_ptr<platform::ui::Button> subSearchButton, ccSearchButton;
};

} // namespace kestrel
