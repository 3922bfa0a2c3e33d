// The GTK window over the view model, on a real (virtual) X screen: what it draws, where,
// and what clicks, typing, presses and presented frames do to the model.
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/RunLoop.h"
#include "platform/display/Display.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/WindowFrontEnd.h"

using namespace platform::ui;
using platform::RunLoop;
using platform::gtk::GlibDriver;
using platform::gtk::WindowFrontEnd;

namespace {

struct Rgb {
    int r, g, b;
};

Rgb pixel(const Image& image, platform::ui::Point p) {
    int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    if (x < 0 || y < 0 || x >= image.width || y >= image.height)
        return {-1, -1, -1};
    const unsigned char* px = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return {px[0], px[1], px[2]};
}

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 24) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << got.r << "," << got.g << "," << got.b << ") wanted (" << want.r << ","
           << want.g << "," << want.b << ")";
}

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

GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root))
        return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = findWidget(c, match))
            return found;
    return nullptr;
}

GtkWidget* buttonLabelled(GtkWidget* root, const std::string& label) {
    return findWidget(root, [&](GtkWidget* w) {
        return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
               label == gtk_button_get_label(GTK_BUTTON(w));
    });
}

class WindowFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !platform::gtk::initToolkit())
            GTEST_SKIP() << "no display (scripts/test.d/xvfb.sh starts one)";
        model = std::make_shared<Window>(Rect(0, 0, 320, 480));
        Window::setShared(model);
        model->setBackgroundColor(Color::white());
        driver = std::make_unique<GlibDriver>(RunLoop::main());
    }
    void TearDown() override {
        frontEnd.reset();
        driver.reset();
        Window::setShared(std::make_shared<Window>(Rect(0, 0, 320, 480)));
    }

    void open() {
        frontEnd = std::make_unique<WindowFrontEnd>(*model, *driver, "/nonexistent", "Test");
        frontEnd->show();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return frontEnd->hasDrawn(); }, 10));
    }

    // Lets the window draw what the model now holds, then takes its picture.
    Image settle() {
        frontEnd->refresh();
        uint64_t drawn = frontEnd->drawCount();
        RunLoop::main().runUntil([&] { return frontEnd->drawCount() > drawn; }, 2);
        RunLoop::main().runFor(0.05);
        return frontEnd->capture();
    }

    Rgb at(const Image& image, double x, double y) {
        return pixel(image, frontEnd->toWindow({x, y}));
    }

    void click(double x, double y) {
        auto p = frontEnd->toWindow({x, y});
        frontEnd->pointerDown(p);
        frontEnd->pointerUp(p);
    }

    std::shared_ptr<Window> model;
    std::unique_ptr<GlibDriver> driver;
    std::unique_ptr<WindowFrontEnd> frontEnd;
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
    bar->setItems(
        {BarItem{"Back", "", 1, true, false, 0, [&](BarItem&) { items.push_back("Back"); }},
         BarItem{"", "", 0, true, true, 0, {}},
         BarItem{"Next", "", 2, true, false, 0, [&](BarItem&) { items.push_back("Next"); }}});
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

TEST_F(WindowFrontEndTest, PresentedFramesShowInTheMovieView) {
    // A view of the movie player's kind, as the system movie player makes it.
    struct Movie : View {
        using View::View;
        std::string kind() const override { return "movie"; }
    };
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
