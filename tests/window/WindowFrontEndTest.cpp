// The GTK window over the view model, on a real (virtual) X screen: what it draws, where,
// and what clicks, typing, presses and presented frames do to the model.
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/Device.h"
#include "platform/Notifications.h"
#include "platform/RunLoop.h"
#include "platform/display/Display.h"
#include "platform/ui/ColorPicker.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/WindowFrontEnd.h"
#include "tests/window/WindowTestSupport.h"

using namespace platform::ui;
using platform::RunLoop;
using platform::gtk::GlibDriver;
using platform::gtk::WindowFrontEnd;

namespace {

using namespace windowtest;

class Tiles : public GridViewDataSource, public GridViewDelegate {
public:
    std::vector<Color> colors;
    std::vector<int> selected, longPressed;
    int numberOfItems(GridView&) override { return static_cast<int>(colors.size()); }
    std::shared_ptr<GridCell> cellForItem(GridView&, int index) override {
        auto cell =
            std::make_shared<GridCell>(Rect(0, 0, 100, 100), "tile" + std::to_string(index));
        cell->setBackgroundColor(colors[static_cast<size_t>(index)]);
        return cell;
    }
    void didSelectItem(GridView&, int index) override { selected.push_back(index); }
    void didLongPressItem(GridView&, int index) override { longPressed.push_back(index); }
};

GtkWidget* buttonLabelled(GtkWidget* root, const std::string& label) {
    return findWidget(root, [&](GtkWidget* w) {
        return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
               label == gtk_button_get_label(GTK_BUTTON(w));
    });
}

class WindowFrontEndTest : public WindowFixture {
protected:
    void click(double x, double y) {
        auto p = frontEnd->toWindow({x, y});
        frontEnd->pointerDown(p);
        frontEnd->pointerUp(p);
    }
};

// A view of the movie player's kind, as the system movie player makes it: presented frames
// show in it.
struct Movie : View {
    using View::View;
    std::string kind() const override { return "movie"; }
};

} // namespace

TEST_F(WindowFrontEndTest, DrawsViewsWhereTheModelPutsThemAndFollowsChanges) {
    auto red = std::make_shared<View>(Rect(10, 10, 100, 50));
    red->setBackgroundColor(Color::rgb(1, 0, 0));
    model->addSubview(red);
    auto inner = std::make_shared<View>(Rect(50, 20, 20, 20)); // in red's coordinates
    inner->setBackgroundColor(Color::rgb(0, 0, 1));
    red->addSubview(inner);
    Tiles tiles;
    tiles.colors = {Color::rgb(0, 0.8f, 0), Color::rgb(1, 1, 0), Color::rgb(0, 0.8f, 0.8f)};
    auto grid = std::make_shared<GridView>(Rect(0, 100, 320, 300));
    grid->setDataSource(&tiles);
    grid->setDelegate(&tiles);
    model->addSubview(grid);
    grid->reloadData();
    auto bar = std::make_shared<Toolbar>(Rect(0, 436, 320, 44));
    bar->setBackgroundColor(Color::rgb(0.2f, 0.2f, 0.2f));
    model->addSubview(bar);
    open();

    Image shot = settle();
    ASSERT_GT(shot.width, 0);
    EXPECT_TRUE(near(at(shot, 20, 20), {255, 0, 0}));
    EXPECT_TRUE(near(at(shot, 65, 35), {0, 0, 255})); // the subview at its parent's origin + 50,20
    EXPECT_TRUE(near(at(shot, 200, 30), {255, 255, 255}));
    // Three 100-point tiles in a row across 320 points, 5 points apart.
    EXPECT_TRUE(near(at(shot, 55, 155), {0, 204, 0}));
    EXPECT_TRUE(near(at(shot, 160, 155), {255, 255, 0}));
    EXPECT_TRUE(near(at(shot, 265, 155), {0, 204, 204}));
    EXPECT_TRUE(near(at(shot, 160, 300), {255, 255, 255}));
    EXPECT_TRUE(near(at(shot, 160, 470), {51, 51, 51}));

    // Changes appear: a colour, a frame, a hidden view, a half-transparent one.
    red->setBackgroundColor(Color::rgb(0, 0, 0));
    inner->setHidden(true);
    grid->cells()[1]->setAlpha(0.5);
    bar->setFrame(Rect(0, 0, 320, 8));
    shot = settle();
    EXPECT_TRUE(near(at(shot, 20, 20), {0, 0, 0}));
    EXPECT_TRUE(near(at(shot, 65, 35), {0, 0, 0}));
    EXPECT_TRUE(near(at(shot, 160, 155), {255, 255, 128}));
    EXPECT_TRUE(near(at(shot, 160, 4), {51, 51, 51}));
    EXPECT_TRUE(near(at(shot, 160, 470), {255, 255, 255}));
}

TEST_F(WindowFrontEndTest, ClicksAreTapsOnTheViewUnderThem) {
    int taps = 0;
    auto button = std::make_shared<Button>(Rect(10, 10, 100, 40), "Go");
    button->setAction([&](Button&) { ++taps; });
    model->addSubview(button);
    auto cover =
        std::make_shared<View>(Rect(60, 10, 50, 40)); // in front of the button's right half
    cover->setUserInteractionEnabled(false);          // ...but lets clicks through
    model->addSubview(cover);
    auto sw = std::make_shared<Switch>(Rect(200, 10, 50, 30));
    model->addSubview(sw);
    Tiles tiles;
    tiles.colors = {Color::white(), Color::white(), Color::white(), Color::white()};
    auto grid = std::make_shared<GridView>(Rect(0, 100, 320, 300));
    grid->setDataSource(&tiles);
    grid->setDelegate(&tiles);
    model->addSubview(grid);
    grid->reloadData();
    std::vector<std::string> items;
    auto bar = std::make_shared<Toolbar>(Rect(0, 436, 320, 44));
    BarItem back, space, next;
    back.title = "Back";
    back.tag = 1;
    back.action = [&](BarItem&) { items.push_back("Back"); };
    space.isSpace = true;
    next.title = "Next";
    next.tag = 2;
    next.action = [&](BarItem&) { items.push_back("Next"); };
    bar->setItems({back, space, next});
    model->addSubview(bar);
    open();
    settle();

    click(30, 30);
    click(90, 30);
    EXPECT_EQ(taps, 2);
    click(220, 25);
    EXPECT_TRUE(sw->isOn());
    click(160, 155); // the second tile of the first row
    click(55, 260);  // the first tile of the second row
    EXPECT_EQ(tiles.selected, (std::vector<int>{1, 3}));
    click(10, 458);
    click(310, 458);
    click(160, 458); // the space between them
    EXPECT_EQ(items, (std::vector<std::string>{"Back", "Next"}));
    button->setHidden(true);
    click(30, 30);
    EXPECT_EQ(taps, 2);
    // A press that moves is no tap.
    auto p = frontEnd->toWindow({160, 155});
    frontEnd->pointerDown(p);
    frontEnd->pointerMoved({p.x + 40, p.y});
    frontEnd->pointerUp({p.x + 40, p.y});
    EXPECT_EQ(tiles.selected.size(), 2u);
}

// A tap area over a picture takes the click the picture cannot, and draws nothing over it.
TEST_F(WindowFrontEndTest, AClickOnATapAreaOverAPictureIsItsTap) {
    auto picture = std::make_shared<View>(Rect(0, 0, 320, 240));
    picture->setBackgroundColor(Color::rgb(0, 0, 1));
    model->addSubview(picture);
    auto area = std::make_shared<TapArea>(Rect(0, 0, 320, 240), "Picture");
    int taps = 0;
    area->onTap = [&](TapArea&) { ++taps; };
    picture->addSubview(area);
    open();
    settle();
    click(160, 120);
    click(160, 300); // below it
    EXPECT_EQ(taps, 1);
}

TEST_F(WindowFrontEndTest, HeldPressSendsTouchesInOrderAndLongPressesATile) {
    std::vector<TouchEvent> touches;
    model->onTouchEvent = [&](const TouchEvent& e) { touches.push_back(e); };
    Tiles tiles;
    tiles.colors = {Color::white()};
    auto grid = std::make_shared<GridView>(Rect(0, 0, 320, 300));
    grid->setDataSource(&tiles);
    grid->setDelegate(&tiles);
    model->addSubview(grid);
    grid->reloadData();
    open();
    settle();

    auto p = frontEnd->toWindow({50, 50});
    frontEnd->pointerDown(p);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return tiles.longPressed.size() == 1; }, 3));
    frontEnd->pointerUp(p);
    ASSERT_GE(touches.size(), 3u);
    EXPECT_EQ(touches.front().phase, TouchPhase::Began);
    EXPECT_EQ(touches.back().phase, TouchPhase::Ended);
    for (size_t i = 1; i + 1 < touches.size(); ++i)
        EXPECT_EQ(touches[i].phase, TouchPhase::Stationary);
    EXPECT_NEAR(touches.front().location.x, 50, 1);
    EXPECT_NEAR(touches.front().location.y, 50, 1);
    EXPECT_GE(touches.back().timestamp - touches.front().timestamp, 0.5);
    // The long press is not also a tap.
    EXPECT_TRUE(tiles.selected.empty());

    // A short press is a tap, and no long press.
    touches.clear();
    frontEnd->pointerDown(p);
    frontEnd->pointerUp(p);
    EXPECT_EQ(tiles.selected, (std::vector<int>{0}));
    EXPECT_EQ(tiles.longPressed.size(), 1u);
    ASSERT_EQ(touches.size(), 2u);
}

TEST_F(WindowFrontEndTest, RealPointerPressesAreTouchesAndTapsOnTheWindow) {
    if (!haveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed (scripts/setup test)";
    std::vector<TouchEvent> touches;
    model->onTouchEvent = [&](const TouchEvent& e) { touches.push_back(e); };
    Tiles tiles;
    tiles.colors = {Color::white(), Color::white()};
    auto grid = std::make_shared<GridView>(Rect(0, 0, 320, 300));
    grid->setDataSource(&tiles);
    grid->setDelegate(&tiles);
    model->addSubview(grid);
    grid->reloadData();
    open();
    settle();
    auto phases = [&] {
        std::vector<TouchPhase> out;
        for (const auto& t : touches)
            if (out.empty() || out.back() != t.phase)
                out.push_back(t.phase);
        return out;
    };
    const std::vector<TouchPhase> held{TouchPhase::Began, TouchPhase::Stationary,
                                       TouchPhase::Ended};

    // Held 0.4 s without moving: the event hook hears it begin, hold still and end, at the
    // point, 0.4 s apart (what a tap-and-hold needs); it is no long press of the tile.
    ASSERT_TRUE(pressFor({50, 50}, 0.4));
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return !phases().empty() && phases().back() == TouchPhase::Ended; }, 5));
    EXPECT_EQ(phases(), held);
    EXPECT_NEAR(touches.front().location.x, 50, 2);
    EXPECT_NEAR(touches.front().location.y, 50, 2);
    EXPECT_GE(touches.back().timestamp - touches.front().timestamp, 0.38);
    EXPECT_TRUE(tiles.longPressed.empty());
    EXPECT_EQ(tiles.selected, (std::vector<int>{0}));

    // Held 0.3 s: no long press either, and the press is a tap on the second tile.
    touches.clear();
    ASSERT_TRUE(pressFor({160, 50}, 0.3));
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return !phases().empty() && phases().back() == TouchPhase::Ended; }, 5));
    EXPECT_EQ(phases().front(), TouchPhase::Began);
    EXPECT_LT(touches.back().timestamp - touches.front().timestamp, 0.4 + 0.2);
    EXPECT_TRUE(tiles.longPressed.empty());
    EXPECT_EQ(tiles.selected, (std::vector<int>{0, 1}));

    // Held long, it is the tile's long press and no tap.
    ASSERT_TRUE(pressFor({50, 50}, 0.8));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return tiles.longPressed.size() == 1; }, 5));
    EXPECT_EQ(tiles.longPressed.front(), 0);
    EXPECT_EQ(tiles.selected, (std::vector<int>{0, 1}));
}

TEST_F(WindowFrontEndTest, WindowTakesTheModelsShapeAndTurningItTurnsTheDevice) {
    auto& device = platform::Device::current();
    const auto before = device.orientation();
    device.setOrientation(platform::Orientation::Portrait);
    int turns = 0;
    int observer = platform::NotificationCenter::shared().addObserver(
        platform::kOrientationDidChange, [&](const std::string&) { ++turns; });
    auto corner = std::make_shared<View>(Rect(420, 270, 60, 50));
    corner->setBackgroundColor(Color::rgb(1, 0, 0));
    model->addSubview(corner);
    open();
    auto top = frontEnd->toplevel();
    auto landscape = [&] { return gtk_widget_get_width(top) > gtk_widget_get_height(top); };
    EXPECT_FALSE(landscape());

    // The application turns its window (as it does for the device turned on its side): the
    // window takes that shape, and the view at the far corner shows there.
    device.setOrientation(platform::Orientation::LandscapeLeft);
    model->setFrame(Rect(0, 0, 480, 320));
    frontEnd->refresh();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return landscape(); }, 10));
    EXPECT_TRUE(shows(450, 295, {255, 0, 0}));
    EXPECT_TRUE(shows(400, 295, {255, 255, 255}));
    EXPECT_EQ(turns, 0);

    // The person makes the window tall: the device turns, once; the window keeps the shape
    // given it while the application keeps its own.
    gtk_window_set_default_size(GTK_WINDOW(top), 320, 480);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return turns > 0; }, 10));
    EXPECT_EQ(device.orientation(), platform::Orientation::Portrait);
    RunLoop::main().runFor(0.5);
    EXPECT_EQ(turns, 1);
    EXPECT_FALSE(landscape());
    // Wide again: turned back.
    gtk_window_set_default_size(GTK_WINDOW(top), 480, 320);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return turns > 1; }, 10));
    EXPECT_TRUE(platform::isLandscape(device.orientation()));
    platform::NotificationCenter::shared().removeObserver(observer);
    device.setOrientation(before);
}

TEST_F(WindowFrontEndTest, AlertIsAModalDialogThatDeliversTextAndButton) {
    open();
    auto alert = AlertView::create("Rename", "A new name:", "Cancel", {"OK"});
    alert->setStyle(AlertView::Style::PlainTextInput);
    std::string text;
    int index = -1;
    alert->setDismissal([&](AlertView& a, int i) {
        text = a.text();
        index = i;
    });
    alert->show();
    settle();
    GtkWidget* dialog = frontEnd->dialogFor(*alert);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Rename");
    EXPECT_NE(findWidget(dialog,
                         [](GtkWidget* w) {
                             return GTK_IS_LABEL(w) &&
                                    std::string(gtk_label_get_text(GTK_LABEL(w))) == "A new name:";
                         }),
              nullptr);
    GtkWidget* entry = findWidget(dialog, [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
    ASSERT_NE(entry, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(entry), "holiday.mp4");
    GtkWidget* ok = buttonLabelled(dialog, "OK");
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(buttonLabelled(dialog, "Cancel"), nullptr);
    g_signal_emit_by_name(ok, "clicked");
    EXPECT_EQ(text, "holiday.mp4");
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(frontEnd->dialogFor(*alert), nullptr);

    // An alert the controller dismisses itself closes its dialog.
    auto other = AlertView::create("Wait", "", "Cancel");
    other->show();
    settle();
    ASSERT_NE(frontEnd->dialogFor(*other), nullptr);
    other->dismissWithButtonIndex(0);
    settle();
    EXPECT_EQ(frontEnd->dialogFor(*other), nullptr);
}

TEST_F(WindowFrontEndTest, MenuIsAPopoverAndTextFieldTakesTyping) {
    auto field = std::make_shared<TextField>(Rect(10, 10, 200, 30));
    std::vector<std::string> changes;
    int returns = 0;
    field->onChange = [&](TextField& f) { changes.push_back(f.text()); };
    field->onReturn = [&](TextField&) { ++returns; };
    model->addSubview(field);
    open();
    settle();

    click(50, 25);
    EXPECT_TRUE(field->isFirstResponder());
    settle();
    GtkWidget* entry = findWidget(frontEnd->toplevel(), [](GtkWidget* w) {
        return GTK_IS_ENTRY(w) && gtk_widget_get_visible(w);
    });
    ASSERT_NE(entry, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(entry), "kestrel");
    EXPECT_EQ(field->text(), "kestrel");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "kestrel");
    g_signal_emit_by_name(entry, "activate");
    EXPECT_EQ(returns, 1);
    // Text the controller sets shows in the entry.
    field->setText("changed");
    settle();
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "changed");

    int chosen = -1;
    auto menu = PopoverMenu::create("Open in", {"Player", "Browser"},
                                    [&](PopoverMenu&, int i) { chosen = i; });
    menu->show();
    settle();
    GtkWidget* popover = frontEnd->popoverFor(*menu);
    ASSERT_NE(popover, nullptr);
    GtkWidget* item = buttonLabelled(popover, "Browser");
    ASSERT_NE(item, nullptr);
    g_signal_emit_by_name(item, "clicked");
    EXPECT_EQ(chosen, 1);
    settle();
    EXPECT_EQ(frontEnd->popoverFor(*menu), nullptr);
}

TEST_F(WindowFrontEndTest, ColourPickerIsTheToolkitsChooserAndDeliversTheChoice) {
    open();
    std::vector<std::optional<Color>> answers;
    auto answer = [&](ColorPicker&, std::optional<Color> c) { answers.push_back(c); };
    auto picker = ColorPicker::create("Icon colour", Color::rgb(0, 0.5f, 1), answer);
    picker->show();
    settle();
    GtkWidget* dialog = frontEnd->colorDialogFor(*picker);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(GTK_IS_COLOR_CHOOSER_DIALOG(dialog));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Icon colour");
    GdkRGBA shown;
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(dialog), &shown);
    EXPECT_NEAR(shown.green, 0.5, 0.01); // it starts from the picker's colour
    EXPECT_NEAR(shown.blue, 1, 0.01);

    // The person picks a colour and presses Select: the completion has it, the dialog goes.
    GdkRGBA chosen{0.8f, 0.2f, 0.1f, 0.75f};
    gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(dialog), &chosen);
    GtkWidget* select = buttonLabelled(dialog, "_Select");
    ASSERT_NE(select, nullptr);
    g_signal_emit_by_name(select, "clicked");
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_NEAR(answers[0]->red, 0.8, 0.01);
    EXPECT_NEAR(answers[0]->green, 0.2, 0.01);
    EXPECT_NEAR(answers[0]->blue, 0.1, 0.01);
    EXPECT_NEAR(answers[0]->alpha, 0.75, 0.01);
    EXPECT_FALSE(picker->isVisible());
    settle();
    EXPECT_EQ(frontEnd->colorDialogFor(*picker), nullptr);

    // Cancel gives no colour; a picker the controller cancels closes its dialog.
    auto second = ColorPicker::create("Again", Color::white(), answer);
    second->show();
    settle();
    ASSERT_NE(frontEnd->colorDialogFor(*second), nullptr);
    GtkWidget* cancel = buttonLabelled(frontEnd->colorDialogFor(*second), "_Cancel");
    ASSERT_NE(cancel, nullptr);
    g_signal_emit_by_name(cancel, "clicked");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].has_value());
    auto third = ColorPicker::create("Third", Color::white(), answer);
    third->show();
    settle();
    ASSERT_NE(frontEnd->colorDialogFor(*third), nullptr);
    third->cancel();
    settle();
    EXPECT_EQ(frontEnd->colorDialogFor(*third), nullptr);
    EXPECT_EQ(answers.size(), 3u);
}

TEST_F(WindowFrontEndTest, PresentedFramesShowInTheMovieView) {
    auto movie = std::make_shared<Movie>(Rect(20, 100, 280, 160));
    movie->setBackgroundColor(Color::black());
    model->addSubview(movie);
    // Views in front of the movie stay in front of its pictures.
    auto badge = std::make_shared<View>(Rect(30, 110, 40, 40));
    badge->setBackgroundColor(Color::rgb(1, 0, 1));
    model->addSubview(badge);
    open();
    settle();
    auto display = frontEnd->display();
    auto present = [&](uint16_t color) {
        // Pictures come at the view's shape (the player draws at its view's size).
        std::vector<uint16_t> rows(70 * 40, color);
        ASSERT_TRUE(display->present(rows.data(), 70, 40));
    };
    present(0xF800); // red
    Image shot;
    auto showing = [&](Rgb want) {
        return RunLoop::main().runUntil(
            [&] {
                shot = settle();
                return static_cast<bool>(near(at(shot, 160, 180), want));
            },
            5);
    };
    EXPECT_TRUE(showing({255, 0, 0}));
    present(0x07E0); // green
    EXPECT_TRUE(showing({0, 255, 0}));
    // The picture covers the movie view only, and lies behind the views in front of it.
    EXPECT_TRUE(near(at(shot, 10, 180), {255, 255, 255}));
    EXPECT_TRUE(near(at(shot, 50, 130), {255, 0, 255}));
    // Rows come from the bottom: a picture whose bottom row is blue shows blue at the bottom.
    std::vector<uint16_t> rows(70 * 40, 0xFFFF);
    std::fill(rows.begin(), rows.begin() + 70 * 10, 0x001F);
    ASSERT_TRUE(display->present(rows.data(), 70, 40));
    EXPECT_TRUE(showing({255, 255, 255}));
    EXPECT_TRUE(near(at(shot, 160, 255), {0, 0, 255}));
    EXPECT_TRUE(near(at(shot, 160, 105), {255, 255, 255}));
    // Hidden view, hidden picture.
    movie->setHidden(true);
    shot = settle();
    EXPECT_TRUE(near(at(shot, 160, 180), {255, 255, 255}));
}

TEST_F(WindowFrontEndTest, PicturesLargerThanTheViewShowWholeAndTheRightWayUp) {
    auto movie = std::make_shared<Movie>(Rect(20, 100, 280, 160));
    movie->setBackgroundColor(Color::black());
    model->addSubview(movie);
    open();
    settle();
    // A picture several times the view's size, of an odd shape: its left half red, its right
    // half blue, its bottom quarter green (rows come from the bottom).
    const int w = 1001, h = 571;
    std::vector<uint16_t> rows(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            rows[static_cast<size_t>(y) * w + x] = y < h / 4 ? 0x07E0 : x < w / 2 ? 0xF800 : 0x001F;
    ASSERT_TRUE(frontEnd->display()->present(rows.data(), w, h));
    Image shot;
    const bool shown = RunLoop::main().runUntil(
        [&] {
            shot = settle();
            return static_cast<bool>(near(at(shot, 90, 150), {255, 0, 0}));
        },
        5);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(near(at(shot, 90, 110), {255, 0, 0}));
    EXPECT_TRUE(near(at(shot, 230, 110), {0, 0, 255}));
    EXPECT_TRUE(near(at(shot, 230, 200), {0, 0, 255}));
    EXPECT_TRUE(near(at(shot, 40, 250), {0, 255, 0}));
    EXPECT_TRUE(near(at(shot, 280, 250), {0, 255, 0}));
    // It fills the view and no more.
    EXPECT_TRUE(near(at(shot, 10, 150), {255, 255, 255}));
    EXPECT_TRUE(near(at(shot, 160, 275), {255, 255, 255}));
    // A smaller picture after it shows at its own size, filling the view all the same.
    std::vector<uint16_t> small(70 * 40, 0x001F);
    ASSERT_TRUE(frontEnd->display()->present(small.data(), 70, 40));
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            shot = settle();
            return static_cast<bool>(near(at(shot, 40, 250), {0, 0, 255}));
        },
        5));
    EXPECT_TRUE(near(at(shot, 90, 110), {0, 0, 255}));
}

// The own player draws on a portrait surface a quarter turn round (a phone held on its side):
// the window shows such a picture turned back, filling the landscape view.
TEST_F(WindowFrontEndTest, TurnedPicturesShowUprightInTheLandscapeView) {
    auto movie = std::make_shared<Movie>(Rect(20, 100, 280, 160));
    movie->setBackgroundColor(Color::black());
    model->addSubview(movie);
    open();
    settle();
    // Upright: 70 × 40, red on the left, blue on the right, green across the bottom quarter.
    const int uw = 70, uh = 40;
    auto upright = [&](int c, int r) -> uint16_t {
        return r >= uh * 3 / 4 ? 0x07E0 : c < uw / 2 ? 0xF800 : 0x001F;
    };
    // As drawn: 40 wide, 70 high, rows from the bottom; the picture's top along the right edge
    // and its left end at the top of the surface.
    const int w = uh, h = uw;
    std::vector<uint16_t> rows(static_cast<size_t>(w) * h);
    for (int c = 0; c < uw; ++c)
        for (int r = 0; r < uh; ++r)
            rows[static_cast<size_t>(h - 1 - c) * w + (w - 1 - r)] = upright(c, r);
    ASSERT_TRUE(frontEnd->display()->present(rows.data(), w, h, /*turned=*/true));
    Image shot;
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            shot = settle();
            return static_cast<bool>(near(at(shot, 90, 150), {255, 0, 0}));
        },
        5));
    EXPECT_TRUE(near(at(shot, 90, 110), {255, 0, 0}));
    EXPECT_TRUE(near(at(shot, 230, 110), {0, 0, 255}));
    EXPECT_TRUE(near(at(shot, 230, 200), {0, 0, 255}));
    EXPECT_TRUE(near(at(shot, 40, 250), {0, 255, 0}));
    EXPECT_TRUE(near(at(shot, 280, 250), {0, 255, 0}));
    // The snapshot of what was shown stands the same way.
    platform::DisplayFrame shown = frontEnd->display()->lastFrame();
    ASSERT_EQ(shown.width, uw);
    ASSERT_EQ(shown.height, uh);
    for (auto [c, r] : {std::pair{5, 5}, {60, 5}, {5, 35}, {60, 35}, {34, 29}, {35, 29}})
        EXPECT_EQ(shown.pixels[static_cast<size_t>(r) * uw + c], upright(c, r)) << c << "," << r;
}

// A click goes to the front-most view that takes it: plain containers and disabled or hidden
// controls let it through; an opaque panel hides what is beneath it from clicks as from sight.
TEST_F(WindowFrontEndTest, AClickGoesToTheFrontMostViewThatTakesIt) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<View>()> cover;
        const char* wanted; // which button hears the click: "under", "over" or ""
    } cases[] = {
        {"a clear container", [] { return std::make_shared<View>(Rect(0, 0, 320, 200)); }, "under"},
        {"a half-clear container",
         [] {
             auto v = std::make_shared<View>(Rect(0, 0, 320, 200));
             v->setBackgroundColor(Color::rgb(0, 0, 0, 0.3f));
             return v;
         },
         "under"},
        {"a disabled button",
         [] {
             auto b = std::make_shared<Button>(Rect(0, 0, 320, 200), "over");
             b->setEnabled(false);
             return std::static_pointer_cast<View>(b);
         },
         "under"},
        {"a hidden button",
         [] {
             auto b = std::make_shared<Button>(Rect(0, 0, 320, 200), "over");
             b->setHidden(true);
             return std::static_pointer_cast<View>(b);
         },
         "under"},
        {"a button in a clear container",
         [] {
             auto v = std::make_shared<View>(Rect(0, 0, 320, 200));
             v->addSubview(std::make_shared<Button>(Rect(0, 0, 100, 100), "over"));
             return v;
         },
         "over"},
        {"an opaque panel",
         [] {
             auto v = std::make_shared<View>(Rect(0, 0, 320, 200));
             v->setBackgroundColor(Color::rgb(0.2f, 0.2f, 0.2f));
             return v;
         },
         ""},
    };
    open();
    for (const auto& c : cases) {
        std::vector<std::string> heard;
        auto under = std::make_shared<Button>(Rect(20, 20, 80, 60), "under");
        under->setAction([&](Button& b) { heard.push_back(b.title()); });
        model->addSubview(under);
        auto cover = c.cover();
        model->addSubview(cover);
        walk(*cover, [&](View& v) {
            if (auto* b = dynamic_cast<Button*>(&v))
                b->setAction([&](Button& b) { heard.push_back(b.title()); });
            return true;
        });
        settle();
        click(50, 50);
        EXPECT_EQ(heard, std::string(c.wanted).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.wanted})
            << c.what;
        under->removeFromSuperview();
        cover->removeFromSuperview();
    }
}

// A press that moves along a slider drags its thumb: the value follows the pointer and is
// told as it changes; a click sets it at once.
TEST_F(WindowFrontEndTest, APressThatMovesDragsASlider) {
    auto slider = std::make_shared<Slider>(Rect(20, 200, 280, 30), "Position");
    slider->setRange(0, 100);
    std::vector<float> told;
    slider->onChange = [&](Slider& s) { told.push_back(s.value()); };
    model->addSubview(slider);
    open();
    settle();
    auto at = [&](double f) { return frontEnd->toWindow({20 + 280 * f, 215}); };
    frontEnd->pointerDown(at(0.1));
    for (double f : {0.2, 0.4, 0.6, 0.8})
        frontEnd->pointerMoved(at(f));
    EXPECT_NEAR(slider->value(), 80, 1.5);
    frontEnd->pointerUp(at(0.8));
    EXPECT_NEAR(slider->value(), 80, 1.5);
    ASSERT_GE(told.size(), 4u);
    EXPECT_NEAR(told.front(), 20, 1.5);
    // Dragged past the end, it stops at the end.
    frontEnd->pointerDown(at(0.5));
    frontEnd->pointerMoved(at(1.4));
    frontEnd->pointerUp(at(1.4));
    EXPECT_FLOAT_EQ(slider->value(), 100);
    click(20 + 280 * 0.25, 215);
    EXPECT_NEAR(slider->value(), 25, 1.5);
}

// A menu opened by a press held somewhere (a link's menu) points at that press, not at the
// click before it.
TEST_F(WindowFrontEndTest, AMenuOpenedByAHeldPressPointsAtThePress) {
    open();
    settle();
    click(30, 30);
    auto held = frontEnd->toWindow({200, 350});
    frontEnd->pointerDown(held);
    auto menu = PopoverMenu::create("http://127.0.0.1/next", {"Open in New Tab", "Open Link"},
                                    [](PopoverMenu&, int) {});
    menu->show();
    settle();
    GtkWidget* popover = frontEnd->popoverFor(*menu);
    ASSERT_NE(popover, nullptr);
    GdkRectangle to{};
    ASSERT_TRUE(gtk_popover_get_pointing_to(GTK_POPOVER(popover), &to));
    EXPECT_NEAR(to.x, held.x, 2);
    EXPECT_NEAR(to.y, held.y, 2);
    frontEnd->pointerUp(held);
    menu->dismiss();
    settle();
}

// Prompts answered from the real keyboard: the return key presses the default button (in
// the text field too, with the typed text), the escape key and the window's close the one
// that backs out; a destructive answer is never the return key's.
TEST_F(WindowFrontEndTest, PromptsAnswerTheKeyboardAndTheWindowsClose) {
    if (!haveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed (scripts/setup test)";
    struct Case {
        const char* what;
        std::string cancel;
        std::vector<std::string> others;
        bool field;
        int destructive;
        const char* typed; // typed into the field first, when not empty
        const char* keys;  // pressed; empty: the window is closed
        int wanted;        // the answer; -1: still open
        const char* text;
    } cases[] = {
        {"Resume, return", "No", {"Yes"}, false, -1, "", "Return", 1, ""},
        {"Resume, escape", "No", {"Yes"}, false, -1, "", "Escape", 0, ""},
        {"Rename, typed and return", "Cancel", {"OK"}, true, -1, "holiday", "Return", 1, "holiday"},
        {"Delete, return", "Cancel", {"OK"}, false, 1, "", "Return", -1, ""},
        {"Delete, escape", "Cancel", {"OK"}, false, 1, "", "Escape", 0, ""},
        {"Resume, closed", "No", {"Yes"}, false, -1, "", "", 0, ""},
    };
    open();
    for (const auto& c : cases) {
        auto alert = AlertView::create(c.what, "", c.cancel, c.others);
        alert->setDestructiveButtonIndex(c.destructive);
        if (c.field)
            alert->setStyle(AlertView::Style::PlainTextInput);
        int answer = -1;
        std::string text;
        alert->setDismissal([&](AlertView& a, int i) {
            answer = i;
            text = a.text();
        });
        alert->show();
        settle();
        GtkWidget* dialog = frontEnd->dialogFor(*alert);
        ASSERT_NE(dialog, nullptr) << c.what;
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(dialog); }, 5));
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(dialog));
        const std::string id = std::to_string(gdk_x11_surface_get_xid(surface));
        if (std::string(c.keys).empty()) {
            gtk_window_close(GTK_WINDOW(dialog));
        } else {
            std::vector<std::string> command{"xdotool", "windowfocus", "--sync", id};
            if (*c.typed) {
                GtkWidget* entry = findWidget(dialog, [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
                ASSERT_NE(entry, nullptr);
                gtk_editable_set_text(GTK_EDITABLE(entry), "");
                // Typing takes the rest of its line: the keys go in a command of their own.
                ASSERT_TRUE(runTurning(
                    {"xdotool", "windowfocus", "--sync", id, "type", "--delay", "20", c.typed}));
            }
            command.insert(command.end(), {"key", c.keys});
            ASSERT_TRUE(runTurning(command)) << c.what;
        }
        RunLoop::main().runUntil([&] { return answer >= 0; }, c.wanted >= 0 ? 5 : 0.5);
        EXPECT_EQ(answer, c.wanted) << c.what;
        if (c.wanted >= 0) {
            EXPECT_EQ(text, c.text) << c.what;
            settle();
            EXPECT_EQ(frontEnd->dialogFor(*alert), nullptr) << c.what << ": no dialog left";
        } else {
            EXPECT_TRUE(alert->isVisible()) << c.what;
            alert->dismissWithButtonIndex(0);
            settle();
        }
    }
}

// The real keyboard runs the application's commands by their keys: with modifiers as
// written, only while enabled, and never a key the focused text entry takes.
TEST_F(WindowFrontEndTest, KeysRunTheCommandsOfTheirAccelerators) {
    if (!haveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed (scripts/setup test)";
    std::vector<std::string> ran;
    bool playing = true;
    auto command = [&](std::string name, std::vector<std::string> keys, bool gated) {
        Command c;
        c.name = name;
        c.keys = std::move(keys);
        if (gated)
            c.enabled = [&playing] { return playing; };
        c.action = [&ran, name] { ran.push_back(name); };
        return c;
    };
    model->setCommands(
        {command("Pause or Play", {"space"}, true), command("Back 10 Seconds", {"Left"}, true),
         command("New Tab", {"<Control>t"}, false), command("Back", {"<Alt>Left"}, false),
         command("Reload", {"F5", "<Control>r"}, false)});
    auto field = std::make_shared<TextField>(Rect(10, 400, 300, 30));
    model->addSubview(field);
    open();
    settle();
    auto press = [&](const char* keys) {
        return runTurning({"xdotool", "windowfocus", "--sync", windowId(), "key", keys});
    };
    struct Case {
        const char* keys;
        std::vector<std::string> wanted;
    } cases[] = {
        {"space", {"Pause or Play"}},
        {"Left", {"Back 10 Seconds"}},
        {"ctrl+t", {"New Tab"}},
        {"alt+Left", {"Back"}},
        {"F5", {"Reload"}},
        {"ctrl+r", {"Reload"}},
        {"t", {}},
        {"ctrl+Left", {}},
    };
    for (const auto& c : cases) {
        ran.clear();
        ASSERT_TRUE(press(c.keys)) << c.keys;
        RunLoop::main().runUntil([&] { return ran.size() >= c.wanted.size() && !ran.empty(); },
                                 c.wanted.empty() ? 0.3 : 5);
        EXPECT_EQ(ran, c.wanted) << c.keys;
    }
    // Disabled, its key does nothing.
    playing = false;
    ran.clear();
    ASSERT_TRUE(press("space"));
    RunLoop::main().runFor(0.3);
    EXPECT_TRUE(ran.empty());
    // In a text field, a space is typed, not a command.
    playing = true;
    click(100, 415);
    settle();
    ran.clear();
    ASSERT_TRUE(press("space"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return field->text() == " "; }, 5))
        << "[" << field->text() << "]";
    EXPECT_TRUE(ran.empty());
}

// A toolbar too narrow for its items: titles give way to pictures (named by tooltips), and
// the items that still do not fit are in the menu of its last item: every item is reachable.
TEST_F(WindowFrontEndTest, EveryToolbarItemIsReachableWhenTheBarIsTooNarrow) {
    struct Case {
        int count;
        bool pictures;
        size_t inMenu; // how many go into the menu
    } cases[] = {
        {3, true, 0},  // titles fit
        {6, true, 0},  // pictures fit
        {10, true, 4}, // six pictures and the menu's item
        {6, false, 3}, // titles only: the three that fit, then the menu
    };
    open();
    for (const auto& c : cases) {
        std::vector<std::string> ran;
        std::vector<BarItem> items;
        for (int i = 0; i < c.count; ++i) {
            BarItem item;
            item.title = "Item " + std::to_string(i);
            if (c.pictures)
                item.imageName = "house.png";
            item.action = [&ran](BarItem& it) { ran.push_back(it.title); };
            items.push_back(item);
        }
        auto bar = std::make_shared<Toolbar>(Rect(0, 436, 320, 44));
        bar->setItems(items);
        model->addSubview(bar);
        settle();
        // Click along the bar, every 4 points.
        for (double x = 2; x < 320; x += 4)
            click(x, 458);
        std::set<std::string> reached(ran.begin(), ran.end());
        auto menu = model->frontMenu();
        if (c.inMenu == 0) {
            EXPECT_EQ(menu, nullptr) << c.count;
        } else {
            ASSERT_NE(menu, nullptr) << c.count;
            EXPECT_EQ(menu->items().size(), c.inMenu) << c.count;
            for (size_t i = 0; i < menu->items().size(); ++i) {
                ran.clear();
                auto again = model->frontMenu();
                if (!again) {
                    click(318, 458);
                    again = model->frontMenu();
                }
                ASSERT_NE(again, nullptr);
                again->select(static_cast<int>(i));
                ASSERT_EQ(ran.size(), 1u);
                reached.insert(ran.front());
            }
        }
        EXPECT_EQ(reached.size(), static_cast<size_t>(c.count)) << c.count << " items";
        if (c.inMenu > 0 && c.pictures) {
            EXPECT_EQ(frontEnd->tooltipAt(frontEnd->toWindow({22, 458})), "Item 0");
            EXPECT_EQ(frontEnd->tooltipAt(frontEnd->toWindow({300, 458})), "More");
        }
        if (auto open = model->frontMenu())
            open->dismiss();
        bar->removeFromSuperview();
        settle();
    }
}

// A prompt of many answers and a long address stays narrow: its answers stand one above the
// other and its texts wrap.
TEST_F(WindowFrontEndTest, APromptOfManyAnswersIsNoWiderThanAPhonesWindow) {
    open();
    auto alert = AlertView::create(
        "http://127.0.0.1:8080/a/very/long/address/of/a/video/found/on/a/page/clip.mp4",
        "Would you like to Download or Stream this video, or open it elsewhere?", "Cancel",
        {"Download", "Stream", "Play in the System Player", "Copy the Address"});
    alert->show();
    settle();
    GtkWidget* dialog = frontEnd->dialogFor(*alert);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(dialog); }, 5));
    RunLoop::main().runFor(0.2);
    EXPECT_LE(gtk_widget_get_width(dialog), 480);
    EXPECT_GT(gtk_widget_get_width(dialog), 100);
    alert->dismissWithButtonIndex(0);
    settle();
}
