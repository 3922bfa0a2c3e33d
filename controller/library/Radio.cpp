// The radio edition's station screen: the station tiles with their cascading fade-in, the
// tab bar, the animated four-letter title and the periodic now-playing request. What the
// other tabs do is not settled: their operations are named and do nothing.
#include <nlohmann/json.hpp>

#include "controller/BrowseriPadViewController.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "core/Utilities.h"
#include "downloads/CustomURLConnection.h"
#include "library/MusicLists.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/net/URLConnection.h"

namespace kestrel {

namespace ui = platform::ui;
using platform::klog;

namespace {

// Every station tile has this size. The cell's parts are laid out from it: a picture of 150 by
// 100, a name label of 150 by 30 below it, and a progress bar 130 wide at y = 90, over the
// picture's lower edge.
constexpr double kStationTileWidth = 150, kStationTileHeight = 130;
constexpr const char* kNowPlayingPath = "backend/nowjson.php";
// Seconds from one periodic request to the next, counted from the asking and not from the answer.
constexpr double kNowPlayingInterval = 20;

// Station colours for a list that brings none: the edition's green first.
constexpr const char* kPalette[] = {"#7CC110", "#E8541E", "#1E88E5",
                                    "#8E24AA", "#F9A825", "#00897B"};

// The station tile: picture, name label, progress and the stream's address.
class WavoraGridViewCell : public ui::GridCell {
public:
    explicit WavoraGridViewCell(ui::Rect frame) : ui::GridCell(frame) {
        imageView =
            std::make_shared<ui::ImageView>(ui::Rect(0, 0, frame.width(), frame.height() - 30));
        textLabel =
            std::make_shared<ui::Label>(ui::Rect(0, frame.height() - 30, frame.width(), 30));
        textLabel->setTextColor(ui::Color::white());
        progress = std::make_shared<ui::ProgressView>(
            ui::Rect(10, frame.height() - 40, frame.width() - 20, 6));
        progress->setHidden(true);
        addSubview(imageView);
        addSubview(textLabel);
        addSubview(progress);
    }
    std::shared_ptr<ui::ImageView> imageView;
    std::shared_ptr<ui::Label> textLabel;
    std::shared_ptr<ui::ProgressView> progress;
    std::string url;
};

} // namespace

// Keeps the radio service's now-playing answer.
class NowPlayingReceiver : public CustomURLConnectionDelegate {
public:
    // Keeps a plain reference, so the controller must outlive the receiver. The controller holds
    // the receiver in its own music state.
    explicit NowPlayingReceiver(BrowseriPadViewController& c) : c_(c) {}
    // An answer may come in several pieces. They are only collected here, and parsing waits for
    // the end of the load, because a part of a JSON text does not parse.
    void connectionDidReceiveData(CustomURLConnection&, std::string_view data) override {
        body_.append(data);
    }
    void connectionDidFailWithError(CustomURLConnection& connection,
                                    const platform::net::URLError& error) override {
        // A failure drops the partial text but leaves nowPlayingRecord alone, so the last good
        // answer stays in place.
        klog("Fail %@", error.message);
        body_.clear();
        release(connection);
    }
    void connectionDidFinishLoading(CustomURLConnection& connection) override {
        // The text is parsed before the buffer is emptied, and the buffer is emptied whatever the
        // result, so the next answer does not get appended to this one. Text that is no JSON
        // object leaves the previous record as it was.
        auto json = platform::parseJson(body_);
        body_.clear();
        if (json.is_discarded() || !json.is_object())
            klog("nowplaying: the answer is no JSON object");
        else
            c_.music.nowPlayingRecord = std::move(json);
        release(connection);
    }

private:
    // Drops the controller's connection only if it is still the one reporting. A late report from
    // a connection that was already replaced must not discard its successor. Both callers do this
    // last, since the reset may destroy the object behind their reference.
    void release(CustomURLConnection& connection) {
        if (c_.music.nowPlayingConnection.get() == &connection)
            c_.music.nowPlayingConnection.reset();
    }
    BrowseriPadViewController& c_;
    std::string body_;
};

// Runs work once after a delay. A scheduler set in music.after takes the place of the main run
// loop, so the fades, the title and the polling all follow it when they go through here.
void BrowseriPadViewController::after(double seconds, std::function<void()> work) {
    if (music.after)
        music.after(seconds, std::move(work));
    else
        platform::RunLoop::main().schedule(seconds, std::move(work));
}

// ---- Start ---------------------------------------------------------------------------

void BrowseriPadViewController::startRadio() {
    // Needs the view, the video grid and the mp3 table to exist already. The bars and pages are
    // built first, then the stations are loaded, and only then is a tab selected, because that
    // selection reads the top bar's frame and fills the grid.
    auto& root = *view_;
    const double w = root.frame().width(), h = root.frame().height();
    library.videoGrid->setHidden(true);
    music.mp3Table->setHidden(true);
    music.topBar = std::make_shared<ui::View>(ui::Rect(0, 0, w, 60));
    root.addSubview(music.topBar);
    for (int i = 0; i < 4; ++i) {
        // Four labels of 30 make 120, centred by starting 60 left of the middle: at a width of
        // 1024 they begin at 452, 482, 512 and 542.
        auto label = std::make_shared<ui::Label>(ui::Rect(w / 2 - 60 + i * 30, 12, 30, 36));
        label->setTextColor(ui::Color::white());
        label->setFontSize(28);
        label->setBold(true);
        label->setAlignment(ui::TextAlignment::Center);
        music.topBar->addSubview(label);
        music.titleLabels.push_back(label);
    }
    // The loop goes over the addresses of the members so that each one receives its new view. A
    // page fills the space between the bars: with a height of 768 it is 658 high and runs from 60
    // to 718, where the tab bar begins.
    for (auto* v :
         {&music.playListView, &music.searchView, &music.starredView, &music.playlistMaker}) {
        *v = std::make_shared<ui::View>(ui::Rect(0, 60, w, h - 110));
        (*v)->setHidden(true);
        root.addSubview(*v);
    }
    music.tabBar = std::make_shared<ui::Toolbar>(ui::Rect(0, h - 50, w, 50));
    std::vector<ui::BarItem> items;
    // These titles are also the keys that tabBarDidSelectItem compares, so a renamed tab must be
    // renamed there too.
    for (const char* title : {"PLAY", "FIND", "STATION", "LOVE", "MAKE"}) {
        ui::BarItem item;
        item.title = title;
        item.action = [this](ui::BarItem& it) { tabBarDidSelectItem(it.title); };
        items.push_back(std::move(item));
    }
    music.tabBar->setItems(std::move(items));
    root.addSubview(music.tabBar);
    loadStations();
    tabBarDidSelectItem("STATION");
}

// The stations the screen shows: the companion service's station list, each with a colour
// of the edition's palette. A list that cannot be had leaves the screen empty.
void BrowseriPadViewController::loadStations() {
    std::optional<platform::net::URLError> error;
    platform::net::URLResponse response;
    // The request is synchronous: the calling thread waits here, and startRadio with it, until the
    // service answers or fails.
    std::string body = platform::net::sendSynchronousRequest(
        platform::net::URLRequest(companion::baseURL(companion::kStationList)), &response, &error);
    // Returning before the clear below means that a failed load keeps the stations already held.
    if (error || response.statusCode >= 400) {
        klog("Fail %@", error ? error->message : "HTTP " + std::to_string(response.statusCode));
        return;
    }
    music.stations.clear();
    auto list = stationsFromText(body);
    // Entry 0 of the parsed list is not taken, so a list of one entry or none yields no stations.
    // The colour index is i - 1: entry 1 gets the first of the six colours, and entry 7 gets it
    // again, as 6 % 6 is 0.
    for (size_t i = 1; i < list.size(); ++i) {
        const auto& e = list[i];
        std::string name = entryValue(e, "title");
        music.stations.emplace_back(entryValue(e, "filename"), name, "",
                                    kPalette[(i - 1) % std::size(kPalette)], name);
    }
}

// ---- Tiles ---------------------------------------------------------------------------

std::shared_ptr<ui::GridCell> BrowseriPadViewController::stationTile(int index) {
    // Builds a new tile on each call. An index outside the list returns it blank and leaves the
    // fade delay unchanged.
    auto tile =
        std::make_shared<WavoraGridViewCell>(ui::Rect(0, 0, kStationTileWidth, kStationTileHeight));
    if (index < 0 || static_cast<size_t>(index) >= music.stations.size())
        return tile;
    const WavoraStation& station = music.stations[static_cast<size_t>(index)];
    // 1. The name on the station's colour.
    tile->setTitle(station.name);
    tile->url = station.stream;
    tile->textLabel->setText(station.name);
    // The palette's colours start with "#", which is removed because colorWithHexString is given
    // bare digits here, as for the top bar.
    tile->textLabel->setBackgroundColor(
        Utilities::colorWithHexString(platform::text::replaceAll(station.colour, "#", "")));
    // 2. Transparent now, faded in after the delay.
    tile->setAlpha(0);
    // The timer holds the tile weakly: a tile the grid has dropped by then is not kept alive, and
    // its fade is skipped.
    std::weak_ptr<ui::GridCell> weak = tile;
    // The delay is read before it grows, so after a reset the first three tiles wait 0, 0.1 and
    // 0.2 seconds.
    after(music.fadeDelay, [weak] {
        if (auto t = weak.lock())
            ui::View::animate(0.3, [&] { t->setAlpha(1); });
    });
    // 3. The next tile a tenth of a second later.
    music.fadeDelay += 0.1f;
    return tile;
}

// A station's stream plays through the movie player.
void BrowseriPadViewController::didSelectStation(int index) {
    if (index < 0 || static_cast<size_t>(index) >= music.stations.size())
        return;
    const WavoraStation& station = music.stations[static_cast<size_t>(index)];
    klog("station: %@", station.name);
    playStation(makeEntry(station.stream, "", "", "", station.name));
    // What the station plays is asked for while one plays: about this station, at once.
    music.nowPlayingStation = station.name;
    // getNowPlaying schedules itself again, so it may be started only once; a second start would
    // add a second chain of timers. Later choices send one extra request instead. With a second
    // station chosen after 5 seconds, requests go out at 0, 5, 20 and 40.
    if (!music.nowPlayingPolling) {
        music.nowPlayingPolling = true;
        getNowPlaying();
    } else {
        askNowPlaying();
    }
}

// ---- Tab bar -------------------------------------------------------------------------

void BrowseriPadViewController::tabBarDidSelectItem(const std::string& title) {
    klog("tab item: %@", title);
    // Each selection runs either the show or the hide operation of every other tab, so there is no
    // record of the tab that was open before.
    title == "PLAY" ? showPlayList() : hidePlayList();
    title == "FIND" ? showSearch() : hideSearch();
    if (title == "STATION") {
        // Must come before the grid is refreshed. Otherwise the cascade would go on from the last
        // tile's delay: after 30 tiles the next one would wait about 3 seconds.
        music.fadeDelay = 0;
        music.topBar->setBackgroundColor(Utilities::colorWithHexString("7CC110"));
        showStationGrid();
        library.videoGrid->setHidden(false);
        library.videoGrid->setAlpha(1);
        music.mp3Table->setHidden(true);
    } else {
        // The grid is only made transparent here, which is why the STATION branch sets its alpha
        // back to 1 as well as unhiding it.
        library.videoGrid->setAlpha(0);
    }
    title == "LOVE" ? showStarred() : hideStarred();
    title == "MAKE" ? showPlaylistMaker() : hidePlaylistMaker();
}

void BrowseriPadViewController::showStationGrid() {
    // The grid starts under the top bar and leaves 50 for the tab bar: with a view 768 high and a
    // bar of 60 it is 658 high.
    const double top = music.topBar->frame().y() + music.topBar->frame().height();
    auto f = library.videoGrid->frame();
    library.videoGrid->setFrame(ui::Rect(
        f.x(), top, f.width(), view_->frame().height() - music.topBar->frame().height() - 50));
    updateGrid();
    library.videoGrid->setHidden(false);
    browser.browserView->setHidden(true);
    setWavoraText("DJPL");
}

// ---- Title ---------------------------------------------------------------------------

std::string BrowseriPadViewController::genRandStringLength(int count) {
    static const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // One generator per thread, seeded on first use, so calls share no state across threads and
    // need no lock.
    static thread_local std::mt19937 random{std::random_device{}()};
    // Both bounds are inclusive, which matches the indexes of the 26 letters.
    std::uniform_int_distribution<int> pick(0, 25);
    std::string out;
    for (int i = 0; i < count; ++i)
        out += letters[static_cast<size_t>(pick(random))];
    return out;
}

void BrowseriPadViewController::setWavoraText(const std::string& text) {
    for (size_t i = 0; i < music.titleLabels.size() && i < 4; ++i) {
        std::weak_ptr<ui::Label> weak = music.titleLabels[i];
        // Each label shows two random letters and then its own, one label a tenth behind the
        // other: the first changes at 0.1, 0.5 and 0.9 seconds, the fourth at 0.4, 0.8 and 1.2.
        const double base = 0.1 * static_cast<double>(i + 1);
        // A text shorter than four letters blanks the labels left over, and letters after the
        // fourth are ignored.
        const std::string letter = i < text.size() ? text.substr(i, 1) : std::string();
        for (double at : {base, base + 0.4})
            after(at, [weak] {
                if (auto l = weak.lock())
                    l->setText(genRandStringLength(1));
            });
        after(base + 0.8, [weak, letter] {
            if (auto l = weak.lock())
                l->setText(letter);
        });
    }
}

// ---- Now playing ---------------------------------------------------------------------

void BrowseriPadViewController::getNowPlaying() {
    askNowPlaying();
    // The next round is set without waiting for the answer, so a failed request does not end the
    // polling.
    after(kNowPlayingInterval, [this] { getNowPlaying(); });
}

void BrowseriPadViewController::askNowPlaying() {
    klog("now playing");
    // The receiver is made once and kept in the music state, because the connection is handed only
    // a raw pointer to it.
    if (!music.nowPlayingReceiver)
        music.nowPlayingReceiver = std::make_shared<NowPlayingReceiver>(*this);
    // A request still under way is cancelled before its replacement is stored, so an answer about
    // the previous station does not arrive after the new question.
    if (music.nowPlayingConnection)
        music.nowPlayingConnection->cancel();
    std::string url = companion::baseURL(kNowPlayingPath);
    // The name is escaped because a character such as "&" would otherwise end the parameter early.
    // Without a chosen station the request carries no parameter.
    if (!music.nowPlayingStation.empty())
        url += "?station=" + companion::percentEscape(music.nowPlayingStation);
    music.nowPlayingConnection = CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
        platform::net::URLRequest(url), music.nowPlayingReceiver.get(), true, "nowplaying", url);
}

// ---- Operations whose behaviour is not settled ---------------------------------------

void BrowseriPadViewController::showPlayList() {}
// Runs on every selection of another tab, including the STATION selection at start, so it may be
// called when nothing was shown. The same holds for the hide operations of the other tabs.
void BrowseriPadViewController::hidePlayList() {}
void BrowseriPadViewController::showSearch() {}
void BrowseriPadViewController::hideSearch() {}
void BrowseriPadViewController::showStarred() {}
void BrowseriPadViewController::hideStarred() {}
void BrowseriPadViewController::showPlaylistMaker() {}
void BrowseriPadViewController::hidePlaylistMaker() {}
void BrowseriPadViewController::nextTrack() {}
void BrowseriPadViewController::prevTrack() {}
void BrowseriPadViewController::playPauseTrack() {}
void BrowseriPadViewController::prepareNextTrack() {}
void BrowseriPadViewController::trackDidEnd() {}
// This and the next three operations only write a log line and change no state.
void BrowseriPadViewController::playCurrentTrack() {
    klog("play cur track");
}
void BrowseriPadViewController::playCurrentAlbum() {
    klog("play cur album");
}
void BrowseriPadViewController::browseBroadcasts() {
    klog("browse broadcasts");
}
void BrowseriPadViewController::browseDJs() {
    klog("browse djs");
}

} // namespace kestrel
