// The controller's Usenet operations: the server settings panel, the download button and
// table, and the way a handed-over .nzb becomes a download.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "controller/BrowseriPadViewController.h"
#include "core/Editions.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"
#include "usenet/NNTPDownload.h"
#include "usenet/NzbSettings.h"
#include "usenet/parse_nzb.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

namespace {

// Larger than any .nzb a poster makes; what is larger is not one.
constexpr std::uintmax_t kMaxNzbBytes = 256u << 20;

template <class T, class... Args> std::shared_ptr<T> make(ui::View& parent, Args&&... args) {
    auto v = std::make_shared<T>(std::forward<Args>(args)...);
    parent.addSubview(v);
    return v;
}

bool folderHoldsFiles(const std::string& path) {
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            return true;
    return false;
}

// The name a handed-over .nzb waits under: a plain file name ending in ".nzb" that no other
// waiting one has.
std::string incomingName(const std::string& folder, const std::string& given) {
    std::string name = file_safe_name(given);
    if (name.empty())
        name = "download.nzb";
    const std::string lower = platform::text::lower(name);
    if (!lower.ends_with(".nzb"))
        name += ".nzb";
    std::string stem = name.substr(0, name.size() - 4);
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(folder + "/" + name, ec)); ++n)
        name = stem + "-" + std::to_string(n) + ".nzb";
    return name;
}

} // namespace

void BrowseriPadViewController::buildUsenetViews() {
    auto& root = *view_;
    const double w = root.frame().width(), h = root.frame().height();
    usenet.dlButton = make<ui::Button>(root, ui::Rect(10, h - 54, 110, 44), "Downloads");
    usenet.dlButton->setHidden(true);
    usenet.dlButton->setAction([this](ui::Button&) { dlButton(); });
    usenet.dlTable = make<ui::TableView>(root, ui::Rect(0, 72, w, h - 130));
    usenet.dlTable->setHidden(true);

    const double pw = std::min(300.0, w - 20);
    usenet.nzbSettings = make<ui::View>(root, ui::Rect((w - pw) / 2, 60, pw, 470));
    usenet.nzbSettings->setBackgroundColor(ui::Color::rgb(0.15f, 0.15f, 0.15f, 0.95f));
    usenet.nzbSettings->setCornerRadius(8);
    usenet.nzbSettings->setHidden(true);
    auto& panel = *usenet.nzbSettings;
    auto title = make<ui::Label>(panel, ui::Rect(10, 8, pw - 20, 30), "Usenet Server");
    title->setTextColor(ui::Color::white());
    title->setBold(true);
    double y = 44;
    auto field = [&](const char* placeholder) {
        auto f = make<ui::TextField>(panel, ui::Rect(10, y, pw - 20, 34));
        f->setPlaceholder(placeholder);
        y += 40;
        return f;
    };
    usenet.nzbHost = field("Host");
    usenet.nzbPort = field("Port");
    usenet.nzbUsername = field("Username");
    usenet.nzbPassword = field("Password");
    usenet.nzbPassword->setSecureTextEntry(true);
    usenet.nzbThreads = field("Connections");
    usenet.nzbSpeedLimit = field("Speed limit (KiB/s)");
    usenet.nzbTrust = field("Trusted certificate (PEM file)");
    usenet.nzbSsl = make<ui::Switch>(panel, ui::Rect(10, y, 80, 34), "SSL");
    y += 44;
    usenet.nzbError = make<ui::Label>(panel, ui::Rect(10, y, pw - 20, 30), "");
    usenet.nzbError->setTextColor(ui::Color::white());
    y += 36;
    usenet.nzbSave = make<ui::Button>(panel, ui::Rect(10, y, 130, 40), "Save");
    usenet.nzbSave->setAction([this](ui::Button&) { nzbSave(); });
    usenet.nzbCancel = make<ui::Button>(panel, ui::Rect(pw - 140, y, 130, 40), "Cancel");
    usenet.nzbCancel->setAction([this](ui::Button&) {
        if (auto* focused = ui::Window::shared().focusedField())
            focused->resignFirstResponder();
        usenet.nzbSettings->setHidden(true);
    });
}

void BrowseriPadViewController::usenetViewDidLoad() {
    if (!Edition::current().isNzb())
        return;
    // The panel shows what is stored; the password comes from the keychain.
    if (NzbSettings::configured()) {
        const NzbSettings s = NzbSettings::load();
        usenet.nzbHost->setText(s.host);
        usenet.nzbPort->setText(s.port);
        usenet.nzbUsername->setText(s.username);
        usenet.nzbPassword->setText(s.password);
        usenet.nzbThreads->setText(s.threads);
        usenet.nzbSpeedLimit->setText(s.speedLimit);
        usenet.nzbTrust->setText(s.trustFile);
        usenet.nzbSsl->setOn(s.ssl);
    } else {
        NzbSettings::movePasswordToKeychain();
    }
    if (folderHoldsFiles(NNTPDownload::incomingFolder()))
        showPrompt(PromptTag::NzbResume, "Resume", "Would you like to resume downloads?",
                   {"Cancel", "OK"}, [this](platform::ui::AlertView&, int index) {
                       if (index == 1) {
                           startNzbs();
                           showServerTest();
                       }
                   });
}

void BrowseriPadViewController::startNzbs() {
    if (!Edition::current().isNzb())
        return;
    // One engine at a time works on the waiting files.
    usenet.nzbDownload.reset();
    usenet.serverTestWanted = false;
    usenet.nzbDownload = std::make_shared<NNTPDownload>(usenet.dlTable);
    usenet.nzbDownload->onAllComplete = [this] { updateGrid(); };
    // The server test runs on the download's monitor thread; its answer comes back here.
    usenet.nzbDownload->onServerTest = [this] {
        if (usenet.serverTestWanted)
            showServerTest();
    };
    usenet.dlButton->setBackgroundImageName("greyButton.png");
    usenet.dlButton->setHidden(false);
    usenet.dlTable->reloadData();
}

void BrowseriPadViewController::showServerTest() {
    // The download asks its server on its own thread; until it knows, the answer is awaited
    // and shown when it comes (the window never waits for the network).
    if (usenet.nzbDownload &&
        usenet.nzbDownload->serverState() == NNTPDownload::ServerState::Testing) {
        usenet.serverTestWanted = true;
        return;
    }
    usenet.serverTestWanted = false;
    if (usenet.nzbDownload && usenet.nzbDownload->monitorRunning()) {
        klog("SERVER OK");
        usenet.nzbError->setText("");
        usenet.dlTable->reloadData();
        usenet.dlTable->setHidden(false);
        return;
    }
    klog("SERVER DEAD");
    // The alert keeps its short text; the panel it leads to says what went wrong (a refused
    // login, a certificate not trusted, a TLS port spoken to in plain...).
    const std::string why =
        usenet.nzbDownload ? usenet.nzbDownload->serverError() : std::string("not started");
    klog("Usenet server: %@", why);
    usenet.nzbError->setText(why);
    usenet.dlButton->setHidden(true);
    ui::AlertView::create("Could not connect.", "Please check connection settings", "Cancel")
        ->show();
    showNzbSettings();
}

void BrowseriPadViewController::dlButton() {
    const bool show = usenet.dlTable->hidden();
    if (show)
        usenet.dlTable->reloadData();
    usenet.dlTable->setHidden(!show);
}

void BrowseriPadViewController::nzbSave() {
    NzbSettings s;
    s.host = usenet.nzbHost->text();
    s.port = usenet.nzbPort->text();
    s.username = usenet.nzbUsername->text();
    s.password = usenet.nzbPassword->text();
    s.threads = usenet.nzbThreads->text();
    s.speedLimit = usenet.nzbSpeedLimit->text();
    s.trustFile = usenet.nzbTrust->text();
    s.ssl = usenet.nzbSsl->isOn();
    if (!s.save())
        ui::AlertView::create("Password Not Stored",
                              "The password could not be stored in the keychain.", "Close")
            ->show();
    if (auto* focused = ui::Window::shared().focusedField())
        focused->resignFirstResponder();
    usenet.nzbSettings->setHidden(true);
    // .nzb files that waited for a server start now rather than at the next start.
    if (Edition::current().isNzb() && usenet.dlButton->hidden() &&
        folderHoldsFiles(NNTPDownload::incomingFolder())) {
        startNzbs();
        showServerTest();
    }
}

void BrowseriPadViewController::showNzbSettings() {
    usenet.nzbSettings->setHidden(false);
    view_->bringSubviewToFront(usenet.nzbSettings.get());
}

void BrowseriPadViewController::acceptNzb(const std::string& data, const std::string& fileName) {
    if (!Edition::current().isNzb())
        return;
    // 1. It waits in the incoming folder.
    const std::string incoming = NNTPDownload::incomingFolder();
    std::error_code ec;
    fs::create_directories(incoming, ec);
    if (ec)
        klog("cannot create dir");
    const std::string name = incomingName(incoming, fileName);
    const std::string path = platform::formatLog("%@/%@", {incoming, name});
    if (!platform::writeFileAtomically(path, data)) {
        klog("cannot store %@ in %@", name, incoming);
        ui::AlertView::create("Cannot Download", name + " could not be stored.", "Close")->show();
        return;
    }
    klog("nzb %@ waiting", name);
    // 2. Without a server it waits until one is configured.
    if (!NzbSettings::configured()) {
        showNzbSettings();
        ui::AlertView::create("Usenet Configuration", "Please configure the usenet server",
                              "Cancel")
            ->show();
        return;
    }
    // 3. A download that runs takes it at once; otherwise one starts with it.
    if (usenet.dlButton->hidden() || !usenet.nzbDownload)
        startNzbs();
    else
        usenet.nzbDownload->addNzb(path);
    // 4. The table, or why there is none.
    showServerTest();
}

bool BrowseriPadViewController::acceptNzbFile(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > kMaxNzbBytes) {
        klog("cannot read %@: %@", path, ec ? ec.message() : std::string("too large for a .nzb"));
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    if (in.is_open())
        data << in.rdbuf();
    if (!in.is_open() || in.bad()) {
        klog("cannot read %@", path);
        return false;
    }
    acceptNzb(data.str(), fs::path(path).filename().string());
    return true;
}

} // namespace kestrel
