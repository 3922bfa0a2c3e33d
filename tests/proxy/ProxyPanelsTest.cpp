// The proxy settings panels, the settings password's prompts and the registration that
// follows them, in the proxy and social editions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "controller/PromptTag.h"
#include "platform/Keychain.h"
#include "platform/net/URLProtocol.h"
#include "platform/ui/Alert.h"
#include "platform/web/WebView.h"
#include "proxy/ProxyRegistration.h"
#include "proxy/ProxySettings.h"
#include "proxy/ProxyURLProtocol.h"
#include "tests/app/AppTestSupport.h"

using namespace kestrel;
namespace fs = std::filesystem;
namespace ui = platform::ui;

namespace {

// The web engine as the registration sees it: only the proxy it is given.
class RecordingEngine : public platform::web::WebEngine {
public:
    std::shared_ptr<platform::web::WebView> makeView(ui::Rect) override { return nullptr; }
    void setProxy(const platform::web::Proxy& proxy) override { proxies.push_back(proxy.url); }
    void cookies(const std::string&,
                 std::function<void(std::map<std::string, std::string>)> completion) override {
        completion({});
    }
    void clearCookies(std::function<void()> completion) override { completion(); }
    std::vector<std::string> proxies;
};

bool protocolTakesRequests() {
    auto p =
        platform::net::makeProtocol(platform::net::URLRequest("http://site.example/"), nullptr);
    return dynamic_cast<ProxyURLProtocol*>(p.get()) != nullptr;
}

class ProxyPanels : public ::testing::Test {
protected:
    void SetUp() override {
        home = test::makeTempDir("proxy-panels");
        keychain = std::make_unique<platform::FileKeychain>(home + "/keychain");
        platform::Keychain::setShared(keychain.get());
        platform::web::WebEngine::setShared(&engine);
    }
    void TearDown() override {
        run.reset();
        unregisterProxyURLProtocol();
        platform::web::WebEngine::setShared(nullptr);
        platform::Keychain::setShared(nullptr);
        fs::remove_all(home);
    }

    BrowseriPadViewController& start(const std::string& edition) {
        run = std::make_unique<test::AppRun>(home, edition);
        run->delegate.window =
            std::static_pointer_cast<ui::Window>(ui::Window::shared().shared_from_this());
        run->delegate.viewController = std::make_shared<BrowseriPadViewController>("BrowseriPhone");
        run->delegate.viewController->view();
        return *run->delegate.viewController;
    }

    std::shared_ptr<ui::AlertView> front() { return ui::Window::shared().frontAlert(); }
    // Answers the front alert, which must carry the tag.
    void answer(PromptTag tag, const std::string& button, const std::string& text = "") {
        auto alert = front();
        ASSERT_TRUE(alert);
        ASSERT_EQ(alert->tag(), static_cast<int>(tag)) << alert->title();
        if (!text.empty())
            alert->setText(text);
        int index = alert->buttonIndex(button);
        ASSERT_GE(index, 0) << button;
        alert->dismissWithButtonIndex(index);
    }
    void dismissNotice(const std::string& text) {
        auto alert = front();
        ASSERT_TRUE(alert);
        EXPECT_TRUE(alert->title() == text || alert->message() == text)
            << alert->title() << " / " << alert->message();
        alert->dismissWithButtonIndex(0);
    }
    std::string prefsText() {
        std::ifstream in(run->defaults.path());
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void setSettingsPassword(BrowseriPadViewController& vc, const std::string& first,
                             const std::string& second) {
        vc.settingsPasswordChange();
        ASSERT_FALSE(vc.proxy.settingsPassword->hidden());
        vc.proxy.settingsPassword1->type(first);
        vc.proxy.settingsPassword2->type(second);
        vc.settingsPasswordSave();
    }

    std::string home;
    std::unique_ptr<platform::FileKeychain> keychain;
    RecordingEngine engine;
    std::unique_ptr<test::AppRun> run;
};

} // namespace

TEST_F(ProxyPanels, FirstLaunchOpensTheSettingsAndSavingSocksFiveRegisters) {
    auto& vc = start("kestrel.proxy");
    EXPECT_FALSE(vc.proxy.proxySettings->hidden());
    EXPECT_FALSE(vc.proxy.proxySettingsBack->hidden());
    EXPECT_TRUE(vc.proxy.socialSettings->hidden());
    EXPECT_EQ(vc.proxy.shieldButton->imageName(), "shield.png");
    EXPECT_FALSE(protocolTakesRequests());

    vc.proxy.proxyHost->type("127.0.0.1");
    vc.proxy.proxyPort->type("1080");
    vc.proxy.proxyUsername->type("me");
    vc.proxy.proxyPassword->type("pa ss");
    vc.proxy.proxyEnabled->setSelectedSegmentIndex(1);
    vc.proxy.proxyType->setSelectedSegmentIndex(2);
    vc.proxySave();

    auto& d = run->defaults;
    EXPECT_EQ(d.stringForKey("proxyEnabled"), "YES");
    EXPECT_EQ(d.stringForKey("proxyType"), "SOCKS5");
    EXPECT_EQ(d.stringForKey("proxyHost"), "127.0.0.1");
    EXPECT_EQ(d.stringForKey("proxyPort"), "1080");
    EXPECT_EQ(proxystore::proxyPassword(), "pa ss");
    EXPECT_EQ(prefsText().find("pa ss"), std::string::npos) << "the password stays out of the file";
    EXPECT_TRUE(vc.proxy.proxySettings->hidden());
    EXPECT_TRUE(vc.proxy.proxySettingsBack->hidden());
    EXPECT_TRUE(protocolTakesRequests());
    ASSERT_FALSE(engine.proxies.empty());
    EXPECT_EQ(engine.proxies.back(), "socks5://me:pa%20ss@127.0.0.1:1080");

    // Off again: direct, for the pages too.
    vc.proxySettings();
    vc.proxy.proxyEnabled->setSelectedSegmentIndex(0);
    vc.proxySave();
    EXPECT_EQ(d.stringForKey("proxyEnabled"), "NO");
    EXPECT_FALSE(protocolTakesRequests());
    EXPECT_EQ(engine.proxies.back(), "");
}

TEST_F(ProxyPanels, AStoredSettingFillsThePanelAndDecidesTheRegistration) {
    const std::pair<const char*, bool> cases[] = {{"YES", true}, {"DEFAULT", true}, {"NO", false}};
    for (auto [enabled, registered] : cases) {
        SCOPED_TRACE(enabled);
        {
            fs::create_directories(home + "/Library/Preferences");
            platform::JsonUserDefaults d(home + "/Library/Preferences/prefs.json");
            d.setString("proxyEnabled", enabled);
            d.setString("proxyType", "SOCKS4");
            d.setString("proxyHost", "proxy.example");
            d.setString("proxyPort", "3128");
            d.setString("proxyUsername", "me");
            d.synchronize();
        }
        auto& vc = start("kestrel.proxy");
        EXPECT_TRUE(vc.proxy.proxySettings->hidden()) << "settings stored: not opened";
        EXPECT_EQ(vc.proxy.proxyHost->text(), "proxy.example");
        EXPECT_EQ(vc.proxy.proxyPort->text(), "3128");
        EXPECT_EQ(vc.proxy.proxyEnabled->selectedSegmentIndex(), std::string(enabled) == "YES");
        EXPECT_EQ(vc.proxy.proxyType->selectedSegmentIndex(), 1);
        EXPECT_EQ(protocolTakesRequests(), registered);
        run.reset();
        unregisterProxyURLProtocol();
    }
}

TEST_F(ProxyPanels, TheSettingsPasswordGuardsThePanel) {
    auto& vc = start("kestrel.proxy");
    vc.proxySave(); // leaves the first-launch panel

    setSettingsPassword(vc, "one", "two");
    dismissNotice("Passwords do no match");
    EXPECT_FALSE(proxystore::hasSettingsPassword());
    setSettingsPassword(vc, "s3cret", "s3cret");
    dismissNotice("Password Set");
    EXPECT_TRUE(vc.proxy.settingsPassword->hidden());

    vc.proxySettings();
    auto asked = front();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->title(), "Password");
    EXPECT_EQ(asked->message(), "Please enter the settings password");
    EXPECT_EQ(asked->style(), ui::AlertView::Style::SecureTextInput);
    answer(PromptTag::SettingsPassword, "OK", "wrong");
    auto incorrect = front();
    ASSERT_TRUE(incorrect);
    EXPECT_EQ(incorrect->title(), "Incorrect Password");
    EXPECT_EQ(incorrect->buttons(),
              (std::vector<std::string>{"Cancel", "Clear Settings", "Retry"}));
    EXPECT_TRUE(vc.proxy.proxySettings->hidden());
    answer(PromptTag::IncorrectPassword, "Retry");
    answer(PromptTag::SettingsPassword, "OK", "s3cret");
    EXPECT_FALSE(front());
    EXPECT_FALSE(vc.proxy.proxySettings->hidden());
    vc.proxySave();

    // An empty password twice removes it; the panel opens without asking.
    setSettingsPassword(vc, "", "");
    dismissNotice("Password Removed");
    EXPECT_FALSE(proxystore::hasSettingsPassword());
    vc.proxySettings();
    EXPECT_FALSE(front());
    EXPECT_FALSE(vc.proxy.proxySettings->hidden());
}

TEST_F(ProxyPanels, ClearSettingsTwiceLeavesNoProxyAndNoPassword) {
    auto& vc = start("kestrel.proxy");
    vc.proxy.proxyHost->type("proxy.example");
    vc.proxy.proxyPort->type("8080");
    vc.proxy.proxyPassword->type("pw");
    vc.proxy.proxyEnabled->setSelectedSegmentIndex(1);
    vc.proxy.proxyType->setSelectedSegmentIndex(1);
    vc.proxySave();
    ASSERT_TRUE(protocolTakesRequests());
    setSettingsPassword(vc, "guard", "guard");
    dismissNotice("Password Set");

    vc.proxySettings();
    answer(PromptTag::SettingsPassword, "OK", "forgotten");
    answer(PromptTag::IncorrectPassword, "Clear Settings");
    auto confirm = front();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->title(), "Clear Settings");
    EXPECT_EQ(confirm->message(),
              "This will clear the password and all proxy settings. If your settings were "
              "configured by someone else they will need to reenter all information.");
    answer(PromptTag::ClearSettings, "Clear Settings");
    dismissNotice("Settings Cleared");

    auto& d = run->defaults;
    EXPECT_EQ(d.stringForKey("proxyEnabled"), "NO");
    EXPECT_EQ(d.stringForKey("proxyType"), "HTTP");
    EXPECT_EQ(d.stringForKey("proxyHost"), "");
    EXPECT_EQ(proxystore::proxyPassword(), "");
    EXPECT_FALSE(proxystore::hasSettingsPassword());
    EXPECT_FALSE(protocolTakesRequests());
}

TEST_F(ProxyPanels, TheSocialPanelChoosesAccessServersOwnProxyOrDirect) {
    auto& vc = start("unblock.social");
    EXPECT_FALSE(vc.proxy.socialSettings->hidden());
    EXPECT_TRUE(vc.proxy.proxySettings->hidden());
    EXPECT_FALSE(vc.proxy.shieldButton) << "the toolbar button is the proxy edition's";

    vc.socialAccessServers();
    EXPECT_EQ(run->defaults.stringForKey("proxyEnabled"), "DEFAULT");
    EXPECT_TRUE(protocolTakesRequests());
    EXPECT_TRUE(vc.proxy.socialSettings->hidden());
    ASSERT_TRUE(run->delegate.busyView);
    EXPECT_EQ(run->delegate.busyLabel->text(), "Connecting to Network");
    run->delegate.hideBusyView();

    vc.showProxySettings();
    vc.customProxyConfig();
    EXPECT_FALSE(vc.proxy.proxySettings->hidden());
    EXPECT_TRUE(vc.proxy.socialSettings->hidden());

    vc.showProxySettings();
    vc.directConnection();
    EXPECT_EQ(run->defaults.stringForKey("proxyEnabled"), "NO");
    EXPECT_FALSE(protocolTakesRequests());
    EXPECT_TRUE(vc.proxy.proxySettingsBack->hidden());
}

TEST_F(ProxyPanels, TheToolbarsProxySettingsOpenThePanelAndFoundMediaStaysAtHand) {
    auto& vc = start("kestrel.proxy");
    vc.proxySave(); // past the first launch's panel
    ASSERT_TRUE(vc.proxy.proxySettings->hidden());
    if (!vc.browser.toolbar)
        vc.startBrowser();
    ASSERT_TRUE(vc.browser.toolbar);
    auto titles = [&] {
        std::vector<std::string> out;
        for (auto& item : vc.browser.toolbar->items())
            out.push_back(item.title);
        return out;
    };
    auto find = [&](const std::string& title) -> std::optional<ui::BarItem> {
        for (auto& item : vc.browser.toolbar->items())
            if (item.title == title)
                return item;
        return std::nullopt;
    };
    vc.browser.videoFound = false;
    vc.newWebGui();
    auto settings = find("Proxy Settings");
    ASSERT_TRUE(settings);
    settings->action(*settings);
    EXPECT_FALSE(vc.proxy.proxySettings->hidden());
    vc.proxySave();

    vc.browser.videoFound = true;
    vc.newWebGui();
    EXPECT_TRUE(find("Proxy Settings"));
    EXPECT_TRUE(find("Media")) << ::testing::PrintToString(titles());
}
