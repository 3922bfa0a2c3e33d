/*
 * Fills tables and grids from their data source and passes the user's choices to the delegate.
 * reloadData takes a snapshot of cells, and lookups by text or title search that snapshot, so
 * changes in the data stay unseen until the next reload. Selecting or deleting leaves the snapshot
 * as it is; updating it is up to the delegate.
 */
#include "platform/ui/Lists.h"

namespace platform::ui {

std::string TableCell::describe() const {
    std::string out = quoted(text_);
    if (!detail_.empty())
        out += " detail=" + quoted(detail_);
    if (checked_)
        out += " checked";
    return out;
}

void TableView::reloadData() {
    rows_.clear();
    headers_.clear();
    // With no data source, a reload leaves the table empty.
    if (!dataSource_)
        return;
    int sections = dataSource_->numberOfSections(*this);
    for (int s = 0; s < sections; ++s) {
        headers_.push_back(dataSource_->titleForHeader(*this, s));
        int count = dataSource_->numberOfRows(*this, s);
        for (int r = 0; r < count; ++r) {
            IndexPath path{s, r};
            // A null cell drops its row but later paths keep their numbers: if row 1 of 3 is null,
            // rows_ holds rows 0 and 2. Use the path, not the position in rows_.
            if (auto cell = dataSource_->cellForRow(*this, path))
                rows_.push_back({path, cell});
        }
    }
}

void TableView::selectRow(IndexPath path) {
    if (delegate_)
        delegate_->didSelectRow(*this, path);
}

// True means a row matched, even when no delegate is there to hear of it.
bool TableView::selectRowWithText(const std::string& text) {
    for (auto& row : rows_) {
        if (row.cell->text() == text) {
            selectRow(row.path);
            return true;
        }
    }
    return false;
}

void TableView::deleteRow(IndexPath path) {
    if (delegate_)
        delegate_->commitDelete(*this, path);
}

bool TableView::deleteRowWithText(const std::string& text) {
    for (auto& row : rows_) {
        if (row.cell->text() == text) {
            IndexPath path = row.path;
            // The delegate may reload the table here and empty rows_, so the loop must end without
            // touching row again.
            deleteRow(path);
            return true;
        }
    }
    return false;
}

void GridView::reloadData() {
    // Newest first: each tile is then the last of the subviews when it is removed.
    for (auto cell = cells_.rbegin(); cell != cells_.rend(); ++cell)
        (*cell)->removeFromSuperview();
    cells_.clear();
    if (!dataSource_)
        return;
    int count = dataSource_->numberOfItems(*this);
    for (int i = 0; i < count; ++i) {
        auto cell = dataSource_->cellForItem(*this, i);
        // An empty tile holds the place, so that positions in cells_ stay equal to the data
        // source's indexes, which selectItem passes on.
        if (!cell)
            cell = std::make_shared<GridCell>();
        cells_.push_back(cell);
        addSubview(cell);
    }
}

void GridView::selectItem(int index) {
    if (delegate_ && index >= 0 && index < static_cast<int>(cells_.size()))
        delegate_->didSelectItem(*this, index);
}

bool GridView::selectItemWithTitle(const std::string& title) {
    for (size_t i = 0; i < cells_.size(); ++i) {
        if (cells_[i]->title() == title) {
            selectItem(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

} // namespace platform::ui
