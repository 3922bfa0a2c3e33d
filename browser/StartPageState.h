// What the start page and the bookmarks own: whether the grid shows sites, the bookmark rows
// and their list, the clear-history button and its hold, and where the grid lives on the
// library screen while the browser borrows it. Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/CustomURL.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

struct BookmarkList;

struct StartPageState {
    StartPageState();
    // Stops the clear button's hold, which would otherwise fire on a controller gone.
    ~StartPageState();
    StartPageState(const StartPageState&) = delete;
    StartPageState& operator=(const StartPageState&) = delete;

    // Set while the grid shows the start page's tiles, clear while it shows files.
    bool showSites = false;

    // The bookmark rows and the drop-down list showing them.
    std::vector<CustomURL> bookArray;
    std::shared_ptr<platform::ui::View> bookmarkPanel;
    std::shared_ptr<platform::ui::TableView> bookmarkTable;
    std::shared_ptr<BookmarkList> bookmarkList;

    // Held for a second, the clear button asks to clear the history.
    std::shared_ptr<platform::ui::Button> clearHistButton;
    platform::RunLoop::TimerId clearHistTimer = 0;
    bool clearHistHookRegistered = false;
    std::shared_ptr<platform::ui::AlertView> clearHistPrompt;

    // The grid's own place on the library screen, to give it back to.
    platform::ui::View* gridHome = nullptr;
    std::size_t gridHomeIndex = 0;
    platform::ui::Rect gridHomeFrame;
};

} // namespace kestrel
