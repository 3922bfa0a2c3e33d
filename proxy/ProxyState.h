// The controller's proxy settings: the backdrop, the proxy panel, the social edition's panel
// and the settings-password panel.
#pragma once

#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "proxy/SegmentedControl.h"

namespace kestrel {

struct ProxyState {
    // Behind every settings panel.
    std::shared_ptr<platform::ui::View> proxySettingsBack;
    // The proxy panel.
    std::shared_ptr<platform::ui::View> proxySettings;
    std::shared_ptr<platform::ui::TextField> proxyHost, proxyPort, proxyUsername, proxyPassword;
    // Segments: 0 off, 1 on.
    std::shared_ptr<SegmentedControl> proxyEnabled;
    // Segments: "HTTP", "SOCKS4", "SOCKS5".
    std::shared_ptr<SegmentedControl> proxyType;
    std::shared_ptr<platform::ui::Button> proxySave;
    // The social edition's panel.
    std::shared_ptr<platform::ui::View> socialSettings;
    std::shared_ptr<platform::ui::Button> socialAccessServers, customProxyConfig, directConnection;
    // The settings-password panel.
    std::shared_ptr<platform::ui::View> settingsPassword;
    std::shared_ptr<platform::ui::TextField> settingsPassword1, settingsPassword2;
    // The proxy edition's toolbar button ("shield.png").
    std::shared_ptr<platform::ui::Button> shieldButton;
};

} // namespace kestrel
