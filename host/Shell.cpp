/*
 * Drives the application from text commands and prints what its window shows. Lines are queued and
 * run one at a time from the run loop, so the work a command posts gets its turn before the next
 * command is taken. Commands look up views by walking the window's tree and act on them through
 * the controls' own methods, while alerts and menus are printed from window callbacks as they
 * appear. A few flags (ready, waiting, quitting, pump scheduled, prompted) decide when the queue
 * may advance and when the prompt is due. Nothing runs before setReady, and quitting is final.
 */
#include "host/Shell.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/Application.h"
#include "platform/Folders.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/Window.h"

namespace host {

using namespace platform::ui;

namespace {

// Arguments may be given plain or in double quotes.
std::string unquote(const std::string& s) {
    // Both ends must be quotes and the length at least 2, so a lone quote character is kept as it
    // is. Quotes inside the text are not touched.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

// Prints the tree depth first, two spaces per level. A view that yields no line of its own passes
// its depth on unchanged, so plain containers add no indentation: a label inside two bare views at
// depth 0 is still printed at depth 0.
void renderView(View& view, int depth, std::ostringstream& out) {
    // An invisible view hides its whole subtree.
    if (!view.isVisible())
        return;
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    int childDepth = depth;
    std::string text = view.describe();
    if (auto* table = dynamic_cast<TableView*>(&view)) {
        // The tag of a section is its index, counted over all headers; with headers "", "Books"
        // the one line printed is for "Books" with tag=1.
        for (size_t s = 0; s < table->headers().size(); ++s)
            if (!table->headers()[s].empty())
                out << indent << "section " << quoted(table->headers()[s]) << " tag=" << s << "\n";
        for (auto& row : table->rows())
            if (!row.cell->hidden())
                out << indent << "row " << row.cell->describe() << " tag=" << row.cell->tag()
                    << "\n";
    } else if (auto* bar = dynamic_cast<Toolbar*>(&view)) {
        // Items are not printed through the subviews but from the bar's own list; spacers have
        // nothing to show and are left out.
        for (auto& item : bar->items()) {
            if (item.isSpace)
                continue;
            out << indent << "item " << quoted(item.title);
            if (!item.imageName.empty())
                out << " image=" << quoted(item.imageName);
            if (!item.enabled)
                out << " disabled";
            out << " tag=" << item.tag << "\n";
        }
    } else if (!text.empty() || dynamic_cast<Tappable*>(&view) || dynamic_cast<TextField*>(&view) ||
               dynamic_cast<GridCell*>(&view)) {
        out << indent << view.kind() << " " << text << " tag=" << view.tag() << "\n";
        // Only a view that printed a line moves its children one level in.
        childDepth = depth + 1;
    }
    for (auto& child : view.subviews())
        renderView(*child, childDepth, out);
}

// The controls and texts on screen with where they are in the window: "kind text x y w h",
// in drawing order. What an opaque view drawn later hides entirely is not on screen. A grid's
// tiles are placed by whoever draws it: the grid is listed, not its tiles.
struct Placed {
    // Borrowed from the window's tree; the list lives no longer than one renderFrames call.
    View* view;
    // In window coordinates, unlike the view's own frame, which is relative to its parent.
    platform::ui::Rect at;
    // Views that are not listed are still recorded, because an opaque one may hide a listed one.
    bool listed, opaque;
};
// Appends the parent before its children, so a later entry is drawn over an earlier one. `x` and
// `y` come in as the parent's origin and are moved by the frame: a child at 10,20 in a parent at
// 100,50 is placed at 110,70.
void placeViews(View& view, double x, double y, std::vector<Placed>& out) {
    if (!view.isVisible())
        return;
    const platform::ui::Rect f = view.frame();
    x += f.x();
    y += f.y();
    const bool control = dynamic_cast<Tappable*>(&view) || dynamic_cast<TextField*>(&view) ||
                         dynamic_cast<Slider*>(&view) || dynamic_cast<Toolbar*>(&view) ||
                         dynamic_cast<TableView*>(&view) || dynamic_cast<GridView*>(&view);
    const auto* label = dynamic_cast<Label*>(&view);
    // As the window's clicks: a background that covers more than it shows through hides.
    const bool opaque = view.backgroundColor().alpha * view.alpha() > 0.5;
    // A label counts when it has text, while a control is listed even without any. Opacity is the
    // product of both alphas: 0.8 * 0.7 = 0.56 hides what is behind, 0.8 * 0.6 = 0.48 does not.
    out.push_back({&view, platform::ui::Rect(x, y, f.width(), f.height()),
                   control || (label && !label->text().empty()), opaque});
    // Stops before the tiles, whose frames are not theirs to tell.
    if (dynamic_cast<GridView*>(&view))
        return;
    for (auto& child : view.subviews())
        placeViews(*child, x, y, out);
}

std::string renderFrames(Window& window) {
    std::vector<Placed> placed;
    // Starts from the window's children at 0,0, so the window's own frame does not shift the
    // positions.
    for (auto& child : window.subviews())
        placeViews(*child, 0, 0, placed);
    // True when `a` contains `b` whole, equal edges included: 0 0 100 50 covers 10 10 20 20, since
    // 100 >= 30 and 50 >= 30. One view must do it alone; two that each cover a half hide nothing.
    auto covers = [](const platform::ui::Rect& a, const platform::ui::Rect& b) {
        return a.x() <= b.x() && a.y() <= b.y() && a.x() + a.width() >= b.x() + b.width() &&
               a.y() + a.height() >= b.y() + b.height();
    };
    std::ostringstream out;
    out << "window " << window.frame().width() << " " << window.frame().height() << "\n";
    for (size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        if (!p.listed)
            continue;
        bool hidden = false;
        // Looks just at later entries, as these are drawn on top.
        for (size_t j = i + 1; j < placed.size() && !hidden; ++j)
            hidden = placed[j].opaque && !p.view->isDescendantOf(placed[j].view) &&
                     covers(placed[j].at, p.at);
        if (hidden)
            continue;
        std::string text = p.view->describe();
        // An empty description is printed as "" so that the text column is never missing.
        out << p.view->kind() << " " << (text.empty() ? "\"\"" : text) << " at " << p.at.x() << " "
            << p.at.y() << " " << p.at.width() << " " << p.at.height() << "\n";
    }
    return out.str();
}

// Finds the first visible thing with that name that a finger could tap, in screen order.
bool tapIn(View& view, const std::string& name) {
    // Skipping an invisible view skips its children too, so a tap cannot reach into a hidden page.
    if (!view.isVisible())
        return false;
    // A button answers to its title or its image name; the empty check keeps buttons without an
    // image from matching by that name. One that does not match falls through to the search of its
    // children.
    if (auto* button = dynamic_cast<Button*>(&view)) {
        if (button->title() == name ||
            (!button->imageName().empty() && button->imageName() == name)) {
            button->tap();
            return true;
        }
    }
    if (auto* field = dynamic_cast<TextField*>(&view)) {
        if (!field->placeholder().empty() && field->placeholder() == name) {
            field->becomeFirstResponder();
            return true;
        }
    }
    if (auto* toggle = dynamic_cast<Switch*>(&view)) {
        if (!toggle->name().empty() && toggle->name() == name) {
            toggle->tap();
            return true;
        }
    }
    // The name is compared without an empty check; Shell::tap has already refused empty names.
    if (auto* area = dynamic_cast<TapArea*>(&view)) {
        if (area->name() == name) {
            area->tap();
            return true;
        }
    }
    // A text field is tapped by its placeholder: it takes the focus, for `type`.
    if (auto* field = dynamic_cast<TextField*>(&view)) {
        if (!field->placeholder().empty() && field->placeholder() == name) {
            field->becomeFirstResponder();
            return true;
        }
    }
    if (auto* bar = dynamic_cast<Toolbar*>(&view))
        if (bar->tapItem(name))
            return true;
    // The table is asked before its subviews, so a row is chosen through the table itself and not
    // by tapping something in its cell.
    if (auto* table = dynamic_cast<TableView*>(&view))
        if (table->selectRowWithText(name))
            return true;
    // A tile is selected through its grid, whose answer is final. A cell whose parent is not a
    // grid is searched like other views.
    if (auto* cell = dynamic_cast<GridCell*>(&view)) {
        if (cell->title() == name) {
            if (auto* grid = dynamic_cast<GridView*>(cell->superview()))
                return grid->selectItemWithTitle(name);
        }
    }
    // The tap may run handlers that change the tree, so the list is taken into a local first and
    // the walk ends at the first hit.
    auto children = view.subviews();
    for (auto& child : children)
        if (tapIn(*child, name))
            return true;
    return false;
}

// The first visible table row with that text: swiped and deleted.
bool deleteIn(View& view, const std::string& name) {
    if (!view.isVisible())
        return false;
    // A table without such a row is no failure: the search goes on into its subviews and then to
    // the views after it.
    if (auto* table = dynamic_cast<TableView*>(&view))
        if (table->deleteRowWithText(name))
            return true;
    auto children = view.subviews();
    for (auto& child : children)
        if (deleteIn(*child, name))
            return true;
    return false;
}

// The first visible slider with that name, in screen order.
Slider* findSlider(View& view, const std::string& name) {
    if (!view.isVisible())
        return nullptr;
    // Names may repeat; the first slider in depth-first order is taken. The pointer returned is
    // borrowed from the tree.
    if (auto* slider = dynamic_cast<Slider*>(&view); slider && slider->name() == name)
        return slider;
    for (auto& child : view.subviews())
        if (Slider* found = findSlider(*child, name))
            return found;
    return nullptr;
}

} // namespace

// The callbacks print alerts and menus the moment the window shows them, whether or not a command
// is running. They capture `this`, so the destructor has to take them back.
Shell::Shell(platform::Application& app, Window& window, platform::RunLoop& loop, std::ostream& out)
    : app_(app), window_(window), loop_(loop), out_(out) {
    window_.onAlertShown = [this](const AlertView& alert) { print(alert.describe()); };
    window_.onMenuShown = [this](const PopoverMenu& menu) { print(menu.describe()); };
}

// The window may outlive the shell; a callback left in place would then call into a destroyed
// object.
Shell::~Shell() {
    window_.onAlertShown = nullptr;
    window_.onMenuShown = nullptr;
}

// Flushes after the line so that a program reading through a pipe sees it at once.
void Shell::print(const std::string& line) {
    out_ << line << "\n";
    out_.flush();
}

// Runs nothing itself: the line waits in the queue until a pump from the run loop takes it. Lines
// may arrive before setReady and then simply wait.
void Shell::enqueue(std::string line) {
    lines_.push_back(std::move(line));
    schedulePump();
}

// Does not quit directly. The lines already queued still run, and the pump quits once it finds the
// queue empty.
void Shell::endOfInput() {
    inputEnded_ = true;
    schedulePump();
}

// Opens the gate for lines queued during launch; a second call does nothing. The prompt appears
// here just when there is neither a waiting line nor an end of input, since otherwise a pump is on
// its way.
void Shell::setReady() {
    if (ready_)
        return;
    ready_ = true;
    schedulePump();
    if (lines_.empty() && !inputEnded_)
        showPrompt();
}

void Shell::setPrompt(std::string prompt) {
    prompt_ = std::move(prompt);
}

// The prompt is shown once per command awaited, when nothing is queued.
void Shell::showPrompt() {
    // `prompted_` is cleared when pump takes a line, which is what makes the next prompt possible.
    // An empty prompt turns prompting off.
    if (prompt_.empty() || prompted_ || quitting_)
        return;
    prompted_ = true;
    out_ << prompt_;
    out_.flush();
}

void Shell::schedulePump() {
    // At most one pump is posted at a time. While a `wait` runs none is posted; its timer calls
    // here again when it ends.
    if (pumpScheduled_ || waiting_ || quitting_ || !ready_)
        return;
    pumpScheduled_ = true;
    loop_.post([this] {
        // Cleared before pump runs, or the pump could not schedule its successor.
        pumpScheduled_ = false;
        pump();
    });
}

// Handles one line per turn of the loop. With "tap A" and "screen" queued, the first pump taps and
// posts another pump behind whatever the tap posted, so `screen` prints the state after that work.
void Shell::pump() {
    // Checked again because the state may have changed between posting and running.
    if (waiting_ || quitting_ || !ready_)
        return;
    if (!lines_.empty()) {
        // The line leaves the queue before it runs, so the tests after execute see just what is
        // still to come.
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        prompted_ = false;
        execute(line);
        // The next command waits for the work this one posted.
        if (!lines_.empty() || inputEnded_)
            schedulePump();
        else if (!waiting_)
            showPrompt();
        return;
    }
    // Reached with an empty queue: after the last line one more pump is scheduled when the input
    // has ended, and it ends up here.
    if (inputEnded_)
        quit();
}

// Runs one line and tells whether it succeeded; pump ignores the result, so a failed command does
// not stop those after it. `tap "New Tab"` splits at the first space into the command `tap` and
// the argument New Tab, its quotes removed.
bool Shell::execute(const std::string& rawLine) {
    // Trimming the carriage return lets scripts with CRLF line ends work.
    std::string line = platform::text::trim(rawLine, " \t\r");
    // Blank lines and # comments count as success.
    if (line.empty() || line[0] == '#')
        return true;
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string arg = space == std::string::npos
                          ? std::string()
                          : unquote(platform::text::trim(line.substr(space + 1), " \t\r"));

    if (command == "frames") {
        out_ << renderFrames(window_);
        out_.flush();
        return true;
    }
    if (command == "screen") {
        out_ << renderScreen();
        out_.flush();
        return true;
    }
    if (command == "tap")
        return tap(arg);
    if (command == "type")
        return type(arg);
    if (command == "delete") {
        if (arg.empty()) {
            print("error: delete takes a row's text");
            return false;
        }
        // An alert is modal, so rows behind it are out of reach, as in tap and slide.
        if (auto alert = window_.frontAlert()) {
            print("error: the alert " + quoted(alert->title()) + " is in front; answer it first");
            return false;
        }
        if (deleteIn(window_, arg))
            return true;
        print("error: no table row named " + quoted(arg));
        return false;
    }
    // Gets the rest of the line with its quotes, as those belong to the name and the value behind
    // it has yet to be split off.
    if (command == "slide")
        return slide(line.substr(command.size()));
    // Takes the focused field whether or not an alert is in front.
    if (command == "submit") {
        if (TextField* field = window_.focusedField()) {
            field->pressReturn();
            return true;
        }
        print("error: no text field has the focus");
        return false;
    }
    if (command == "answer")
        return answer(arg);
    if (command == "go") {
        // As a person does: the address into the browser's address bar, then return.
        TextField* bar = nullptr;
        // The `!bar` test keeps the first matching field even if the callback is called again
        // after the match.
        walk(window_, [&](View& v) {
            auto* field = dynamic_cast<TextField*>(&v);
            if (!bar && field && field->isVisible() && field->placeholder() == "Address")
                bar = field;
            return bar == nullptr;
        });
        if (!bar) {
            print("error: no address bar is showing (open the browser first)");
            return false;
        }
        if (arg.empty()) {
            print("error: go takes an address or words to search for");
            return false;
        }
        bar->setText(arg);
        bar->pressReturn();
        return true;
    }
    if (command == "wait") {
        char* end = nullptr;
        double seconds = std::strtod(arg.c_str(), &end);
        // The whole argument must be a number: "1.5" passes, "2s" leaves `end` at the s and is
        // refused. The empty check is needed because strtod on "" also stops at the terminator.
        if (arg.empty() || *end != '\0' || seconds < 0) {
            print("error: wait takes a number of seconds");
            return false;
        }
        // Holds the queue, not the application: the run loop goes on while the pump is kept from
        // taking lines. If the input has ended, quitting is put off until the timer fires.
        waiting_ = true;
        loop_.schedule(seconds, [this] {
            // Must come before schedulePump, which does nothing while this is set.
            waiting_ = false;
            schedulePump();
            // pump left out the prompt because the wait was running, so it is shown here when no
            // line is queued.
            if (lines_.empty() && !inputEnded_)
                showPrompt();
        });
        return true;
    }
    if (command == "background") {
        app_.enterBackground();
        return true;
    }
    if (command == "foreground") {
        app_.enterForeground();
        return true;
    }
    if (command == "open") {
        if (arg.empty()) {
            print("error: open takes an address");
            return false;
        }
        // An address the application does not handle prints "opened: no" but still counts as a
        // command that ran.
        bool handled = app_.openURL(arg);
        print(std::string("opened: ") + (handled ? "yes" : "no"));
        return true;
    }
    if (command == "import") {
        if (arg.empty()) {
            print("error: import takes the path of a file");
            return false;
        }
        std::string error;
        if (!app_.openDocument(arg, "kestrel-shell", error)) {
            print("error: " + error);
            return false;
        }
        print("opened: yes");
        return true;
    }
    if (command == "wifi") {
        // An unset handler and one that returns false give the same message; the handler is tested
        // first, as calling an empty std::function throws.
        if (!onWifi || !onWifi()) {
            print("error: Wi-Fi transfer is not available");
            return false;
        }
        return true;
    }
    if (command == "download") {
        if (arg.empty()) {
            print("error: download takes an address");
            return false;
        }
        if (!onDownload || !onDownload(unquote(arg))) {
            print("error: downloads are not available");
            return false;
        }
        return true;
    }
    if (command == "key") {
        // The keyboard's commands, by their keys or names ("key space", "key New Tab").
        if (!window_.perform(arg)) {
            print("error: no command of " + quoted(arg) + " now");
            return false;
        }
        return true;
    }
    if (command == "quit") {
        // Lines still queued are dropped: `quitting_` stops further pumps and the prompt.
        quit();
        return true;
    }
    if (command == "help") {
        out_ << helpText();
        out_.flush();
        return true;
    }
    print("error: unknown command " + quoted(command) + " (try help)");
    return false;
}

// Kept apart from helpText because it needs no Shell. The raw string is printed as written, so its
// spaces and line breaks are the layout; a command added to execute needs its entry here.
std::string shellCommandsText() {
    return R"(  screen                 print the visible views: labels, buttons, tiles, table rows, fields,
                         each with its tag, then the alerts and menus in front
  tap NAME               tap a button (by title or image name), switch (by its label),
                         toolbar item, tile, table row, menu item, the picture (Picture),
                         or a text field (by its placeholder: it takes the focus)
  slide NAME VALUE       move a slider (by name, e.g. Position) to a value within its range,
                         as a finger that lets go there
  go ADDRESS             enter an address (or words to search for) in the browser's address bar
  delete ROW             swipe a table row (by its text) and press its Delete
  type TEXT              type into the front alert's text field, else the focused field
  submit                 press return in the focused field
  answer BUTTON          dismiss the front alert with that button (title, or index)
  frames                 print the visible controls and texts with where they are in the
                         window: KIND TEXT at X Y WIDTH HEIGHT, after the window's size
  key KEYS               run the command of these keys or this name, as the window's keyboard
                         does ("key space", "key <Control>t", "key Reload")
  wait SECONDS           let the application run for a while
  background             send the application to the background
  foreground             bring it back
  open URL               hand an address to the application, as another application would
  import FILE            hand a file over ("Open in..."): it arrives in the library
  wifi                   start the Wi-Fi transfer servers (the prompt shows the addresses)
  download URL           download an address into the library, as a page's "Download" does;
                         `screen` shows its bar's progress
  quit                   terminate notification, then exit 0
  help                   this text

every alert is printed as it appears:
  alert <tag> "<title>" "<message>" buttons: "<b1>" "<b2>" ...
)";
}

std::string Shell::helpText() const {
    return "commands (one per line; end of input acts as quit):\n" + shellCommandsText() +
           "\ndocuments folder (the library): " + app_.folders().documents() + "\n";
}

// Alerts and menus are not part of the view walk; they follow it without indentation, alerts
// first.
std::string Shell::renderScreen() const {
    std::ostringstream out;
    renderView(window_, 0, out);
    for (auto& alert : window_.alerts())
        out << alert->describe() << "\n";
    for (auto& menu : window_.menus())
        out << menu->describe() << "\n";
    return out.str();
}

// Searches from front to back: the front menu, then the alert check, then the views. The empty
// name is refused first, since unnamed views could otherwise match it.
bool Shell::tap(const std::string& name) {
    if (name.empty()) {
        print("error: tap takes a name");
        return false;
    }
    // A menu item can be chosen even with an alert showing. A name the menu lacks falls through to
    // the checks below; of two items with the same text the first is selected.
    if (auto menu = window_.frontMenu()) {
        for (size_t i = 0; i < menu->items().size(); ++i) {
            if (menu->items()[i] == name) {
                menu->select(static_cast<int>(i));
                return true;
            }
        }
    }
    // An alert is modal: what lies behind it cannot be touched until it is answered.
    if (auto alert = window_.frontAlert()) {
        print("error: the alert " + quoted(alert->title()) + " is in front; answer it first");
        return false;
    }
    if (tapIn(window_, name))
        return true;
    print("error: nothing to tap named " + quoted(name));
    return false;
}

// "slide NAME VALUE": the value is the last word, the name (plain or quoted) what is before it.
bool Shell::slide(const std::string& args) {
    std::string rest = platform::text::trim(args, " \t\r");
    // Splitting at the last blank lets the name hold spaces: `"Play Position" 0.5` gives the name
    // Play Position and the number 0.5. A single word has no blank and is refused.
    size_t space = rest.find_last_of(" \t");
    if (space == std::string::npos) {
        print("error: slide takes a slider's name and a value");
        return false;
    }
    std::string name = unquote(platform::text::trim(rest.substr(0, space), " \t"));
    std::string number = rest.substr(space + 1);
    char* end = nullptr;
    float value = std::strtof(number.c_str(), &end);
    // Besides leftovers such as "5x", this refuses nan, which would pass the range test below
    // because its comparisons are false, and values like 1e50, which overflow a float to infinity.
    if (number.empty() || *end != '\0' || !std::isfinite(value)) {
        print("error: slide takes a number, not " + quoted(number));
        return false;
    }
    if (auto alert = window_.frontAlert()) {
        print("error: the alert " + quoted(alert->title()) + " is in front; answer it first");
        return false;
    }
    Slider* slider = findSlider(window_, name);
    if (!slider) {
        print("error: no slider named " + quoted(name));
        return false;
    }
    // Both ends of the range are allowed. A value outside is refused with the range in the
    // message, not clamped.
    if (value < slider->minimumValue() || value > slider->maximumValue()) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", slider->minimumValue(),
                      slider->maximumValue());
        print("error: " + quoted(name) + " takes a value from " + range);
        return false;
    }
    slider->slide(value);
    return true;
}

// The front alert comes first when its style is not Default. With a Default alert in front the
// text goes to the focused field.
bool Shell::type(const std::string& text) {
    if (auto alert = window_.frontAlert(); alert && alert->style() != AlertView::Style::Default) {
        alert->setText(text);
        return true;
    }
    if (TextField* field = window_.focusedField()) {
        field->type(text);
        return true;
    }
    print("error: no text field to type into");
    return false;
}

bool Shell::answer(const std::string& button) {
    auto alert = window_.frontAlert();
    if (!alert) {
        print("error: no alert to answer");
        return false;
    }
    // Titles win over indexes: if a button is titled "1", `answer 1` presses that one, whatever
    // its position.
    int index = alert->buttonIndex(button);
    if (index < 0) {
        char* end = nullptr;
        // Indexes count from 0, so with two buttons 0 and 1 are accepted and 2 is refused. The
        // whole word must be a number; an empty one is not taken as 0.
        long n = std::strtol(button.c_str(), &end, 10);
        if (!button.empty() && *end == '\0' && n >= 0 &&
            n < static_cast<long>(alert->buttons().size()))
            index = static_cast<int>(n);
    }
    if (index < 0) {
        print("error: the alert has no button " + quoted(button));
        return false;
    }
    alert->dismissWithButtonIndex(index);
    return true;
}

void Shell::quit() {
    if (quitting_)
        return;
    // Set before terminate, so that a quit arriving while the application shuts down returns at
    // once and onQuit runs a single time.
    quitting_ = true;
    app_.terminate();
    // Output goes out before onQuit, which is called last, after the application has been told to
    // terminate.
    out_.flush();
    if (onQuit)
        onQuit();
}

} // namespace host
