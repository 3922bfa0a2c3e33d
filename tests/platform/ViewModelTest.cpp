/*
 * Drives the views, alerts, tables and grids of platform::ui through their methods and checks the
 * state they report. Most effects are immediate, but an animation's completion arrives only when
 * the main RunLoop turns. Alerts go onto the one shared Window, so a test that shows any must
 * dismiss them all, or the next test finds them in front. Tables and grids keep what they last
 * fetched from their data source until they are reloaded.
 */
#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/Window.h"

using namespace platform::ui;

TEST(ViewModel, SubviewsMoveBetweenParentsAndVisibilityFollowsAncestors) {
    auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto a = std::make_shared<View>();
    auto b = std::make_shared<View>();
    auto child = std::make_shared<Label>(Rect(), "x");
    child->setTag(7);
    root->addSubview(a);
    root->addSubview(b);
    a->addSubview(child);
    // The search goes below the direct subviews: the label is a child of a, which is a child of
    // root.
    EXPECT_EQ(root->viewWithTag(7), child.get());
    b->addSubview(child); // moves, never duplicates
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(child->superview(), b.get());
    EXPECT_TRUE(child->isVisible());
    // Only the parent changes here. The label's own flag stays as it was, so it shows again as
    // soon as b does, and an alpha of 0 on any ancestor hides it just the same.
    b->setHidden(true);
    EXPECT_FALSE(child->isVisible());
    b->setHidden(false);
    root->setAlpha(0);
    EXPECT_FALSE(child->isVisible());
    root->setAlpha(1);
    root->bringSubviewToFront(a.get());
    // The last subview is the front one: the order was a, b and is now b, a.
    EXPECT_EQ(root->subviews().back(), a);
    child->removeFromSuperview();
    // The label is still alive through the local pointer, so the null comes from its leaving the
    // tree and not from its destruction.
    EXPECT_EQ(root->viewWithTag(7), nullptr);
}

TEST(ViewModel, AnimationsApplyAtOnceRecordTheirDurationAndCompleteOnTheLoop) {
    auto v = std::make_shared<View>();
    bool completed = false;
    View::animate(
        0.3, [&] { v->setAlpha(0); }, [&](bool finished) { completed = finished; });
    EXPECT_EQ(v->alpha(), 0);
    // The duration is kept for the class, not for a view, so it must be read before another
    // animation starts.
    EXPECT_DOUBLE_EQ(View::lastAnimationDuration(), 0.3);
    // Completion is deferred even though the change itself has been applied: code after animate
    // can still run before it.
    EXPECT_FALSE(completed);
    platform::RunLoop::main().runUntil([&] { return completed; }, 1);
    EXPECT_TRUE(completed);
}

// The cancel button, if there is one, has index 0 and the others follow, so "Rename" is 1. With an
// empty cancel title the others start at 0, which makes "No" 1 and the cancel index -1.
TEST(ViewModel, AlertsStackAndTheDismissalGetsTheButtonIndexOnce) {
    auto& window = Window::shared();
    auto first = AlertView::create("Rename File", "Enter a new name", "Cancel", {"Rename"});
    first->setTag(2);
    first->setStyle(AlertView::Style::PlainTextInput);
    std::vector<std::pair<int, std::string>> answers;
    // The callback reads the text when the alert is dismissed, so it sees the name set after the
    // alert was shown.
    first->setDismissal([&](AlertView& a, int index) { answers.emplace_back(index, a.text()); });
    auto second = AlertView::create("Delete File", "Sure?", "", {"Yes", "No"});
    first->show();
    second->show();
    EXPECT_EQ(window.frontAlert(), second);
    EXPECT_EQ(second->cancelButtonIndex(), -1);
    EXPECT_EQ(second->buttonIndex("No"), 1);
    second->dismissWithButtonIndex(1);
    EXPECT_EQ(window.frontAlert(), first);
    first->setText("new.mkv");
    first->dismissWithButtonIndex(first->buttonIndex("Rename"));
    first->dismissWithButtonIndex(0); // gone already: nothing happens
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::string>>{{1, "new.mkv"}}));
    EXPECT_EQ(window.frontAlert(), nullptr);
    // The test's own pointer keeps the dismissed alert alive, and its text can still be read. The
    // field appears because of the text input style.
    EXPECT_EQ(first->describe(), "alert 2 \"Rename File\" \"Enter a new name\" buttons: \"Cancel\" "
                                 "\"Rename\" field=\"new.mkv\"");
}

// The return key presses the button that does what the prompt is about, never the one
// that cancels nor one that destroys.
TEST(ViewModel, APromptsDefaultButtonAffirmsAndNeverDestroys) {
    struct Case {
        const char* prompt;
        std::string cancel;
        std::vector<std::string> others;
        // Index the test marks as destructive, or -1 for none.
        int destructive;
        // Expected default and escape buttons, -1 where there is none. Marking "OK" as destructive
        // leaves "Delete File" without a default. Titles count too: in "File menu" the unmarked
        // "Delete" is passed over for "Open" at 2, and "Clear it!" is never chosen. In "Media
        // Found" the escape is the button titled "Cancel" at 2, though "Play" fills the cancel
        // slot.
        int wanted, escape;
    } cases[] = {
        {"Resume", "No", {"Yes"}, -1, 1, 0},
        {"Rename File", "Cancel", {"OK"}, -1, 1, 0},
        {"Delete File", "Cancel", {"OK"}, 1, -1, 0},
        {"File menu", "Cancel", {"Delete", "Open"}, -1, 2, 0},
        {"Clear History", "Cancel", {"Clear it!"}, -1, -1, 0},
        // Its answers come first; the one that backs out is last.
        {"Media Found", "Play", {"Download", "Cancel"}, -1, 0, 2},
        {"Video Found", "Cancel", {"Download", "Stream"}, -1, 1, 0},
        {"Notice", "Close", {}, -1, 0, 0},
        {"Choose", "", {"English", "German"}, -1, -1, -1},
        {"Only a cancel", "Cancel", {}, 0, -1, 0},
    };
    for (const auto& c : cases) {
        auto alert = AlertView::create(c.prompt, "", c.cancel, c.others);
        alert->setDestructiveButtonIndex(c.destructive);
        EXPECT_EQ(alert->defaultButtonIndex(), c.wanted) << c.prompt;
        EXPECT_EQ(alert->escapeButtonIndex(), c.escape) << c.prompt;
    }
    // A prompt that marks its own default keeps it.
    auto marked = AlertView::create("Settings", "", "", {"Language", "Close"});
    marked->setDefaultButtonIndex(1);
    EXPECT_EQ(marked->defaultButtonIndex(), 1);
}

namespace {
// One object feeds both the table and the grid and records the picks of both in a single list.
struct Names : TableViewDataSource, TableViewDelegate, GridViewDataSource, GridViewDelegate {
    std::vector<std::string> names{"Back", "Artists", "Albums"};
    std::vector<int> picked;
    int numberOfRows(TableView&, int) override { return static_cast<int>(names.size()); }
    std::shared_ptr<TableCell> cellForRow(TableView&, IndexPath p) override {
        // The row is not checked against the size, so a view may only ask for rows within the
        // count it was last given.
        return std::make_shared<TableCell>(names[static_cast<size_t>(p.row)]);
    }
    void didSelectRow(TableView&, IndexPath p) override { picked.push_back(p.row); }
    int numberOfItems(GridView&) override { return static_cast<int>(names.size()); }
    std::shared_ptr<GridCell> cellForItem(GridView&, int i) override {
        return std::make_shared<GridCell>(Rect(), names[static_cast<size_t>(i)]);
    }
    // The offset of 100 tells grid picks from table picks: item 0 is recorded as 100, row 0 as 0.
    void didSelectItem(GridView&, int i) override { picked.push_back(100 + i); }
};
} // namespace

TEST(ViewModel, TablesAndGridsAskTheirDataSourceAgainOnReload) {
    // Declared before the views, which are handed its plain address, so that it is destroyed after
    // them.
    Names names;
    TableView table;
    table.setDataSource(&names);
    table.setDelegate(&names);
    auto grid = std::make_shared<GridView>();
    grid->setDataSource(&names);
    grid->setDelegate(&names);
    table.reloadData();
    grid->reloadData();
    EXPECT_EQ(table.rows().size(), 3u);
    EXPECT_EQ(grid->subviews().size(), 3u);
    // Neither view notices this change by itself; the reloads below make them ask again.
    names.names.pop_back();
    grid->reloadData();
    table.reloadData();
    EXPECT_EQ(grid->subviews().size(), 2u); // old tiles leave the grid
    EXPECT_TRUE(table.selectRowWithText("Artists"));
    // A text that no row has selects nothing and leaves no entry in picked.
    EXPECT_FALSE(table.selectRowWithText("Albums"));
    EXPECT_TRUE(grid->selectItemWithTitle("Back"));
    grid->selectItem(9); // out of range: ignored
    // Row 1 is "Artists" in the table and 100 is item 0, "Back", in the grid. The failed and
    // out-of-range selections added nothing.
    EXPECT_EQ(names.picked, (std::vector<int>{1, 100}));
}
