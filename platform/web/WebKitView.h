// The web engine on WebKitGTK 6.0.
#pragma once

#include <memory>
#include <string>

#include "platform/web/WebView.h"

namespace platform::web {

class WebKitEngine : public WebEngine {
public:
    // Null when there is no display to open. Cookies and the engine's data live under
    // `dataDir` (the application's Library folder).
    static std::unique_ptr<WebKitEngine> open(const std::string& dataDir);
    ~WebKitEngine() override;

    std::shared_ptr<WebView> makeView(ui::Rect frame) override;
    void setProxy(const Proxy& proxy) override;
    void setLoadTimeout(double seconds) override;
    void cookies(const std::string& url,
                 std::function<void(std::map<std::string, std::string>)> completion) override;
    void clearCookies(std::function<void()> completion) override;

private:
    explicit WebKitEngine(const std::string& dataDir);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::web
