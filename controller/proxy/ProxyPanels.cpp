// The controller's proxy settings: the panels, the settings password that guards them, and
// the registration of the proxy protocol that follows every change.
#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Editions.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "proxy/ProxyRegistration.h"
#include "proxy/ProxySettings.h"

namespace kestrel {

using platform::klog;
using platform::UserDefaults;
namespace ui = platform::ui;
namespace store = proxystore;

namespace {

// Asked after a failed settings password, before clearProxySettings wipes the stored proxy and the
// password together.
constexpr const char* kClearMessage =
    "This will clear the password and all proxy settings. If your settings were configured by "
    "someone else they will need to reenter all information.";

// Builds a view of type T from args, attaches it to parent and hands it back. Callers that never
// touch the view again, as with the labels, drop the result.
template <class T, class... Args> std::shared_ptr<T> add(ui::View& parent, Args&&... args) {
    auto v = std::make_shared<T>(std::forward<Args>(args)...);
    parent.addSubview(v);
    return v;
}

// The placeholder is the field's only caption, as the panels add no label beside it. With secure
// set, the typed text is masked.
std::shared_ptr<ui::TextField> field(ui::View& parent, ui::Rect frame, const char* placeholder,
                                     bool secure = false) {
    auto f = add<ui::TextField>(parent, frame);
    f->setPlaceholder(placeholder);
    f->setSecureTextEntry(secure);
    return f;
}

// "YES" and "DEFAULT" let the protocol take the requests, "NO" sends them direct.
void registerFor(const std::string& enabled) {
    // Any other string, an empty one included, ends in the unregister branch.
    if (enabled == "YES" || enabled == "DEFAULT")
        registerProxyURLProtocol();
    else
        unregisterProxyURLProtocol();
}

} // namespace

// Creates the dimming layer and three panels, all hidden. It has to run before the methods that
// use the panel members, since most of them dereference the pointers without a check.
void BrowseriPadViewController::buildProxyViews() {
    auto& root = *view();
    const ui::Rect bounds = root.bounds();
    const double w = 300, h = 330;
    // The three panels share this origin, so their tops line up. With bounds of 1024 by 768, x is
    // 362 and y is 219. With a height of 300 the sum gives -15, and max keeps the top edge at 0.
    const double x = (bounds.width() - w) / 2, y = std::max(0.0, (bounds.height() - h) / 2);

    // The dimming layer is a sibling of the panels and not their parent, so it can be shown,
    // hidden and ordered on its own.
    proxy.proxySettingsBack = add<ui::View>(root, bounds);
    proxy.proxySettingsBack->setBackgroundColor(ui::Color::black());
    proxy.proxySettingsBack->setAlpha(0.6);
    proxy.proxySettingsBack->setHidden(true);

    proxy.proxySettings = add<ui::View>(root, ui::Rect(x, y, w, h));
    auto& panel = *proxy.proxySettings;
    panel.setBackgroundColor(ui::Color::white());
    add<ui::Label>(panel, ui::Rect(10, 5, w - 20, 24), "Proxy Settings");
    // The segment order is a contract with proxySave and startProxySettings: 0 means off and 1
    // means on.
    proxy.proxyEnabled = add<SegmentedControl>(panel, ui::Rect(10, 35, w - 20, 30),
                                               std::vector<std::string>{"Off", "On"});
    // proxySave uses the segment index to pick from its own list of type names, so both lists must
    // keep the same order.
    proxy.proxyType = add<SegmentedControl>(panel, ui::Rect(10, 70, w - 20, 30),
                                            std::vector<std::string>{"HTTP", "SOCKS4", "SOCKS5"});
    proxy.proxyHost = field(panel, ui::Rect(10, 105, w - 20, 30), "Host");
    proxy.proxyPort = field(panel, ui::Rect(10, 140, w - 20, 30), "Port");
    proxy.proxyUsername = field(panel, ui::Rect(10, 175, w - 20, 30), "Username");
    proxy.proxyPassword = field(panel, ui::Rect(10, 210, w - 20, 30), "Password", true);
    proxy.proxySave = add<ui::Button>(panel, ui::Rect(10, 250, 135, 36), "Save");
    // The action captures a bare this, as the other button actions do, so the controller must
    // outlive its buttons.
    proxy.proxySave->setAction([this](ui::Button&) { proxySave(); });
    auto change = add<ui::Button>(panel, ui::Rect(155, 250, 135, 36), "Settings Password");
    change->setAction([this](ui::Button&) { settingsPasswordChange(); });
    panel.setHidden(true);

    proxy.socialSettings = add<ui::View>(root, ui::Rect(x, y, w, 200));
    auto& social = *proxy.socialSettings;
    social.setBackgroundColor(ui::Color::white());
    proxy.socialAccessServers =
        add<ui::Button>(social, ui::Rect(10, 10, w - 20, 40), "Access Servers");
    proxy.socialAccessServers->setAction([this](ui::Button&) { socialAccessServers(); });
    proxy.customProxyConfig = add<ui::Button>(social, ui::Rect(10, 60, w - 20, 40), "Custom Proxy");
    proxy.customProxyConfig->setAction([this](ui::Button&) { customProxyConfig(); });
    proxy.directConnection =
        add<ui::Button>(social, ui::Rect(10, 110, w - 20, 40), "Direct Connection");
    proxy.directConnection->setAction([this](ui::Button&) { directConnection(); });
    auto socialChange = add<ui::Button>(social, ui::Rect(10, 155, w - 20, 40), "Settings Password");
    socialChange->setAction([this](ui::Button&) { settingsPasswordChange(); });
    social.setHidden(true);

    proxy.settingsPassword = add<ui::View>(root, ui::Rect(x, y, w, 170));
    auto& guard = *proxy.settingsPassword;
    guard.setBackgroundColor(ui::Color::white());
    add<ui::Label>(guard, ui::Rect(10, 5, w - 20, 24), "Settings Password");
    proxy.settingsPassword1 = field(guard, ui::Rect(10, 35, w - 20, 30), "New Password", true);
    proxy.settingsPassword2 = field(guard, ui::Rect(10, 70, w - 20, 30), "Confirm Password", true);
    auto save = add<ui::Button>(guard, ui::Rect(10, 115, 135, 40), "Set Password");
    save->setAction([this](ui::Button&) { settingsPasswordSave(); });
    auto cancel = add<ui::Button>(guard, ui::Rect(155, 115, 135, 40), "Cancel");
    cancel->setAction([this](ui::Button&) { settingsPasswordCancel(); });
    guard.setHidden(true);
}

// The view-load steps of the proxy editions, then the web view's proxy for every edition.
void BrowseriPadViewController::startProxySettings() {
    const Edition edition = Edition::current();
    // Other editions skip the panels, so their proxy view members stay unset.
    const bool proxyEdition = edition.isProxyBrowse() || edition.isSocial();
    if (proxyEdition) {
        buildProxyViews();
        // 1. The panel shows what is stored.
        if (store::isStored()) {
            proxy.proxyHost->setText(store::text(store::kProxyHost));
            proxy.proxyPort->setText(store::text(store::kProxyPort));
            proxy.proxyUsername->setText(store::text(store::kProxyUsername));
            proxy.proxyPassword->setText(store::proxyPassword());
            // Only "YES" selects On. "DEFAULT" means the access servers and not the custom proxy
            // edited here, so it shows as Off.
            proxy.proxyEnabled->setSelectedSegmentIndex(store::enabled() == "YES" ? 1 : 0);
            std::string type = store::text(store::kProxyType);
            proxy.proxyType->setSelectedSegmentIndex(type == "HTTP" ? 0 : type == "SOCKS4" ? 1 : 2);
        } else {
            // 2. Nothing stored yet: the settings open at once.
            proxySettings();
        }
        // 3. The protocol follows the setting.
        registerFor(store::enabled());
        // 4. The proxy edition's toolbar button.
        if (edition.isProxyBrowse()) {
            const double w = view()->bounds().width();
            // The left edge is counted from the right side of the view: at a width of 1024 the
            // button spans 674 to 718.
            proxy.shieldButton = add<ui::Button>(*view(), ui::Rect(w - 350, 24, 44, 44), "Proxy");
            proxy.shieldButton->setImageName("shield.png");
            proxy.shieldButton->setAction([this](ui::Button&) { proxySettings(); });
        }
        // When the view appears, a connection through the access servers shows the overlay.
        platform::RunLoop::main().post([] {
            // The setting is read when the posted task runs, not when it is queued. The lambda
            // captures nothing, so it does not depend on the controller still being there.
            if (store::enabled() == "DEFAULT")
                if (auto* delegate = ControllerServices::shared())
                    delegate->showBusyView();
        });
    }
    // The web view's pages take the same way as every other request.
    applyProxyToWebEngine();
}

// The guarded way into the settings, used at first start, by the toolbar button and by Retry. New
// entry points should call this and not showProxySettings, which asks for no password.
void BrowseriPadViewController::proxySettings() {
    if (!store::hasSettingsPassword()) {
        showProxySettings();
        return;
    }
    // The handler receives the position in this button list, so Cancel is 0 and OK is 1.
    // Reordering the buttons means changing proxyPromptAnswered too.
    auto alert = showPrompt(PromptTag::SettingsPassword, "Password",
                            "Please enter the settings password", {"Cancel", "OK"},
                            [this](ui::AlertView& a, int index) { proxyPromptAnswered(a, index); });
    // This style gives the alert the masked input whose text proxyPromptAnswered checks.
    alert->setStyle(ui::AlertView::Style::SecureTextInput);
}

void BrowseriPadViewController::showProxySettings() {
    // buildProxyViews makes all the panels in one go, so testing this one pointer covers the rest.
    if (!proxy.proxySettingsBack)
        return;
    proxy.proxySettingsBack->setHidden(false);
    if (Edition::current().isSocial()) {
        proxy.socialSettings->setHidden(false);
        // customProxyConfig may have left the detail panel open, and the social edition starts
        // from its three choices.
        proxy.proxySettings->setHidden(true);
    } else {
        proxy.proxySettings->setHidden(false);
    }
    // Each call puts its view above the previous one, so the dimming layer must go first. Raised
    // last, it would cover the panels.
    view()->bringSubviewToFront(proxy.proxySettingsBack.get());
    view()->bringSubviewToFront(proxy.proxySettings.get());
    view()->bringSubviewToFront(proxy.socialSettings.get());
}

// Needs the views to exist, which holds for the panel buttons that lead here. The settings
// password panel is left as it is.
void BrowseriPadViewController::hideProxyPanels() {
    proxy.proxySettings->setHidden(true);
    proxy.proxySettingsBack->setHidden(true);
    proxy.socialSettings->setHidden(true);
    // Any of the four fields may hold the focus, so each one gives it up; otherwise the keyboard
    // could stay up after its panel is gone.
    proxy.proxyHost->resignFirstResponder();
    proxy.proxyPort->resignFirstResponder();
    proxy.proxyUsername->resignFirstResponder();
    proxy.proxyPassword->resignFirstResponder();
}

// Moves the panel's values into the store, closes the panels and then registers or unregisters the
// protocol. The store is written first, so the new values are in place when the protocol is
// switched.
void BrowseriPadViewController::proxySave() {
    auto& defaults = UserDefaults::standard();
    defaults.setString(store::kProxyHost, proxy.proxyHost->text());
    defaults.setString(store::kProxyPort, proxy.proxyPort->text());
    defaults.setString(store::kProxyUsername, proxy.proxyUsername->text());
    store::setProxyPassword(proxy.proxyPassword->text());
    const std::string enabled = proxy.proxyEnabled->selectedSegmentIndex() != 0 ? "YES" : "NO";
    defaults.setString(store::kProxyEnabled, enabled);
    static const char* types[] = {"HTTP", "SOCKS4", "SOCKS5"};
    int type = proxy.proxyType->selectedSegmentIndex();
    // Index 2 stores "SOCKS5", while an index outside 0 to 2, such as -1 for no selection, falls
    // back to "HTTP" and never reads past the array.
    defaults.setString(store::kProxyType, types[type >= 0 && type < 3 ? type : 0]);
    defaults.synchronize();
    hideProxyPanels();
    registerFor(enabled);
}

// Changes only the mode. The custom host, port and login stay stored, so a later switch back finds
// them.
void BrowseriPadViewController::socialAccessServers() {
    auto& defaults = UserDefaults::standard();
    defaults.setString(store::kProxyEnabled, "DEFAULT");
    defaults.synchronize();
    registerProxyURLProtocol();
    hideProxyPanels();
    if (auto* delegate = ControllerServices::shared())
        delegate->showBusyView();
}

// Swaps the social choices for the detail panel. Nothing is stored or registered until proxySave
// runs.
void BrowseriPadViewController::customProxyConfig() {
    proxy.proxySettings->setHidden(false);
    proxy.proxySettingsBack->setHidden(false);
    proxy.socialSettings->setHidden(true);
    view()->bringSubviewToFront(proxy.proxySettings.get());
}

// Like socialAccessServers, this leaves the custom proxy details in the store and changes only the
// mode.
void BrowseriPadViewController::directConnection() {
    auto& defaults = UserDefaults::standard();
    defaults.setString(store::kProxyEnabled, "NO");
    defaults.synchronize();
    unregisterProxyURLProtocol();
    hideProxyPanels();
}

void BrowseriPadViewController::settingsPasswordChange() {
    // Only a hash of the current password is kept, so the fields start empty.
    proxy.settingsPassword1->setText("");
    proxy.settingsPassword2->setText("");
    // The panel opens on top of whichever one led here. That one stays visible below, so closing
    // this panel returns to it.
    proxy.settingsPassword->setHidden(false);
    // showProxySettings raises the other panels, which would otherwise cover this one.
    view()->bringSubviewToFront(proxy.settingsPassword.get());
    proxy.settingsPassword1->becomeFirstResponder();
}

// Also the closing step after a successful save. It leaves the text alone, because
// settingsPasswordChange and settingsPasswordSave empty the fields themselves.
void BrowseriPadViewController::settingsPasswordCancel() {
    proxy.settingsPassword1->resignFirstResponder();
    proxy.settingsPassword2->resignFirstResponder();
    proxy.settingsPassword->setHidden(true);
}

void BrowseriPadViewController::settingsPasswordSave() {
    const std::string first = proxy.settingsPassword1->text();
    const std::string second = proxy.settingsPassword2->text();
    // The comparison comes before the empty test so that one blank field cannot remove the
    // password: "" with "abc" is a mismatch, and only two blank fields reach the removal. A
    // mismatch leaves the panel open for another try.
    if (first != second) {
        showPrompt(PromptTag::None, "Passwords do no match", "", {"Close"});
    } else if (first.empty()) {
        store::removeSettingsPassword();
        showPrompt(PromptTag::None, "Password Removed", "", {"Close"});
        settingsPasswordCancel();
    } else if (store::setSettingsPassword(first)) {
        showPrompt(PromptTag::None, "Password Set", "", {"Close"});
        settingsPasswordCancel();
    } else {
        // The panel stays open here too, as settingsPasswordCancel is not called.
        showPrompt(PromptTag::None, "Password Not Saved",
                   "The password could not be stored in the keychain.", {"Close"});
    }
    // Runs after all four outcomes, so a typed password never stays in the fields, even when the
    // panel remains open.
    proxy.settingsPassword1->setText("");
    proxy.settingsPassword2->setText("");
    UserDefaults::standard().synchronize();
    proxy.settingsPassword1->resignFirstResponder();
    proxy.settingsPassword2->resignFirstResponder();
}

// Writes empty or default values over the proxy settings and removes the settings password, so the
// next call to proxySettings opens without a prompt.
void BrowseriPadViewController::clearProxySettings() {
    auto& defaults = UserDefaults::standard();
    defaults.setString(store::kProxyHost, "");
    defaults.setString(store::kProxyPort, "");
    defaults.setString(store::kProxyUsername, "");
    store::setProxyPassword("");
    defaults.setString(store::kProxyEnabled, "NO");
    defaults.setString(store::kProxyType, "HTTP");
    store::removeSettingsPassword();
    defaults.synchronize();
    // The fields are created together with this panel, so one check covers them. Without this
    // reset the panel would still show the old values, and Save would write them back.
    if (proxy.proxySettings) {
        proxy.proxyHost->setText("");
        proxy.proxyPort->setText("");
        proxy.proxyUsername->setText("");
        proxy.proxyPassword->setText("");
        // Segment 0 in both controls matches the "NO" and "HTTP" stored above.
        proxy.proxyEnabled->setSelectedSegmentIndex(0);
        proxy.proxyType->setSelectedSegmentIndex(0);
    }
    unregisterProxyURLProtocol();
    showPrompt(PromptTag::None, "", "Settings Cleared", {"OK"});
}

// One handler serves the whole chain of prompts, with the tag telling which one was answered. A
// wrong password leads to IncorrectPassword, from there to ClearSettings or back to the password
// prompt. Button 0 is Cancel in each prompt and ends the chain.
void BrowseriPadViewController::proxyPromptAnswered(ui::AlertView& alert, int index) {
    switch (static_cast<PromptTag>(alert.tag())) {
    case PromptTag::SettingsPassword:
        if (index != 1)
            break;
        if (store::checkSettingsPassword(alert.text()))
            showProxySettings();
        else
            showPrompt(PromptTag::IncorrectPassword, "Incorrect Password", "",
                       {"Cancel", "Clear Settings", "Retry"},
                       [this](ui::AlertView& a, int i) { proxyPromptAnswered(a, i); });
        break;
    case PromptTag::IncorrectPassword:
        // Button 1 only asks for confirmation; the wipe waits for the next prompt. Button 2 goes
        // back through proxySettings, so the password is asked for again.
        if (index == 1)
            showPrompt(PromptTag::ClearSettings, "Clear Settings", kClearMessage,
                       {"Cancel", "Clear Settings"},
                       [this](ui::AlertView& a, int i) { proxyPromptAnswered(a, i); });
        else if (index == 2)
            proxySettings();
        break;
    case PromptTag::ClearSettings:
        // Only the second "Clear Settings" press, on the confirmation, gets here.
        if (index == 1)
            clearProxySettings();
        break;
    default:
        break;
    }
}

} // namespace kestrel
