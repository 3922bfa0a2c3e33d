// Sending the page shown to the reader's Kindle: the companion service's converter turns the
// page into a book and mails it to the address the user keeps in the Kindle settings panel.
#include <optional>
#include <string>
#include <string_view>

#include "controller/BrowseriPadViewController.h"
#include "core/Companion.h"
#include "core/Config.h"
#include "core/Editions.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/net/URLConnection.h"

namespace kestrel {

using platform::klog;
using platform::UserDefaults;
namespace net = platform::net;
namespace ui = platform::ui;

namespace {

// kindleSave writes under this key, and kindleStart and sendKindleFor read it, so the three must
// use the same one.
constexpr const char* kKindleEmailKey = "kindleEmail";
// The Kindle service delivers free of charge what is mailed to this domain (over Wi-Fi).
constexpr const char* kFreeDeliveryDomain = "free.kindle.com";

// Cuts blanks at both ends and keeps inner ones: in "  a b " the first kept character is at 2 and
// the last at 4, giving the three characters "a b". Text of blanks alone gives an empty string.
std::string trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

} // namespace

// Collects the converter's answer and hands it to the controller once.
class KindleRequestReceiver : public net::URLConnectionDelegate {
public:
    explicit KindleRequestReceiver(BrowseriPadViewController& controller)
        : controller_(controller) {}

    // The receiver is used again for each request, so what an earlier one left must be cleared
    // before a new connection starts.
    void begin() {
        body_.clear();
        status_ = 0;
    }
    void didReceiveResponse(net::URLConnection&, const net::URLResponse& response) override {
        // Each response starts an empty body, so bytes that came with an earlier response on the
        // same connection do not mix with this one.
        body_.clear();
        status_ = response.statusCode;
    }
    void didReceiveData(net::URLConnection&, std::string_view data) override { body_.append(data); }
    void didFailWithError(net::URLConnection&, const net::URLError& error) override {
        // Whatever part of the body had arrived is left out: an empty body together with an error
        // is what kindleAnswered treats as a failed send.
        controller_.kindleAnswered("", error);
    }
    void didFinishLoading(net::URLConnection& c) override {
        // A server error page is not the converter's answer.
        if (status_ >= 400) {
            net::URLError error;
            error.code = net::error::badServerResponse;
            error.message = "HTTP " + std::to_string(status_);
            // Read from the connection before kindleAnswered is called, since that call gives up
            // the controller's hold on the connection. The connection is not used afterwards.
            error.url = c.currentRequest().url;
            controller_.kindleAnswered("", error);
            return;
        }
        controller_.kindleAnswered(std::move(body_), std::nullopt);
    }

private:
    BrowseriPadViewController& controller_;
    std::string body_;
    int status_ = 0;
};

// Both the constructor and the destructor are defined here, where KindleRequestReceiver is a
// complete type, because the state owns a receiver through a unique_ptr.
KindleState::KindleState() = default;

// A running request holds a bare pointer to the receiver. Cancelling in the destructor's body
// comes before the members are destroyed, so no answer reaches a receiver that is gone.
KindleState::~KindleState() {
    if (request)
        request->cancel();
}

// Built once, with the panel as the mark; each method that touches these views calls this first.
// Both views start hidden and stay so until kindleSettings shows them.
void BrowseriPadViewController::buildKindleViews() {
    if (kindle.kindleSettingsPanel)
        return;
    auto& root = *view();
    ui::Rect bounds = root.bounds();
    kindle.settingsBackdrop = std::make_shared<ui::View>(bounds);
    kindle.settingsBackdrop->setBackgroundColor(ui::Color::black());
    kindle.settingsBackdrop->setAlpha(0.6);
    kindle.settingsBackdrop->setHidden(true);
    root.addSubview(kindle.settingsBackdrop);

    double w = 300, h = 150;
    // Centred in the controller's view: in a width of 1024 the 300 wide panel starts at (1024 -
    // 300) / 2 = 362.
    kindle.kindleSettingsPanel = std::make_shared<ui::View>(
        ui::Rect((bounds.width() - w) / 2, (bounds.height() - h) / 2, w, h));
    kindle.kindleSettingsPanel->setBackgroundColor(ui::Color::white());
    kindle.kindleSettingsPanel->setHidden(true);
    root.addSubview(kindle.kindleSettingsPanel);

    auto title = std::make_shared<ui::Label>(ui::Rect(10, 8, w - 20, 24));
    title->setText("Kindle e-mail address");
    title->setBold(true);
    kindle.kindleSettingsPanel->addSubview(title);
    kindle.kindleEmail = std::make_shared<ui::TextField>(ui::Rect(10, 40, w - 20, 32));
    kindle.kindleEmail->setPlaceholder("name@free.kindle.com");
    // The return key does the same as the Save button.
    kindle.kindleEmail->onReturn = [this](ui::TextField&) { kindleSave(); };
    kindle.kindleSettingsPanel->addSubview(kindle.kindleEmail);
    kindle.kindleDotComButton = std::make_shared<ui::Button>(
        ui::Rect(10, 90, 170, 44), std::string("@") + kFreeDeliveryDomain);
    kindle.kindleDotComButton->setAction([this](ui::Button&) { kindleDotCom(); });
    kindle.kindleSettingsPanel->addSubview(kindle.kindleDotComButton);
    kindle.kindleSaveButton = std::make_shared<ui::Button>(ui::Rect(w - 110, 90, 100, 44), "Save");
    kindle.kindleSaveButton->setAction([this](ui::Button&) { kindleSave(); });
    kindle.kindleSettingsPanel->addSubview(kindle.kindleSaveButton);
}

// An address kept from an earlier run fills the field quietly. With none, or an empty one, the
// settings panel opens at once.
void BrowseriPadViewController::kindleStart() {
    buildKindleViews();
    auto stored = UserDefaults::standard().stringForKey(kKindleEmailKey);
    if (stored && !stored->empty())
        kindle.kindleEmail->setText(*stored);
    else
        kindleSettings();
}

ui::BarItem BrowseriPadViewController::kindleToolbarItem() {
    ui::BarItem item;
    item.title = "Kindle";
    item.imageName = "icon_kindle_20px@2x.png";
    item.width = 35;
    item.action = [this](ui::BarItem&) { sendKindle(); };
    return item;
}

void BrowseriPadViewController::kindleSettings() {
    buildKindleViews();
    kindle.settingsBackdrop->setHidden(false);
    kindle.kindleSettingsPanel->setHidden(false);
    // The panel sits on the backdrop: both come to the front, the panel last.
    view()->bringSubviewToFront(kindle.settingsBackdrop.get());
    view()->bringSubviewToFront(kindle.kindleSettingsPanel.get());
}

// Completes the text in the field and does not store it; that is left to kindleSave.
void BrowseriPadViewController::kindleDotCom() {
    buildKindleViews();
    // A domain typed already (or half of one) is replaced, not doubled.
    std::string name = kindle.kindleEmail->text();
    // "reader@free" becomes "reader". Without an '@' the search gives npos, and substr then takes
    // the whole text. Blanks are trimmed afterwards, so none remains before the '@' that is added.
    name = trimmed(name.substr(0, name.find('@')));
    kindle.kindleEmail->setText(name + "@" + kFreeDeliveryDomain);
}

// The text is stored trimmed but otherwise as typed. An empty one is stored too and counts as no
// address, so the next sendKindle opens the panel again.
void BrowseriPadViewController::kindleSave() {
    buildKindleViews();
    auto& defaults = UserDefaults::standard();
    defaults.setString(kKindleEmailKey, trimmed(kindle.kindleEmail->text()));
    defaults.synchronize();
    kindle.kindleEmail->resignFirstResponder();
    kindle.kindleSettingsPanel->setHidden(true);
    kindle.settingsBackdrop->setHidden(true);
}

std::string BrowseriPadViewController::kindleRequestAddress(const std::string& email,
                                                            const std::string& pageAddress) {
    // Both values are escaped whole, so that neither can add to or end the converter's query.
    return companion::kindleURL(
        companion::fill(companion::kKindle,
                        {companion::percentEscape(email), companion::percentEscape(pageAddress)}));
}

// With no page open the address is empty, and sendKindleFor stops there with a log line.
void BrowseriPadViewController::sendKindle() {
    sendKindleFor(browser.webView ? browser.webView->requestUrl() : std::string());
}

void BrowseriPadViewController::openAndSendKindle(const std::string& address) {
    if (!browser.addressBar)
        return;
    browser.addressBar->setText(address);
    gotoAddress();
    // The address is read back from the bar after gotoAddress, so the converter gets what the bar
    // then holds and not the argument. The page need not have loaded, because the request carries
    // its address and not its contents.
    sendKindleFor(browser.addressBar->text());
}

// Both ways of sending meet here. The page and the stored e-mail address are checked before a
// running request is touched, so a send that cannot go ahead leaves an earlier one alone.
void BrowseriPadViewController::sendKindleFor(const std::string& pageAddress) {
    if (pageAddress.empty()) {
        klog("no page to send to Kindle");
        return;
    }
    // The stored address is used, not the field's text, so something typed but not saved has no
    // effect.
    auto stored = UserDefaults::standard().stringForKey(kKindleEmailKey);
    std::string email = stored ? trimmed(*stored) : std::string();
    if (email.empty()) {
        // Nowhere to send the book: ask for the address first.
        klog("no Kindle address stored");
        kindleSettings();
        return;
    }
    // A new send replaces the one still running. Both would write into the same receiver, so the
    // old one is cancelled before begin clears it.
    if (kindle.request) {
        kindle.request->cancel();
        kindle.request.reset();
    }
    std::string address = kindleRequestAddress(email, pageAddress);
    klog("Request: %@", address);
    net::URLRequest request(address);
    request.trustedCertificateFile = Config::shared().companionSecureCertificate;
    request.handleCookies = false;
    if (!kindle.receiver)
        kindle.receiver = std::make_unique<KindleRequestReceiver>(*this);
    kindle.receiver->begin();
    // When a send replaces another, the prompt may still be up from the first and is kept, so one
    // dismissal is enough.
    if (!kindle.pleaseWait) {
        kindle.pleaseWait = ui::AlertView::create("", "Please wait . . .", "");
        kindle.pleaseWait->show();
    }
    // The connection gets a bare pointer; the receiver stays owned by the kindle state, which
    // outlasts the request.
    kindle.request = net::URLConnection::create(std::move(request), kindle.receiver.get());
}

// Success and failure both end here. The request and the wait prompt are cleared first, so that
// the result is not shown on top of the prompt and a new send finds neither of them.
void BrowseriPadViewController::kindleAnswered(const std::string& body,
                                               const std::optional<net::URLError>& error) {
    kindle.request.reset();
    if (kindle.pleaseWait) {
        kindle.pleaseWait->dismissWithButtonIndex(-1);
        kindle.pleaseWait.reset();
    }
    if (body.empty()) {
        if (!error)
            return;
        klog("Fail %@", error->message);
        ui::AlertView::create("Error", "Failed to send ebook", "Close")->show();
        return;
    }
    // A body that arrived whole can still report that the conversion failed, so its text decides
    // between the two messages.
    if (companion::kindleAnswerFailed(body))
        ui::AlertView::create("Error", "Could not parse page", "Close")->show();
    else
        ui::AlertView::create("Sent!", "The page has been sent to your Kindle!", "Close")->show();
}

} // namespace kestrel
