// Tables and grids, filled by a data source and answered by a delegate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"

namespace platform::ui {

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath&) const = default;
};

class TableCell : public View {
public:
    explicit TableCell(std::string text = {}, std::string detail = {})
        : text_(std::move(text)), detail_(std::move(detail)) {}
    std::string kind() const override { return "row"; }
    std::string describe() const override;
    const std::string& text() const { return text_; }
    void setText(std::string t) { text_ = std::move(t); }
    const std::string& detailText() const { return detail_; }
    void setDetailText(std::string t) { detail_ = std::move(t); }
    const std::string& imageName() const { return imageName_; }
    void setImageName(std::string n) { imageName_ = std::move(n); }
    bool checked() const { return checked_; }
    void setChecked(bool c) { checked_ = c; }

private:
    std::string text_, detail_, imageName_;
    bool checked_ = false;
};

class TableView;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView&) { return 1; }
    virtual int numberOfRows(TableView&, int section) = 0;
    virtual std::shared_ptr<TableCell> cellForRow(TableView&, IndexPath path) = 0;
    virtual std::string titleForHeader(TableView&, int section) {
        (void)section;
        return {};
    }
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual void didSelectRow(TableView&, IndexPath path) = 0;
    virtual void commitDelete(TableView&, IndexPath path) { (void)path; }
};

class TableView : public View {
public:
    explicit TableView(Rect frame = {}) : View(frame) {}
    std::string kind() const override { return "table"; }

    void setDataSource(TableViewDataSource* source) { dataSource_ = source; }
    void setDelegate(TableViewDelegate* delegate) { delegate_ = delegate; }
    TableViewDataSource* dataSource() const { return dataSource_; }
    TableViewDelegate* delegate() const { return delegate_; }

    // Asks the data source for every row again; the rows are kept until the next reload.
    void reloadData();
    struct Row {
        IndexPath path;
        std::shared_ptr<TableCell> cell;
    };
    const std::vector<Row>& rows() const { return rows_; }
    const std::vector<std::string>& headers() const { return headers_; }

    // As the user's tap on a row.
    void selectRow(IndexPath path);
    // The first row whose text matches; false when none.
    bool selectRowWithText(const std::string& text);
    // As the user's swipe on a row and its "Delete": the delegate decides.
    void deleteRow(IndexPath path);
    bool deleteRowWithText(const std::string& text);

private:
    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    std::vector<Row> rows_;
    std::vector<std::string> headers_;
};

// One tile of a grid: a view with a title the shell can name, holding whatever the
// data source puts in it.
class GridCell : public View {
public:
    explicit GridCell(Rect frame = {}, std::string title = {})
        : View(frame), title_(std::move(title)) {}
    std::string kind() const override { return "tile"; }
    std::string describe() const override { return quoted(title_); }
    const std::string& title() const { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }

private:
    std::string title_;
};

class GridView;

class GridViewDataSource {
public:
    virtual ~GridViewDataSource() = default;
    virtual int numberOfItems(GridView&) = 0;
    virtual std::shared_ptr<GridCell> cellForItem(GridView&, int index) = 0;
};

class GridViewDelegate {
public:
    virtual ~GridViewDelegate() = default;
    virtual void didSelectItem(GridView&, int index) = 0;
    virtual void didLongPressItem(GridView&, int index) { (void)index; }
};

class GridView : public View {
public:
    explicit GridView(Rect frame = {}) : View(frame) {}
    std::string kind() const override { return "grid"; }

    void setDataSource(GridViewDataSource* source) { dataSource_ = source; }
    void setDelegate(GridViewDelegate* delegate) { delegate_ = delegate; }
    GridViewDataSource* dataSource() const { return dataSource_; }
    GridViewDelegate* delegate() const { return delegate_; }

    // Asks the data source for every tile again; the tiles become the grid's subviews.
    void reloadData();
    const std::vector<std::shared_ptr<GridCell>>& cells() const { return cells_; }
    void selectItem(int index);
    bool selectItemWithTitle(const std::string& title);

private:
    GridViewDataSource* dataSource_ = nullptr;
    GridViewDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<GridCell>> cells_;
};

} // namespace platform::ui
