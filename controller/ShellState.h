// What the application's shell owns on the main screen: the wordmark, the status strip and
// the Wi-Fi transfer buttons. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace kestrel {

struct ShellState {
    bool statusBarHidden = false;
    std::shared_ptr<platform::ui::Label> logoLabel, logoLabel2;
    std::shared_ptr<platform::ui::View> statusStrip;
    std::shared_ptr<platform::ui::Label> timeLabel, batteryLabel;
    std::shared_ptr<platform::ui::ImageView> batteryImage;
    std::shared_ptr<platform::ui::Button> wifiButton, wifiButton2;
};

} // namespace kestrel
