/*
 * Draws a tree of model views with cairo onto GTK canvases and carries pointer, wheel and key
 * input back to the model. Drawing, hit testing and widget placement share the geometry in
 * Drawing, so a click lands on what is seen there. refresh() ties it together: it hashes the
 * visible state and, when that changed, queues a redraw and moves the real widgets (video picture,
 * text entry, hosted pages) to their views; dialogs and menus are matched to the model on each
 * call. Video pictures are converted on the presenting thread and handed over through the main run
 * loop. Callbacks that may fire late hold a weak reference to alive_ and do nothing once the front
 * end is gone.
 */
#include "platform/ui/gtk/WindowFrontEnd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/gtk/Artwork.h"
#include "platform/ui/gtk/ColorDialogs.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/HostedWidget.h"

namespace platform::gtk {

using ui::Color;
using ui::Point;
using ui::Rect;
using ui::View;

namespace {

// Table heights are in model points. tableLines() turns them into positions for both drawing and
// tapping, so a change here moves the two together.
constexpr double kRowHeight = 44;
constexpr double kHeaderHeight = 28;
// A press held this long without moving over a grid tile is a long press.
constexpr double kLongPress = 0.5;
// While a press is held still, the window's event hook hears a stationary touch this often.
constexpr double kStationaryEvery = 0.1;
// Farther than this (window pixels) and a press is a move, not a tap.
constexpr double kTapSlop = 6;
// How much of the screen a window fitted to it takes at most, in either direction.
constexpr double kScreenShare = 0.85;

// Counts on the steady clock, so a change of the wall clock cannot shorten or stretch a long
// press. The value means something only as a difference from another one.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setColor(cairo_t* cr, Color c, double alpha = 1) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

// Adds a path and leaves filling or stroking to the caller. The radius is held to half the shorter
// side, so 40 by 20 with radius 15 uses 10 and gives a pill; a radius of zero or less gives a
// plain rectangle.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    if (r <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    // Starts without a current point; otherwise cairo would join the first arc by a line to
    // whatever was drawn before.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

Point pt(double x, double y) {
    return Point{x, y};
}

const Color kTint = Color::rgb(0.0f, 0.48f, 1.0f);
// The picture of a toolbar's "More" item.
constexpr const char* kMoreImage = "more-items";

// A canvas above a page: which layer of views it draws.
struct UpperCanvas {
    // Borrowed, not owned. The struct itself belongs to its canvas's draw function and is deleted
    // by that function's destroy notify.
    WindowFrontEnd* frontEnd;
    // Layer 0 is the base canvas, so the values here start at 1.
    int layer;
};

// Where a toolbar's items go. Titled items show their titles while every title fits; else
// items with a picture shrink to it (the title becomes its tooltip); what still does not fit
// goes into a menu behind a "More" item at the bar's end.
struct BarLayout {
    // Runs parallel to the bar's items. Readers recognise an item that is not shown by its zero
    // width, so a new user of this list has to test for that before drawing or hitting.
    std::vector<Rect> rects;      // one per item; empty for the items in the menu
    std::vector<bool> pictured;   // shows its picture, not its title
    // Holds indices into the bar's items, so it is good only as long as that list is unchanged.
    std::vector<size_t> overflow; // the items in the menu, in order
    Rect more;                    // the "More" item, when there is a menu
};

// Serves three ends: the least width of a titled item without a set width, the width of one shown
// as a picture, and the room kept for the "More" item.
constexpr double kBarItem = 44;

// An explicit width wins, and a space without one counts as zero because it shares the spare room
// later. A title is estimated at 9 points a byte plus 16, not measured: "Done" gives 4 * 9 + 16 =
// 52, while "OK" gives 34 and is raised to 44.
double titledWidth(const ui::BarItem& item) {
    if (item.width > 0)
        return item.width;
    if (item.isSpace)
        return 0;
    if (!item.title.empty())
        return std::max(kBarItem, 9.0 * static_cast<double>(item.title.size()) + 16);
    return kBarItem;
}

// Follows the same order as titledWidth(). An item without a picture cannot shrink and keeps its
// titled width.
double pictureWidth(const ui::BarItem& item) {
    if (item.width > 0)
        return item.width;
    if (item.isSpace)
        return 0;
    return item.imageName.empty() ? titledWidth(item) : kBarItem;
}

// Depends on nothing but the bar's items and frame. Drawing, tooltips and taps each compute it
// afresh, and they agree because of that; state kept elsewhere must not influence it.
BarLayout toolbarLayout(const ui::Toolbar& bar) {
    const auto& items = bar.items();
    const double w = bar.frame().width(), h = bar.frame().height();
    BarLayout out;
    out.rects.resize(items.size());
    out.pictured.assign(items.size(), false);
    auto sum = [&](auto width) {
        double total = 0;
        for (const auto& item : items)
            total += width(item);
        return total;
    };
    // With "Done" (52), a flexible space (0) and "Cancel" (70) the sum is 122, so a bar 320 wide
    // keeps its titles.
    const bool titlesFit = sum(titledWidth) <= w;
    std::vector<double> widths;
    for (size_t i = 0; i < items.size(); ++i) {
        // The choice is made for the whole bar: once the titles do not fit together, each item
        // that has a picture changes to it, even if shrinking one would have been enough.
        const bool picture = !titlesFit && !items[i].imageName.empty() && !items[i].isSpace;
        // An item without a title counts as pictured even when titles fit. It may lack a picture
        // as well, which is why drawing also checks the image name.
        out.pictured[i] = picture || items[i].title.empty();
        widths.push_back(titlesFit ? titledWidth(items[i]) : pictureWidth(items[i]));
    }
    double fixed = 0;
    for (double width : widths)
        fixed += width;
    // Five items of 44 in a bar 200 wide need 220. The limit for ordinary items is then 200 - 44 =
    // 156, so three stay, ending at 132; the fourth would end at 176 and goes into the menu with
    // the fifth.
    if (fixed > w) {
        // The items that fit before the "More" item stay; spaces give up their room.
        double x = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            // Spaces keep their empty rectangle here, those with a fixed width too.
            if (items[i].isSpace)
                continue;
            // Once one item has overflowed, the later ones follow it even if a narrow one would
            // still fit, so the bar and then the menu read in the items' order.
            if (out.overflow.empty() && x + widths[i] <= w - kBarItem) {
                out.rects[i] = Rect(x, 0, widths[i], h);
                x += widths[i];
            } else {
                out.overflow.push_back(i);
            }
        }
        // Stands at the bar's right edge, not next to the last item. Taps and tooltips rely on
        // this: anything from its left edge onwards is "More".
        out.more = Rect(w - kBarItem, 0, kBarItem, h);
        return out;
    }
    // Spaces without a width share the spare room equally. In the 320-wide bar with "Done" and
    // "Cancel" the spare is 198: "Done" takes 0 to 52, the space 52 to 250, "Cancel" 250 to 320.
    int flexible = 0;
    for (const auto& item : items)
        if (item.isSpace && item.width <= 0)
            ++flexible;
    const double spare = std::max(0.0, w - fixed);
    const double flex = flexible ? spare / flexible : 0;
    // Without flexible spaces the items sit in the middle.
    double x = flexible ? 0 : spare / 2;
    for (size_t i = 0; i < items.size(); ++i) {
        const double iw = (items[i].isSpace && items[i].width <= 0) ? flex : widths[i];
        // Spaces get a real rectangle on this path, so a width above zero does not prove that an
        // item can be drawn or tapped; callers check isSpace too.
        out.rects[i] = Rect(x, 0, iw, h);
        x += iw;
    }
    return out;
}

// A tab's border colour by name: "white", "blue", "grey 0.4".
Color namedColor(const std::string& name) {
    if (name == "white")
        return Color::white();
    if (name == "blue")
        return kTint;
    // The number is read from right after the word, and atof skips the blank: "grey 0.4" gives 0.4
    // for each channel. With no number it reads 0, which is black.
    if (name.starts_with("grey")) {
        const float g = static_cast<float>(std::atof(name.c_str() + 4));
        return Color::rgb(g, g, g);
    }
    // An unknown name gives a transparent border; the tab's background is still filled.
    return Color::clear();
}

} // namespace

// Where each view is drawn and which view a point falls on. Grid tiles and table rows are
// laid out here, as the grid and table components lay out their cells.
struct WindowFrontEnd::Drawing {
    std::string resources;
    // Owns its surfaces until the front end goes. A null entry is kept on purpose: it records that
    // this artwork could not be made at this size, so it is not tried again on each redraw.
    std::map<std::tuple<std::string, int, int>, cairo_surface_t*> named;
    // Has to be set before any drawing of the frame, since namedImage() picks its pixel size from
    // it; draw() does so.
    double pixelsPerPoint = 1; // device pixels per model point, as last drawn
    // Holding the image keeps its address from being reused by another one while the address is a
    // key of the map.
    struct Made {
        std::shared_ptr<ui::Image> image;
        cairo_surface_t* surface;
    };
    std::map<const ui::Image*, Made> made;
    // In model points, positive when the content has moved up. Looking up a view that was never
    // scrolled creates an entry of zero, and the wheel handler keeps values from going below that.
    std::map<const View*, double> scroll; // grids and tables: how far they are scrolled
    const View* videoTarget = nullptr;    // compared, never followed
    // Set by the first picture that arrives. Until then the video view is drawn like any other,
    // with its own background instead of a hole.
    bool videoShowing = false;

    // Entries of the first map may be null and are tested; madeImage() stores none that are.
    ~Drawing() {
        for (auto& [name, s] : named)
            if (s)
                cairo_surface_destroy(s);
        for (auto& [p, m] : made)
            cairo_surface_destroy(m.surface);
    }

    // A named image at the device pixels `w` × `h` model points take now; null when the bundle
    // cannot show it. Kept per size: a window made larger draws its images afresh, sharp.
    cairo_surface_t* namedImage(const std::string& name, double w, double h) {
        // Returns before the cache is touched, so an empty name or size leaves no entry behind.
        if (name.empty() || w <= 0 || h <= 0)
            return nullptr;
        // Rounded up so that artwork is not made smaller than the area it fills: 15 points at 1.25
        // pixels each are 18.75, made as 19. A tiny view still gets one pixel.
        const int pw = std::max(1, static_cast<int>(std::ceil(w * pixelsPerPoint)));
        const int ph = std::max(1, static_cast<int>(std::ceil(h * pixelsPerPoint)));
        auto key = std::make_tuple(name, pw, ph);
        // The entry's presence decides, not whether its surface is null; a remembered failure is
        // returned as null straight away.
        auto it = named.find(key);
        if (it != named.end())
            return it->second;
        cairo_surface_t* s = renderArtwork(name, resources, pw, ph, kTint);
        named[key] = s;
        return s;
    }

    // Converts an image's RGBA bytes into a cairo surface at the image's own size, once per image
    // object. The cache knows an image by its address and does not compare pixels, so a changed
    // picture has to come as a new object. The caller borrows the surface.
    cairo_surface_t* madeImage(const std::shared_ptr<ui::Image>& image) {
        // The byte count guards the copy loop below: a 10 by 10 image must bring at least 400
        // bytes. The width is widened before multiplying, so large sizes do not overflow an int.
        if (!image || image->width <= 0 || image->height <= 0 ||
            image->rgba.size() < static_cast<size_t>(image->width) * image->height * 4)
            return nullptr;
        auto it = made.find(image.get());
        if (it != made.end())
            return it->second.surface;
        cairo_surface_t* s =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->width, image->height);
        unsigned char* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < image->height; ++y) {
            // Cairo may pad its rows, so the output moves by stride, while the input rows are
            // packed at four bytes a pixel.
            auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
            const unsigned char* in =
                image->rgba.data() + static_cast<size_t>(y) * image->width * 4;
            for (int x = 0; x < image->width; ++x, in += 4) {
                // Cairo's ARGB32 is a native word with the colours already multiplied by alpha.
                // Bytes 255, 100, 0 at alpha 128 become 128, 50 and 0, stored as 0x80803200.
                uint32_t a = in[3];
                row[x] = (a << 24) | ((in[0] * a / 255) << 16) | ((in[1] * a / 255) << 8) |
                         (in[2] * a / 255);
            }
        }
        // The pixels were written past cairo, which has to be told before it uses the surface as a
        // source.
        cairo_surface_mark_dirty(s);
        made[image.get()] = {image, s};
        return s;
    }

    // Made pictures nobody else holds any more are let go.
    void prune() {
        // A count of one means the cache is the last owner. erase() hands back the next iterator,
        // so the loop steps forward itself only when the entry stays.
        for (auto it = made.begin(); it != made.end();) {
            if (it->second.image.use_count() == 1) {
                cairo_surface_destroy(it->second.surface);
                it = made.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The view's frame in its parent's coordinates, as drawn.
    Rect placed(const View& v) {
        // For a grid's cell the origin in its frame is ignored and its place follows from its
        // index among the cells; only its size is used. A child of a grid that is not one of its
        // cells falls through to its own frame. Code that needs a view's position should come
        // through here, or it will disagree with the drawing.
        const View* parent = v.superview();
        if (parent && parent->kind() == "grid") {
            auto* grid = static_cast<const ui::GridView*>(parent);
            const auto& cells = grid->cells();
            for (size_t i = 0; i < cells.size(); ++i)
                if (cells[i].get() == &v)
                    return gridCell(*grid, i, v.frame().size);
        }
        return v.frame();
    }

    // As many columns as fit, with equal gaps between and around them. A grid 320 wide with cells
    // of 100 by 100 has 3 columns and gaps of (320 - 300) / 4 = 5; index 4 is column 1, row 1, at
    // x = 110 and y = 110 less the scroll. The columns come from the size of the cell asked about,
    // so the tiles line up when the cells share one size.
    Rect gridCell(const ui::GridView& grid, size_t index, ui::Size cell) {
        double gw = grid.frame().width();
        // A cell without a size counts as 100, which also keeps the division below from meeting
        // zero.
        double cw = cell.width > 0 ? cell.width : 100, ch = cell.height > 0 ? cell.height : 100;
        int columns = std::max(1, static_cast<int>(gw / cw));
        double gap = (gw - columns * cw) / (columns + 1);
        // Happens when one cell is wider than the grid: 320 in 300 would give a gap of -10 and
        // push the cell off the left edge.
        if (gap < 0)
            gap = 0;
        auto col = static_cast<double>(index % static_cast<size_t>(columns));
        auto row = static_cast<double>(index / static_cast<size_t>(columns));
        return {gap + col * (cw + gap), gap + row * (ch + gap) - scroll[&grid], cw, ch};
    }

    // Rows of a table from its top, headers included: {y, height, row index or -1}.
    struct TableLine {
        // Measured from the table's visible top with scrolling already taken off, so lines
        // scrolled away above have negative values.
        double y, height;
        int row;
        // Filled in for headers and rows alike; drawing uses it to find a header's text, as a
        // header has no row to look it up by.
        int section;
    };
    std::vector<TableLine> tableLines(const ui::TableView& table) {
        // Lays out the whole table, also what is out of sight; callers skip what they do not need.
        // Unscrolled, a section with a header and two rows gives the header at 0 and rows at 28
        // and 72, and the next section starts at 116.
        std::vector<TableLine> out;
        double y = -scroll[&table];
        int section = -1;
        const auto& rows = table.rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            int s = rows[i].path.section;
            // A header is placed where the section number changes from one row to the next. Rows
            // therefore need to arrive grouped by section, and a section without rows shows no
            // header.
            if (s != section) {
                section = s;
                // The cast turns a negative section into a huge number, so it fails the test
                // instead of indexing before the first header.
                if (static_cast<size_t>(s) < table.headers().size() &&
                    !table.headers()[static_cast<size_t>(s)].empty()) {
                    out.push_back({y, kHeaderHeight, -1, s});
                    y += kHeaderHeight;
                }
            }
            out.push_back({y, kRowHeight, static_cast<int>(i), s});
            y += kRowHeight;
        }
        return out;
    }

    // Sets text inside a box: cut off with an ellipsis, clipped to the box and centred from top to
    // bottom. Coordinates and font size are in the units of the current cairo transform, so the
    // text grows with the window.
    void text(cairo_t* cr, const std::string& s, double x, double y, double w, double h,
              double size, bool bold, Color color, ui::TextAlignment align, int lines,
              double alpha = 1) {
        if (s.empty() || w <= 0 || h <= 0)
            return;
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        // An absolute size leaves out the screen's font resolution, which would otherwise scale
        // the text a second time. The floor of 1 guards against a zero or negative size.
        pango_font_description_set_absolute_size(font, std::max(1.0, size) * PANGO_SCALE);
        if (bold)
            pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
        pango_layout_set_font_description(layout, font);
        // The layout keeps a copy of its own, so the description can go at once.
        pango_font_description_free(font);
        pango_layout_set_text(layout, s.c_str(), static_cast<int>(s.size()));
        pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
        pango_layout_set_alignment(layout, align == ui::TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                           : align == ui::TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                               : PANGO_ALIGN_LEFT);
        // One line also means one paragraph: a line break in the string does not start a second
        // line. Any other count wraps and is limited by the height of the box, not by the number
        // given.
        if (lines == 1) {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            pango_layout_set_single_paragraph_mode(layout, TRUE);
        } else {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
            pango_layout_set_height(layout, static_cast<int>(h * PANGO_SCALE));
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        cairo_save(cr);
        cairo_rectangle(cr, x, y, w, h);
        cairo_clip(cr);
        setColor(cr, color, alpha);
        // Text 20 high in a box of 44 starts 12 below the top. Text taller than the box starts at
        // the top, so its beginning is what stays visible.
        cairo_move_to(cr, x, y + std::max(0.0, (h - th) / 2));
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
        g_object_unref(layout);
    }

    // Fits the surface into the box without distorting it and centres it: a 200 by 100 image in a
    // 100 by 100 box is halved to 100 by 50 and starts 25 down.
    void picture(cairo_t* cr, cairo_surface_t* s, double x, double y, double w, double h,
                 double alpha) {
        double iw = cairo_image_surface_get_width(s), ih = cairo_image_surface_get_height(s);
        if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0)
            return;
        double k = std::min(w / iw, h / ih);
        cairo_save(cr);
        // Moves before it scales, so the offset is counted in the box's units and not in image
        // pixels.
        cairo_translate(cr, x + (w - iw * k) / 2, y + (h - ih * k) / 2);
        cairo_scale(cr, k, k);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    }

    // A named image that the bundle lacks shows as a faint frame, so the control is there
    // to see and to click.
    void namedOrFrame(cairo_t* cr, const std::string& name, double w, double h, double alpha) {
        // Draws at the origin of the current transform, so a caller with an item elsewhere
        // translates first, as the toolbar does.
        if (auto* s = namedImage(name, w, h)) {
            picture(cr, s, 0, 0, w, h, alpha);
            return;
        }
        double inset = std::min(w, h) * 0.2;
        roundedRect(cr, inset, inset, w - 2 * inset, h - 2 * inset, 4);
        setColor(cr, Color::rgb(0.5f, 0.5f, 0.5f), 0.6 * alpha);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
    }

    // Web pages are widgets of their own, laid over the drawing: the views before the first
    // page in drawing order are drawn beneath it, those after it on a canvas above it, and so
    // on for each page. A view's layer is the number of pages drawn before it.
    std::map<const View*, int> layers;
    // Names the canvas being painted. draw() sets it before each pass, because the base and the
    // upper canvases share this one object.
    int drawLayer = 0;
    std::vector<View*> pages; // the pages shown, in drawing order

    // Rebuilds both lists from the tree. For a label, a page and then a button, the label and the
    // page get layer 0 and the button layer 1: a page takes its number before the count goes up.
    void findLayers(View& root) {
        layers.clear();
        pages.clear();
        int layer = 0;
        ui::walk(root, [&](View& v) {
            // The same test as in drawView(), so a page that is not drawn splits no layers.
            if (v.hidden() || v.alpha() <= 0.01)
                return false;
            layers[&v] = layer;
            if (dynamic_cast<HostedWidget*>(&v)) {
                pages.push_back(&v);
                ++layer;
                // Views inside a page are not visited and have no entry.
                return false;
            }
            return true;
        });
    }
    int layerOf(const View& v) const {
        auto it = layers.find(&v);
        return it == layers.end() ? 0 : it->second;
    }

    // Paints one view and then its children, each in coordinates that start at its own corner. The
    // saved cairo state, the optional group and the clip are undone in reverse order at the end,
    // so an early exit added in between would upset the views drawn afterwards.
    void drawView(cairo_t* cr, View& v, Rect frame) {
        if (v.hidden() || v.alpha() <= 0.01)
            return;
        cairo_save(cr);
        cairo_translate(cr, frame.x(), frame.y());
        const double w = frame.width(), h = frame.height();
        // A see-through view is painted aside with its children and then blended once, so
        // overlapping children do not shine through each other. Nearly opaque views are spared the
        // extra surface.
        const bool group = v.alpha() < 0.99;
        if (group)
            cairo_push_group(cr);
        // Each canvas draws the views of its layer; their containers still place them.
        const bool mine = layerOf(v) == drawLayer;
        // A view of another layer paints nothing of its own, yet the recursion goes on: the window
        // itself is on layer 0 while a panel inside it may be on layer 1.
        if (!mine) {
        } else if (&v == videoTarget && videoShowing) {
            // The hole the pictures beneath show through.
            cairo_save(cr);
            // Clearing makes the pixels transparent instead of painting a colour over them. The
            // inner save and restore bring the normal operator back for the views that follow.
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_rectangle(cr, 0, 0, w, h);
            cairo_fill(cr);
            cairo_restore(cr);
        } else {
            if (v.backgroundColor().alpha > 0) {
                roundedRect(cr, 0, 0, w, h, v.cornerRadius());
                setColor(cr, v.backgroundColor());
                cairo_fill(cr);
            }
            drawContent(cr, v, w, h);
        }
        // Cairo centres a stroke on its path, so the path is drawn in by half the border: a border
        // 2 wide runs 1 inside the edge and ends exactly on it.
        if (mine && v.borderWidth() > 0) {
            roundedRect(cr, v.borderWidth() / 2, v.borderWidth() / 2, w - v.borderWidth(),
                        h - v.borderWidth(), v.cornerRadius());
            setColor(cr, v.borderColor());
            cairo_set_line_width(cr, v.borderWidth());
            cairo_stroke(cr);
        }
        const std::string kind = v.kind();
        // These two scroll, so their children can lie outside the frame and have to be cut off at
        // it.
        const bool clips = kind == "grid" || kind == "table";
        if (clips) {
            cairo_rectangle(cr, 0, 0, w, h);
            cairo_clip(cr);
        }
        auto children = v.subviews();
        for (auto& child : children) {
            Rect r = placed(*child);
            // Skips children wholly above or below the visible part. Their positions already
            // include the scroll.
            if (clips && (r.y() + r.height() < 0 || r.y() > h))
                continue;
            drawView(cr, *child, r);
        }
        if (group) {
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, v.alpha());
        }
        cairo_restore(cr);
    }

    // Picks the painting by the view's kind() string and then casts without a check, so a class
    // that reports one of these kinds has to be the matching type. A kind not listed paints
    // nothing here and shows just its background, border and children.
    void drawContent(cairo_t* cr, View& v, double w, double h) {
        const std::string kind = v.kind();
        if (kind == "label") {
            auto& l = static_cast<ui::Label&>(v);
            text(cr, l.text(), 0, 0, w, h, l.fontSize(), l.bold(), l.textColor(), l.alignment(),
                 l.numberOfLines());
        } else if (kind == "button") {
            auto& b = static_cast<ui::Button&>(v);
            double a = b.enabled() ? 1 : 0.4;
            if (auto* bg = namedImage(b.backgroundImageName(), w, h))
                picture(cr, bg, 0, 0, w, h, a);
            // A button with a picture shows the picture alone; its title names it (the
            // tooltip, the shell, the screen reader).
            bool pictured = false;
            if (!b.imageName().empty()) {
                namedOrFrame(cr, b.imageName(), w, h, a);
                // Asks the cache whether the picture really exists. If it does not, the faint
                // frame and the title are both shown.
                pictured = namedImage(b.imageName(), w, h) != nullptr;
            }
            if (!b.title().empty() && !pictured)
                text(cr, b.title(), 2, 0, w - 4, h, 15, true,
                     b.selected() ? Color::rgb(0, 0.3f, 0.7f) : kTint, ui::TextAlignment::Center, 1,
                     a);
        } else if (kind == "image") {
            auto& iv = static_cast<ui::ImageView&>(v);
            // A picture handed over as pixels goes before a named one, which is tried only when
            // there are no usable pixels.
            if (auto* s = madeImage(iv.image()))
                picture(cr, s, 0, 0, w, h, 1);
            else if (auto* n = namedImage(iv.imageName(), w, h))
                picture(cr, n, 0, 0, w, h, 1);
        } else if (kind == "field") {
            auto& f = static_cast<ui::TextField&>(v);
            roundedRect(cr, 0.5, 0.5, w - 1, h - 1, 5);
            setColor(cr, Color::white());
            cairo_fill_preserve(cr);
            setColor(cr, f.isFirstResponder() ? kTint : Color::rgb(0.6f, 0.6f, 0.6f));
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
            bool empty = f.text().empty();
            // A secret field shows one asterisk for each byte of its text, so the characters
            // themselves never reach the drawing.
            std::string shown = f.secureTextEntry() ? std::string(f.text().size(), '*') : f.text();
            // The font follows low fields down: 20 high gives 12, while 40 high would give 24 and
            // is held at 17.
            text(cr, empty ? f.placeholder() : shown, 6, 0, w - 12, h, std::min(17.0, h * 0.6),
                 false, empty ? Color::rgb(0.6f, 0.6f, 0.6f) : Color::black(),
                 ui::TextAlignment::Left, 1);
        } else if (kind == "switch") {
            auto& s = static_cast<ui::Switch&>(v);
            roundedRect(cr, 0, 0, w, h, h / 2);
            setColor(cr,
                     s.isOn() ? Color::rgb(0.3f, 0.85f, 0.4f) : Color::rgb(0.85f, 0.85f, 0.85f));
            cairo_fill(cr);
            // Leaves a rim of 2 around the knob: a switch 30 high has a knob of radius 13, its
            // centre 15 from the end it rests at.
            double r = h / 2 - 2;
            cairo_arc(cr, s.isOn() ? w - h / 2 : h / 2, h / 2, r, 0, 2 * M_PI);
            setColor(cr, Color::white());
            cairo_fill(cr);
        } else if (kind == "slider") {
            auto& s = static_cast<ui::Slider&>(v);
            // An empty or reversed range puts the thumb at the start instead of dividing by zero.
            double span = s.maximumValue() - s.minimumValue();
            double f = span > 0 ? (s.value() - s.minimumValue()) / span : 0;
            // The track is shortened by the thumb's radius at both ends so that the thumb stays
            // inside the view. At 200 by 40 the radius is 10 and the track 180 long; a quarter of
            // the range puts the thumb's centre at 10 + 45 = 55.
            double r = std::min(h / 2, 10.0);
            roundedRect(cr, r, h / 2 - 2, w - 2 * r, 4, 2);
            setColor(cr, Color::rgb(0.75f, 0.75f, 0.75f));
            cairo_fill(cr);
            roundedRect(cr, r, h / 2 - 2, (w - 2 * r) * f, 4, 2);
            setColor(cr, kTint);
            cairo_fill(cr);
            cairo_arc(cr, r + (w - 2 * r) * f, h / 2, r, 0, 2 * M_PI);
            setColor(cr, Color::white());
            cairo_fill_preserve(cr);
            setColor(cr, Color::rgb(0.6f, 0.6f, 0.6f));
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
        } else if (kind == "progress") {
            auto& p = static_cast<ui::ProgressView&>(v);
            // The bar is at most 4 thick and sits in the middle of a taller view.
            double bh = std::min(h, 4.0);
            roundedRect(cr, 0, (h - bh) / 2, w, bh, bh / 2);
            setColor(cr, Color::rgb(0.8f, 0.8f, 0.8f));
            cairo_fill(cr);
            roundedRect(cr, 0, (h - bh) / 2, w * p.progress(), bh, bh / 2);
            setColor(cr, kTint);
            cairo_fill(cr);
        } else if (kind == "activity") {
            if (static_cast<ui::ActivityIndicator&>(v).isAnimating()) {
                double r = std::min(w, h) / 2 - 2;
                cairo_arc(cr, w / 2, h / 2, r, 0, 1.5 * M_PI);
                setColor(cr, Color::rgb(0.5f, 0.5f, 0.5f));
                cairo_set_line_width(cr, 3);
                cairo_stroke(cr);
            }
        } else if (kind == "toolbar") {
            auto& bar = static_cast<ui::Toolbar&>(v);
            // A grey of its own for a bar without a background; one that has a background was
            // already filled by drawView().
            if (v.backgroundColor().alpha <= 0) {
                cairo_rectangle(cr, 0, 0, w, h);
                setColor(cr, Color::rgb(0.93f, 0.93f, 0.95f));
                cairo_fill(cr);
            }
            const BarLayout layout = toolbarLayout(bar);
            for (size_t i = 0; i < layout.rects.size(); ++i) {
                const auto& item = bar.items()[i];
                const Rect& r = layout.rects[i];
                // Leaves out spaces and the items that went into the menu, whose rectangles are
                // empty.
                if (item.isSpace || r.width() <= 0)
                    continue;
                double a = item.enabled ? 1 : 0.4;
                cairo_save(cr);
                cairo_translate(cr, r.x(), r.y());
                // A tab: its background and border say which one is current.
                if (!item.border.empty()) {
                    roundedRect(cr, 1.5, 3.5, r.width() - 3, r.height() - 7, 5);
                    setColor(cr, Color::white(), item.backgroundAlpha);
                    cairo_fill_preserve(cr);
                    setColor(cr, namedColor(item.border));
                    cairo_set_line_width(cr, 1.5);
                    cairo_stroke(cr);
                }
                if (layout.pictured[i] && !item.imageName.empty())
                    namedOrFrame(cr, item.imageName, r.width(), r.height(), a);
                else
                    text(cr, item.title, 4, 0, r.width() - 8, r.height(), 15, false,
                         item.border.empty() ? kTint : Color::rgb(0.1f, 0.1f, 0.1f),
                         ui::TextAlignment::Center, 1, a);
                cairo_restore(cr);
            }
            if (!layout.overflow.empty()) {
                cairo_save(cr);
                cairo_translate(cr, layout.more.x(), layout.more.y());
                namedOrFrame(cr, kMoreImage, layout.more.width(), layout.more.height(), 1);
                cairo_restore(cr);
            }
        } else if (kind == "table") {
            auto& table = static_cast<ui::TableView&>(v);
            if (v.backgroundColor().alpha <= 0) {
                cairo_rectangle(cr, 0, 0, w, h);
                setColor(cr, Color::white());
                cairo_fill(cr);
            }
            for (const auto& line : tableLines(table)) {
                // The layout covers all the rows, so lines outside the visible part are passed
                // over here.
                if (line.y + line.height < 0 || line.y > h)
                    continue;
                if (line.row < 0) {
                    cairo_rectangle(cr, 0, line.y, w, line.height);
                    setColor(cr, Color::rgb(0.9f, 0.9f, 0.92f));
                    cairo_fill(cr);
                    text(cr, table.headers()[static_cast<size_t>(line.section)], 12, line.y, w - 24,
                         line.height, 14, true, Color::rgb(0.3f, 0.3f, 0.3f),
                         ui::TextAlignment::Left, 1);
                    continue;
                }
                const auto& cell = *table.rows()[static_cast<size_t>(line.row)].cell;
                // Keeps 30 free at the right for the check mark. In a table 320 wide the detail
                // text runs from 192 to 308, or to 278 when the row is checked.
                double right = cell.checked() ? 30 : 0;
                // A row's picture stands at its start, the text after it.
                double left = 12;
                // In a row of 44 the picture is 32 square with 6 above and below, and the text
                // moves from 12 to 54. Without a picture namedImage() gives null and the text
                // stays at 12.
                const double side = line.height - 12;
                if (auto* image = namedImage(cell.imageName(), side, side)) {
                    picture(cr, image, 12, line.y + 6, side, side, 1);
                    left += side + 10;
                }
                text(cr, cell.text(), left, line.y, w * 0.6 - left, line.height, 16, false,
                     Color::black(), ui::TextAlignment::Left, 1);
                text(cr, cell.detailText(), w * 0.6, line.y, w * 0.4 - 12 - right, line.height, 14,
                     false, Color::rgb(0.5f, 0.5f, 0.5f), ui::TextAlignment::Right, 1);
                if (cell.checked())
                    text(cr, "\u2713", w - 30, line.y, 20, line.height, 16, true, kTint,
                         ui::TextAlignment::Center, 1);
                // The separator lies in the last half point of the row, so the next row does not
                // paint over it.
                cairo_rectangle(cr, 12, line.y + line.height - 0.5, w - 12, 0.5);
                setColor(cr, Color::rgb(0.85f, 0.85f, 0.85f));
                cairo_fill(cr);
            }
        }
    }

    // Whether a click on the view is the view's own: controls that are enabled, lists, grid
    // tiles and hosted widgets take clicks; plain containers let them through to what lies
    // beneath, unless they hide it under a background of their own.
    enum class Takes { Nothing, Blocks, Click };
    static Takes takes(View& v) {
        const std::string kind = v.kind();
        // Returns before the background test further down, so a press on a disabled button goes on
        // to what lies beneath it.
        if (kind == "button")
            return static_cast<ui::Button&>(v).enabled() ? Takes::Click : Takes::Nothing;
        // The window is in this list, so a search that nothing else takes or blocks ends with the
        // window itself. Code that wants to know about real controls has to compare the result
        // with the root.
        if (kind == "switch" || kind == "tap" || kind == "field" || kind == "slider" ||
            kind == "toolbar" || kind == "table" || kind == "grid" || kind == "window" ||
            dynamic_cast<HostedWidget*>(&v))
            return Takes::Click;
        // Makes a grid's tile clickable whatever its kind, so that a tap on a plain picture in it
        // can select the item.
        if (v.superview() && v.superview()->kind() == "grid")
            return Takes::Click;
        // A background that covers more than it shows through (a panel, a dimmed backdrop
        // behind a modal panel) hides what is beneath it from clicks as from sight.
        if (v.backgroundColor().alpha * v.alpha() > 0.5)
            return Takes::Blocks;
        return Takes::Nothing;
    }

    // The front-most view under the point (in `v`'s parent's coordinates) that takes it; a
    // view that blocks the point (an opaque panel's background) ends the search with none.
    View* hit(View& v, Rect frame, Point p, Point& local) {
        // Blocked and nothing found look the same to the caller; use hitIn() where the difference
        // matters. `local` is written only when a view is returned.
        bool blocked = false;
        View* found = hitIn(v, frame, p, local, blocked);
        return blocked ? nullptr : found;
    }
    View* hitIn(View& v, Rect frame, Point p, Point& local, bool& blocked) {
        // Switching interaction off shuts out the whole subtree, as the children are not asked
        // either.
        if (v.hidden() || v.alpha() <= 0.01 || !v.userInteractionEnabled())
            return nullptr;
        // The right and bottom edges do not belong to a view, so of two views that share an edge
        // just one gets the point.
        Point in{p.x - frame.x(), p.y - frame.y()};
        if (in.x < 0 || in.y < 0 || in.x >= frame.width() || in.y >= frame.height())
            return nullptr;
        const auto children = v.subviews();
        // Children are drawn first to last, so the last one is in front and is asked first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (View* found = hitIn(**it, placed(**it), in, local, blocked))
                return found;
            // A child that blocks also ends the search for the siblings behind it and for this
            // view.
            if (blocked)
                return nullptr;
        }
        switch (takes(v)) {
        case Takes::Click:
            local = in;
            return &v;
        case Takes::Blocks:
            blocked = true;
            return nullptr;
        case Takes::Nothing:
            return nullptr;
        }
        return nullptr;
    }

    // Where a view sits in the window's coordinates, as drawn.
    bool windowRect(const View& v, const View& root, Rect& out) {
        // Adds up the drawn offsets from the view to the root, whose own origin is left out
        // because the root is drawn at zero. A button at (10, 5) in a panel at (100, 50) comes out
        // at (110, 55). Gives false for a view outside the root's tree.
        Rect r = placed(v);
        double x = r.x(), y = r.y();
        for (const View* p = v.superview(); p && p != &root; p = p->superview()) {
            Rect pr = placed(*p);
            x += pr.x();
            y += pr.y();
            if (!p->superview())
                return false;
        }
        // Catches a detached view that has no parent at all, for which the loop above never runs.
        if (&v != &root && !v.isDescendantOf(&root))
            return false;
        out = Rect(x, y, r.width(), r.height());
        return true;
    }
};

struct WindowFrontEnd::VideoFrame {
    std::vector<unsigned char> rgb;
    int width = 0, height = 0;
};

namespace {

// Shows the presented pictures in the window: each present becomes one texture, made on the
// presenting thread from the picture and handed to the window on the main loop. A picture
// that arrives while the last is not yet shown replaces it.
//
// The texture is made at most at the size the view shows it (the window says which), in the
// toolkit's own pixel format, so a large picture in a small view costs a small conversion and
// a small upload; its pixels live in buffers that come back for the next pictures.
class WindowDisplay : public Display {
public:
    std::function<void(GdkTexture*)> onTexture; // on the main thread; the window takes a ref

    // The size, in device pixels, the view shows the pictures at; 0 for the picture's own.
    void fitTo(int width, int height) {
        // Called on the main thread while show() reads the values on the presenting thread, hence
        // the atomics. A negative size is taken as 0.
        fitWidth_ = std::max(width, 0);
        fitHeight_ = std::max(height, 0);
    }

protected:
    // Turns one frame of 16-bit pixels into a texture. It runs on the presenting thread and
    // touches neither widgets nor the model; what it shares with the main thread is the wanted
    // size, the pending texture and the buffer pool.
    bool show(const DisplayFrame& frame, uint64_t) override {
        const int w = frame.width, h = frame.height;
        // The picture as it stands: a turned frame is shown turned back (see DisplayFrame).
        const bool turned = frame.turned;
        // A turned frame stored 320 by 480 is seen as 480 by 320, and the sizes from here on are
        // those of the picture as seen.
        const int uw = turned ? h : w, uh = turned ? w : h;
        const int fw = fitWidth_, fh = fitHeight_;
        // Shrinks but never enlarges: a picture 640 wide becomes 320 when 320 is asked for, and
        // stays 640 when 1280 is asked for.
        const int tw = fw > 0 ? std::min(uw, fw) : uw;
        const int th = fh > 0 ? std::min(uh, fh) : uh;
        const size_t stride = static_cast<size_t>(tw) * 4;
        const size_t size = stride * static_cast<size_t>(th);
        // Takes the source pixel under the centre of the target pixel. From 4 pixels to 2 the
        // picks are 1 and 3. The result stays below `in` for any valid index, and 64 bits keep the
        // product from overflowing.
        auto nearest = [](int i, int of, int in) {
            return static_cast<int>(((2 * static_cast<int64_t>(i) + 1) * in) /
                                    (2 * static_cast<int64_t>(of)));
        };
        // For each texture column, where its pixel lies from the start of the row's (a turned
        // frame's texture row runs along one of its columns, upwards).
        if (offsetsFor_ != std::make_tuple(w, h, turned) ||
            static_cast<int>(offsets_.size()) != tw) {
            // Rebuilt only when the frame's size, its turn or the texture's width changes, so a
            // run of like pictures pays for it once. The texture's height plays no part in column
            // offsets.
            offsets_.resize(static_cast<size_t>(tw));
            for (int x = 0; x < tw; ++x) {
                const int c = nearest(x, tw, uw);
                // Follow a turned frame stored 3 wide and 2 high, seen as 2 by 3. The column
                // offsets are 3 and 0, and the top texture row starts at index 2, so it reads
                // pixels 5 and 2; the bottom row starts at 0 and reads 3 and 0.
                offsets_[static_cast<size_t>(x)] =
                    turned ? static_cast<ptrdiff_t>(h - 1 - c) * w : static_cast<ptrdiff_t>(c);
            }
            offsetsFor_ = {w, h, turned};
        }
        // Ties the buffer to its pool until the texture's bytes are dropped. It is freed by
        // Lease::end and by nothing else.
        auto* lease = new Lease{buffers_, buffers_->take(size), size};
        // One pass: each pixel is the nearest of the picture's; rows come from the bottom, the
        // texture wants them from the top. GDK_MEMORY_DEFAULT is the native 0xAARRGGBB word.
        const ptrdiff_t* offsets = offsets_.data();
        for (int y = 0; y < th; ++y) {
            const int from = nearest(y, th, uh);
            // Not turned, the top texture row starts at the last stored row. Turned, it starts at
            // the last stored column, and the offsets then step through the rows.
            const uint16_t* in =
                frame.pixels.data() + (turned ? static_cast<size_t>(w - 1 - from)
                                              : static_cast<size_t>(h - 1 - from) * w);
            auto* out = reinterpret_cast<uint32_t*>(lease->data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < tw; ++x) {
                const uint32_t p = in[offsets[x]];
                // Widens 5 and 6 bits to 8 by repeating the top bits at the bottom, so full stays
                // full: red 31 becomes 248 | 7 = 255 and green 63 becomes 252 | 3 = 255, while 0
                // stays 0.
                const uint32_t r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
                out[x] = 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 2) | (g >> 4)) << 8 |
                         ((b << 3) | (b >> 2));
            }
        }
        // The bytes take over the buffer without copying it, and from here on the lease belongs to
        // them.
        GBytes* bytes = g_bytes_new_with_free_func(lease->data, size, &Lease::end, lease);
        GdkTexture* texture = gdk_memory_texture_new(tw, th, GDK_MEMORY_DEFAULT, bytes, stride);
        // The texture holds its own reference to the bytes, so the buffer comes back when the
        // texture goes.
        g_bytes_unref(bytes);
        {
            // Replacing a picture that was not shown can return its buffer to the pool while this
            // lock is held. The pool's mutex is therefore taken inside this one, and code holding
            // the pool's mutex must not ask for this one.
            std::lock_guard lock(pendingMutex_);
            if (pending_)
                g_object_unref(pending_);
            pending_ = texture;
            // At most one task waits on the main loop. It takes whatever is pending when it runs,
            // so a fast presenter cannot fill the loop with pictures.
            if (posted_)
                return true;
            posted_ = true;
        }
        // Tested on the main loop before `this` is used, because the task can run after the
        // display has been destroyed.
        std::weak_ptr<bool> alive = alive_;
        RunLoop::main().post([this, alive] {
            if (alive.expired())
                return;
            GdkTexture* t;
            {
                // Takes the texture and clears the flag under one lock, so a picture that arrives
                // right afterwards posts a new task. The handler runs after the lock is released
                // and does not hold up the presenting thread.
                std::lock_guard lock(pendingMutex_);
                t = pending_;
                pending_ = nullptr;
                posted_ = false;
            }
            if (t && onTexture)
                onTexture(t);
            // Ends the reference that show() made; a receiver that wants to keep the texture has
            // taken its own by now.
            if (t)
                g_object_unref(t);
        });
        return true;
    }

public:
    ~WindowDisplay() override {
        // Turns a task that is still waiting into one that does nothing. No lock is taken here, so
        // show() must have finished for good before the display is destroyed.
        alive_.reset();
        if (pending_)
            g_object_unref(pending_);
    }

private:
    // Pixel buffers of one size that textures no longer hold, for the next textures. Textures
    // may outlive the display (the window holds the last one), so they share the pool.
    struct Buffers {
        // Needed because buffers are taken on the presenting thread but come back on whichever
        // thread drops the last reference to a texture.
        std::mutex mutex;
        size_t size = 0;
        std::vector<unsigned char*> idle;

        // Hands out an idle buffer or a new one. A new size frees the idle ones first, so the pool
        // holds a single size at a time. A reused buffer still has its old pixels; show() writes
        // over all of them.
        unsigned char* take(size_t want) {
            {
                std::lock_guard lock(mutex);
                if (want != size) {
                    for (auto* b : idle)
                        g_free(b);
                    idle.clear();
                    size = want;
                } else if (!idle.empty()) {
                    unsigned char* b = idle.back();
                    idle.pop_back();
                    return b;
                }
            }
            return static_cast<unsigned char*>(g_malloc(want));
        }
        // Keeps up to four buffers of the present size. One that was lent out before the size
        // changed no longer matches and is freed.
        void give(unsigned char* b, size_t had) {
            {
                std::lock_guard lock(mutex);
                if (had == size && idle.size() < 4) {
                    idle.push_back(b);
                    return;
                }
            }
            g_free(b);
        }
        ~Buffers() {
            for (auto* b : idle)
                g_free(b);
        }
    };
    struct Lease {
        // Keeps the pool alive for textures that are still shown after the display has gone.
        std::shared_ptr<Buffers> pool;
        unsigned char* data;
        size_t size = 0;
        // Passed to GLib as the free function, which calls it once, on the last release of the
        // bytes. The buffer goes back before the lease, and with it possibly the last hold on the
        // pool, is deleted.
        static void end(gpointer self) {
            auto* lease = static_cast<Lease*>(self);
            lease->pool->give(lease->data, lease->size);
            delete lease;
        }
    };

    std::atomic<int> fitWidth_{0}, fitHeight_{0};
    // Presenting thread only: see show().
    std::vector<ptrdiff_t> offsets_;
    // The frame width, frame height and turn for which the offsets were worked out. The zeros
    // match no real frame, so the first picture fills the table.
    std::tuple<int, int, bool> offsetsFor_{0, 0, false};
    std::shared_ptr<Buffers> buffers_ = std::make_shared<Buffers>();
    std::mutex pendingMutex_;
    // Owns one reference and is guarded by the mutex above it, as is the flag that follows.
    GdkTexture* pending_ = nullptr;
    bool posted_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

// Tries to start GTK once and remembers the answer, so after a failure, such as no display to
// open, later calls return false without trying again.
bool initToolkit() {
    static int state = -1;
    if (state < 0)
        state = gtk_init_check() ? 1 : 0;
    return state == 1;
}

WindowFrontEnd::WindowFrontEnd(ui::Window& model, GlibDriver& driver, std::string resourceDir,
                               std::string title)
    : model_(model), driver_(driver), resources_(std::move(resourceDir)),
      drawing_(std::make_unique<Drawing>()), alive_(std::make_shared<bool>(true)) {
    drawing_->resources = resources_;
    const Rect logical = model_.frame();
    window_ = gtk_window_new();
    // GTK keeps a toplevel window itself until it is destroyed. This extra reference keeps the
    // pointer valid through the destructor, which gives it back last.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(logical.width()),
                                static_cast<int>(logical.height()));
    // Remembers the model size this window was shaped for, so that followModelShape() reacts to
    // later changes alone.
    shapedFor_ = logical.size;
    overlay_ = gtk_overlay_new();
    canvas_ = gtk_drawing_area_new();
    gtk_widget_set_hexpand(canvas_, TRUE);
    gtk_widget_set_vexpand(canvas_, TRUE);
    gtk_widget_set_focusable(canvas_, TRUE);
    // The window's size comes from the empty base alone: nothing placed over it (the
    // pictures, the text entry, the web pages) can hold the window at an earlier shape.
    stage_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), stage_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), canvas_);
    gtk_window_set_child(GTK_WINDOW(window_), overlay_);

    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(canvas_),
        [](GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer self) {
            static_cast<WindowFrontEnd*>(self)->draw(cr, w, h, 0);
        },
        this, nullptr);
    g_signal_connect(canvas_, "resize",
                     G_CALLBACK(+[](GtkDrawingArea*, int w, int h, gpointer self) {
                         static_cast<WindowFrontEnd*>(self)->resized(w, h);
                     }),
                     this);

    GtkGesture* drag = gtk_gesture_drag_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
    g_signal_connect(drag, "drag-begin",
                     G_CALLBACK(+[](GtkGestureDrag*, double x, double y, gpointer self) {
                         static_cast<WindowFrontEnd*>(self)->pointerDown(pt(x, y));
                     }),
                     this);
    g_signal_connect(drag, "drag-update",
                     G_CALLBACK(+[](GtkGestureDrag* g, double dx, double dy, gpointer self) {
                         double x = 0;
                         double y = 0;
                         // The gesture reports distances from where the drag began, so the
                         // position is the sum: a start at (100, 50) moved by 5 and 0 is (105,
                         // 50).
                         gtk_gesture_drag_get_start_point(g, &x, &y);
                         static_cast<WindowFrontEnd*>(self)->pointerMoved(pt(x + dx, y + dy));
                     }),
                     this);
    g_signal_connect(drag, "drag-end",
                     G_CALLBACK(+[](GtkGestureDrag* g, double dx, double dy, gpointer self) {
                         double x = 0;
                         double y = 0;
                         gtk_gesture_drag_get_start_point(g, &x, &y);
                         static_cast<WindowFrontEnd*>(self)->pointerUp(pt(x + dx, y + dy));
                     }),
                     this);
    gtk_widget_add_controller(canvas_, GTK_EVENT_CONTROLLER(drag));

    GtkEventController* wheel =
        gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
    g_signal_connect(
        wheel, "scroll",
        G_CALLBACK(+[](GtkEventControllerScroll* c, double, double dy, gpointer self) -> gboolean {
            auto* me = static_cast<WindowFrontEnd*>(self);
            double x = 0;
            double y = 0;
            GdkEvent* e = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(c));
            // Without a position there is no way to tell which list is meant, so the event is left
            // to other handlers.
            if (!e || !gdk_event_get_position(e, &x, &y))
                return FALSE;
            // The grid or table under the pointer scrolls.
            Point local;
            Point p = me->toModel(pt(x, y));
            // Starts at the front-most view and goes outwards, so a list inside another one
            // scrolls before the outer one does.
            for (View* v = me->drawing_->hit(me->model_, me->modelBounds(), p, local); v;
                 v = v->superview()) {
                if (v->kind() == "grid" || v->kind() == "table") {
                    double& s = me->drawing_->scroll[v];
                    // One wheel step moves the content by 40 model points, and the list stops at
                    // its top.
                    s = std::max(0.0, s + dy * 40);
                    // Zero stands for "not drawn yet" and makes the following refresh repaint and
                    // place the widgets again.
                    me->lastSignature_ = 0;
                    me->refresh();
                    return TRUE;
                }
            }
            return FALSE;
        }),
        this);
    gtk_widget_add_controller(canvas_, wheel);

    // Controls that show a picture name themselves in a tooltip.
    gtk_widget_set_has_tooltip(canvas_, TRUE);
    g_signal_connect(canvas_, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget*, int x, int y, gboolean, GtkTooltip* tip,
                                    gpointer self) -> gboolean {
                         std::string text = static_cast<WindowFrontEnd*>(self)->tooltipAt(
                             pt(static_cast<double>(x), static_cast<double>(y)));
                         if (text.empty())
                             return FALSE;
                         gtk_tooltip_set_text(tip, text.c_str());
                         return TRUE;
                     }),
                     this);

    picture_ = gtk_picture_new();
    gtk_picture_set_can_shrink(GTK_PICTURE(picture_), TRUE);
    // The picture is stretched to the size syncVideo() gives the widget. Being allowed to shrink,
    // the widget can be smaller than its texture.
    gtk_picture_set_content_fit(GTK_PICTURE(picture_), GTK_CONTENT_FIT_FILL);
    gtk_widget_set_can_target(picture_, FALSE);
    gtk_widget_set_visible(picture_, FALSE);
    gtk_widget_set_halign(picture_, GTK_ALIGN_START);
    gtk_widget_set_valign(picture_, GTK_ALIGN_START);
    // The pictures lie beneath the drawing, which leaves a hole where the player's view is:
    // views in front of the player still cover them.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), picture_);
    // GTK draws siblings in their order. The picture was just added last, on top, and is moved
    // here to before the canvas.
    gtk_widget_insert_before(picture_, overlay_, canvas_);

    // One real entry serves all the model's text fields; syncEntry() lays it over the focused one,
    // while the others are merely drawn.
    entry_ = gtk_entry_new();
    gtk_widget_set_halign(entry_, GTK_ALIGN_START);
    gtk_widget_set_valign(entry_, GTK_ALIGN_START);
    gtk_widget_set_visible(entry_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), entry_);
    g_signal_connect(entry_, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer self) {
                         auto* me = static_cast<WindowFrontEnd*>(self);
                         // The first test ignores changes that syncEntry() makes itself, which
                         // would come back to the model as typing. The last one compares the
                         // remembered field with the focused one before it is used, as the field
                         // may have lost the focus or gone since.
                         if (me->settingEntry_ || !me->entryField_ ||
                             me->model_.focusedField() != me->entryField_)
                             return;
                         // The field may alter or refuse what was typed. The refresh that follows
                         // copies its text back into the entry if the two differ.
                         me->entryField_->type(gtk_editable_get_text(e));
                         me->refresh();
                     }),
                     this);
    g_signal_connect(entry_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer self) {
                         auto* me = static_cast<WindowFrontEnd*>(self);
                         if (me->entryField_ && me->model_.focusedField() == me->entryField_)
                             me->entryField_->pressReturn();
                         me->refresh();
                     }),
                     this);
    // Closing the window ends the application as quitting does.
    g_signal_connect(window_, "close-request",
                     G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                         auto* me = static_cast<WindowFrontEnd*>(self);
                         // Returning TRUE below stops GTK from destroying the window by itself;
                         // that is left to the destructor, which still uses it.
                         if (me->onClose)
                             me->onClose();
                         else
                             RunLoop::main().stop();
                         return TRUE;
                     }),
                     this);

    // The application's commands by their keys, where the focused widget (a text entry)
    // leaves the key alone.
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType state,
                                    gpointer self) -> gboolean {
                         return static_cast<WindowFrontEnd*>(self)->keyPressed(key, state);
                     }),
                     this);
    gtk_widget_add_controller(window_, keys);

    auto display = std::make_shared<WindowDisplay>();
    std::weak_ptr<bool> alive = alive_;
    // The display is shared and may outlive this front end, so the handler checks alive_ before it
    // touches a widget.
    display->onTexture = [this, alive](GdkTexture* texture) {
        if (alive.expired())
            return;
        // The picture widget takes its own reference to the texture, which the display releases
        // afterwards.
        gtk_picture_set_paintable(GTK_PICTURE(picture_), GDK_PAINTABLE(texture));
        // Only the first picture needs the canvas redrawn, to cut the hole. Later ones just
        // replace the paintable, so video does not repaint the views.
        if (!drawing_->videoShowing) {
            drawing_->videoShowing = true;
            lastSignature_ = 0;
            refresh();
        }
    };
    display_ = display;

    // Presses over a page that belong to the window come in here and run through the same three
    // handlers as the canvas's own gesture.
    hosted_ = std::make_unique<HostedLayer>(overlay_, [this](int phase, Point p) {
        if (phase == 0)
            pointerDown(p);
        else if (phase == 1)
            pointerMoved(p);
        else
            pointerUp(p);
    });
    hosted_->claims = [this](Point p) {
        // A view drawn above the page under the point takes the press (or hides the page
        // there); the page keeps the rest.
        Point local;
        bool blocked = false;
        View* v = drawing_->hitIn(model_, modelBounds(), toModel(p), local, blocked);
        // Reaching the window itself means that no view stands in front. This asks hitIn() and not
        // hit() because a panel that blocks the page has to claim the press too, though it returns
        // no view.
        return blocked || (v && v != &model_ && !dynamic_cast<HostedWidget*>(v));
    };
    colorDialogs_ = std::make_unique<ColorDialogs>(window_);
    colorDialogs_->onAnswer = [this] { refresh(); };
    // The driver is borrowed and calls back into this object, so the destructor has to clear the
    // hook. Frequent calls are cheap when nothing visible changed, as refresh() then stops at the
    // comparison.
    driver_.afterDispatch = [this] { refresh(); };
}

WindowFrontEnd::~WindowFrontEnd() {
    // Comes first: tasks already posted, and any posted while the rest is taken down, then find
    // the front end gone.
    alive_.reset();
    driver_.afterDispatch = nullptr;
    if (holdTimer_)
        RunLoop::main().cancel(holdTimer_);
    // Dialogs are toplevel windows of their own, not children of the main one, so each is
    // destroyed by hand.
    for (auto& [a, d] : dialogs_)
        gtk_window_destroy(GTK_WINDOW(d.second));
    // A menu still open lets go of the pointer before it goes.
    for (auto& [m, p] : popovers_) {
        // Closing can run the popover's "closed" handler, which may post a refresh; with alive_
        // already empty that refresh does nothing. A popover attached with gtk_widget_set_parent()
        // has to be detached by hand before its parent goes.
        gtk_popover_popdown(GTK_POPOVER(p.second));
        gtk_widget_unparent(p.second);
    }
    // Goes before the window, so that the hosted widgets are dealt with while the overlay they sit
    // in still exists.
    hosted_.reset();
    colorDialogs_.reset();
    gtk_window_destroy(GTK_WINDOW(window_));
    g_object_unref(window_);
}

void WindowFrontEnd::show() {
    // The window opens in the shape the model has now, as large as fits the screen well
    // when asked to (a phone's layout is small on a desktop's screen).
    const Rect logical = model_.frame();
    // Sizing applies to a window that is not showing. Calling this again for a visible one just
    // brings it forward and keeps the size the person gave it.
    if (!gtk_widget_get_visible(window_) && logical.width() > 0 && logical.height() > 0) {
        double k = 1;
        if (fitsScreen_) {
            ui::Size screen = screenSize();
            // On a 1920 by 1080 screen a 320 by 480 model gets the smaller of 5.1 and 1.9125, so
            // the window opens at about 612 by 918. The factor can also fall below 1 on a small
            // screen.
            if (screen.width > 0 && screen.height > 0)
                k = std::min(kScreenShare * screen.width / logical.width(),
                             kScreenShare * screen.height / logical.height());
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(logical.width() * k),
                                    static_cast<int>(logical.height() * k));
        shapedFor_ = logical.size;
    }
    gtk_window_present(GTK_WINDOW(window_));
    refresh();
}

ui::Size WindowFrontEnd::screenSize() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GListModel* monitors = display ? gdk_display_get_monitors(display) : nullptr;
    // An empty size tells show() to leave the scale at 1.
    if (!monitors || g_list_model_get_n_items(monitors) == 0)
        return {};
    // Takes the first monitor listed, whichever one the window will open on. The list returns a
    // new reference, which is released below.
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    g_object_unref(monitor);
    return {static_cast<double>(area.width), static_cast<double>(area.height)};
}

// Scales both directions alike and centres the rest. A 320 by 480 model in an 800 by 600 window
// has k = min(2.5, 1.25) = 1.25 and a left margin of 200, so (10, 20) becomes (212.5, 25). It
// divides by the model's size, so the frame must not be empty.
ui::Point WindowFrontEnd::toWindow(Point p) const {
    Rect logical = model_.frame();
    double k = std::min(width_ / logical.width(), height_ / logical.height());
    double ox = (width_ - logical.width() * k) / 2, oy = (height_ - logical.height() * k) / 2;
    return {ox + p.x * k, oy + p.y * k};
}

// The inverse of toWindow(): (212.5, 25) in that window gives (10, 20) again. Points in the margin
// give values outside the model's frame, which hit testing rejects.
ui::Point WindowFrontEnd::toModel(Point p) const {
    Rect logical = model_.frame();
    double k = std::min(width_ / logical.width(), height_ / logical.height());
    // Before the first layout the window has no size, and dividing by the scale would not give a
    // usable point.
    if (k <= 0)
        return p;
    double ox = (width_ - logical.width() * k) / 2, oy = (height_ - logical.height() * k) / 2;
    return {(p.x - ox) / k, (p.y - oy) / k};
}

// Paints one canvas: layer 0 is the base, higher ones lie above pages. They cover the same area,
// so the size that the base stores here also serves toWindow() for the upper ones.
void WindowFrontEnd::draw(void* cairo, int width, int height, int layer) {
    auto* cr = static_cast<cairo_t*>(cairo);
    // The upper canvases must stay transparent where they draw nothing, or they would hide the
    // page beneath; so the margin and the white ground belong to the base alone.
    if (layer == 0) {
        width_ = width;
        height_ = height;
        // Beside the application's area (a window of another shape): a dark margin.
        cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
        cairo_paint(cr);
    }
    Rect logical = model_.frame();
    if (logical.width() <= 0 || logical.height() <= 0)
        return;
    Point origin = toWindow({0, 0});
    double k = std::min(width / logical.width(), height / logical.height());
    cairo_translate(cr, origin.x, origin.y);
    cairo_scale(cr, k, k);
    // The window's scale times the screen's: 1.25 on a display with factor 2 makes 2.5 device
    // pixels a point, the size at which artwork is rendered.
    drawing_->pixelsPerPoint = k * gtk_widget_get_scale_factor(canvas_);
    cairo_rectangle(cr, 0, 0, logical.width(), logical.height());
    cairo_clip(cr);
    if (layer == 0 && model_.backgroundColor().alpha <= 0) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    // Worked out again for each draw, since the tree may have changed after the redraw was queued
    // and the map is keyed by view addresses.
    drawing_->findLayers(model_);
    drawing_->drawLayer = layer;
    drawing_->drawView(cr, model_, Rect(0, 0, logical.width(), logical.height()));
    if (layer == 0 && drawCount_++ == 0)
        klog("Window drawn");
}

// Needs syncHosted() to have run before it, because a canvas can be put above a page only once the
// page's widget is in the overlay.
void WindowFrontEnd::syncLayers() {
    // One canvas above each page shown, right above it, for the views drawn after it.
    drawing_->findLayers(model_);
    const auto& pages = drawing_->pages;
    GtkWidget* below = nullptr;
    for (size_t i = 0; i < pages.size(); ++i) {
        GtkWidget* page = hosted_->widgetFor(*pages[i]);
        if (!page || gtk_widget_get_parent(page) != overlay_)
            continue;
        if (upper_.size() <= i) {
            GtkWidget* canvas = gtk_drawing_area_new();
            gtk_widget_set_hexpand(canvas, TRUE);
            gtk_widget_set_vexpand(canvas, TRUE);
            // Clicks pass through to the page or to the base canvas; the page hands those
            // meant for views above it back to the window (see HostedLayer::claims).
            gtk_widget_set_can_target(canvas, FALSE);
            // The canvas over the first page draws layer 1, and so on. The destroy notify below
            // deletes this when the canvas goes.
            auto* layer = new UpperCanvas{this, static_cast<int>(i) + 1};
            gtk_drawing_area_set_draw_func(
                GTK_DRAWING_AREA(canvas),
                [](GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer data) {
                    auto* l = static_cast<UpperCanvas*>(data);
                    l->frontEnd->draw(cr, w, h, l->layer);
                },
                layer, [](gpointer data) { delete static_cast<UpperCanvas*>(data); });
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), canvas);
            upper_.push_back(canvas);
        }
        GtkWidget* canvas = upper_[i];
        // Restacks only when the order is wrong, so an ordinary refresh leaves the overlay's
        // children alone.
        if (gtk_widget_get_prev_sibling(canvas) != page)
            gtk_widget_insert_after(canvas, overlay_, page);
        gtk_widget_set_visible(canvas, TRUE);
        // refresh() queues the base canvas only, so the upper ones ask for their redraw here.
        gtk_widget_queue_draw(canvas);
        // Remembers that a canvas was placed. One placed after a page may lie in front of the
        // entry, which is then moved to the end of the siblings, where GTK draws it last.
        below = canvas;
    }
    // Canvases without a page are hidden and kept for the next time there are as many pages.
    for (size_t i = pages.size(); i < upper_.size(); ++i)
        gtk_widget_set_visible(upper_[i], FALSE);
    // The text entry stays in front of everything.
    if (below && gtk_widget_get_next_sibling(entry_) != nullptr)
        gtk_widget_insert_before(entry_, overlay_, nullptr);
}

// Hashes what the drawing depends on, in tree order, so that refresh() can tell whether anything
// visible changed. A property that is newly drawn has to be reflected here or in the view's
// describe(), or changing it alone will not repaint.
size_t WindowFrontEnd::signature() {
    size_t h = 1469598103934665603ull;
    auto mix = [&h](size_t v) { h = (h ^ v) * 1099511628211ull; };
    auto mixD = [&](double d) { mix(std::hash<double>{}(d)); };
    auto mixS = [&](const std::string& s) { mix(std::hash<std::string>{}(s)); };
    auto mixC = [&](Color c) {
        mixD(c.red);
        mixD(c.green);
        mixD(c.blue);
        mixD(c.alpha);
    };
    ui::walk(model_, [&](View& v) {
        // The address makes a replaced view count as a change even when the new one looks the
        // same.
        mix(reinterpret_cast<size_t>(&v));
        mix(v.hidden());
        // The contents of views that are not drawn stay out, so work going on inside a hidden
        // panel causes no repaint.
        if (v.hidden() || v.alpha() <= 0.01)
            return false;
        // Taken as drawn and not from the raw frame, so a grid's tiles count with their index and
        // scroll.
        Rect f = drawing_->placed(v);
        mixD(f.x());
        mixD(f.y());
        mixD(f.width());
        mixD(f.height());
        mixD(v.alpha());
        mixC(v.backgroundColor());
        mixD(v.cornerRadius());
        mixD(v.borderWidth());
        mix(v.subviews().size());
        mixS(v.describe()); // text, titles, values and states of the controls
        const std::string kind = v.kind();
        if (kind == "button") {
            auto& b = static_cast<ui::Button&>(v);
            mixS(b.backgroundImageName());
        } else if (kind == "image") {
            // The picture's identity stands for its pixels, in keeping with madeImage(), which
            // also knows pictures by address.
            mix(reinterpret_cast<size_t>(static_cast<ui::ImageView&>(v).image().get()));
        } else if (kind == "label") {
            auto& l = static_cast<ui::Label&>(v);
            mixC(l.textColor());
            mixD(l.fontSize());
        } else if (kind == "toolbar") {
            for (const auto& item : static_cast<ui::Toolbar&>(v).items()) {
                mixS(item.title);
                mixS(item.imageName);
                mix(item.enabled);
                mixD(item.width);
            }
        } else if (kind == "table") {
            auto& t = static_cast<ui::TableView&>(v);
            for (const auto& row : t.rows())
                mixS(row.cell->describe());
            for (const auto& header : t.headers())
                mixS(header);
        }
        return true;
    });
    // Moving the focus changes a field's border and has to bring syncEntry() into action.
    mix(reinterpret_cast<size_t>(model_.focusedField()));
    mix(drawing_->videoShowing);
    mix(model_.alerts().size());
    mix(model_.menus().size());
    for (auto& [v, s] : drawing_->scroll)
        mixD(s);
    return h;
}

// Brings the window in line with the model, and can be called at any time on the main thread. The
// order matters: followModelShape() may start a reshape, during which nothing is placed, so it
// precedes the placing steps; syncHosted() precedes syncLayers(), which needs the pages in the
// overlay.
void WindowFrontEnd::refresh() {
    size_t sig = signature();
    if (sig != lastSignature_) {
        // Stored before the steps below, so a refresh they set off in turn finds the signature
        // current and does not repeat them.
        lastSignature_ = sig;
        gtk_widget_queue_draw(canvas_);
        drawing_->prune();
        followModelShape();
        syncEntry();
        syncVideo();
        syncHosted();
        syncLayers();
    }
    // Stays outside the comparison because the signature holds just the number of alerts and
    // menus: one replaced by another would leave it unchanged.
    syncAlerts();
    syncMenus();
    colorDialogs_->sync(model_);
    // Compared with what was last asked for, so GTK hears of a change once and not on each
    // refresh.
    if (model_.fullScreen() != fullScreen_) {
        fullScreen_ = model_.fullScreen();
        if (fullScreen_)
            gtk_window_fullscreen(GTK_WINDOW(window_));
        else
            gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
}

bool WindowFrontEnd::keyPressed(unsigned key, unsigned modifiers) {
    // Only Control, Alt and Super count. Shift and the locks are dropped on both sides, so a
    // command on "<Control>s" also answers to Control+Shift+S, and of two commands that differ by
    // Shift alone the first enabled one runs.
    const unsigned held = modifiers & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK);
    for (const auto& command : model_.commands()) {
        for (const auto& accelerator : command.keys) {
            guint want = 0;
            GdkModifierType wantHeld{};
            // An accelerator string that GTK cannot read is passed over, and the command's other
            // keys still work.
            if (!gtk_accelerator_parse(accelerator.c_str(), &want, &wantHeld))
                continue;
            // With Shift or Caps Lock the key arrives as a capital, so both sides are lowered
            // before they are compared.
            if (gdk_keyval_to_lower(key) != gdk_keyval_to_lower(want) ||
                held != (wantHeld & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)))
                continue;
            // A disabled command does not use up the key; a later command with the same key can
            // still run.
            if (!command.isEnabled())
                continue;
            // The loop is left right after the action, which is free to change the very list of
            // commands being walked.
            command.action();
            refresh();
            return true;
        }
    }
    return false;
}

// For handlers that GTK calls in the middle of its own work, where placing or removing widgets at
// once would interfere. The refresh runs from the main loop afterwards.
void WindowFrontEnd::refreshSoon() {
    std::weak_ptr<bool> alive = alive_;
    RunLoop::main().post([this, alive] {
        if (!alive.expired())
            refresh();
    });
}

void WindowFrontEnd::syncVideo() {
    // The front-most visible player or movie view shows the pictures.
    View* target = nullptr;
    // The walk follows drawing order and each match replaces the one before, so the last,
    // front-most one remains.
    ui::walk(model_, [&](View& v) {
        if (v.hidden() || v.alpha() <= 0.01)
            return false;
        if (v.kind() == "player" || v.kind() == "movie")
            target = &v;
        return true;
    });
    // Set before the early returns, because drawing reads it to know where to leave the hole even
    // while nothing is being placed.
    drawing_->videoTarget = target;
    if (reshaping_)
        return;
    Rect placed;
    if (!target || !windowPlacement(*target, placed)) {
        // Covers both having no video view and having no usable place for it yet.
        gtk_widget_set_visible(picture_, FALSE);
        return;
    }
    // Placing the picture again lays the window out again: only when it moved.
    if (!(placed == pictureAt_)) {
        // Kept in window pixels after rounding, so movements smaller than a pixel cause no new
        // layout.
        pictureAt_ = placed;
        // The widget is aligned to the overlay's start and top, so its margins are its position: a
        // view at (50, 20) gets margins of 50 and 20.
        gtk_widget_set_margin_start(picture_, static_cast<int>(placed.x()));
        gtk_widget_set_margin_top(picture_, static_cast<int>(placed.y()));
        gtk_widget_set_size_request(picture_, static_cast<int>(placed.width()),
                                    static_cast<int>(placed.height()));
        // Pictures larger than this would only be scaled down again when drawn.
        const int scale = gtk_widget_get_scale_factor(picture_);
        // Widget sizes are logical and textures are in device pixels: 320 by 180 on a display with
        // factor 2 asks for 640 by 360. The cast holds because the constructor stored a
        // WindowDisplay.
        static_cast<WindowDisplay*>(display_.get())
            ->fitTo(static_cast<int>(std::ceil(placed.width() * scale)),
                    static_cast<int>(std::ceil(placed.height() * scale)));
    }
    gtk_widget_set_visible(picture_, TRUE);
}

// Gives a view's place in whole window pixels. False while the window has no size, during a
// reshape, or for a view outside the model's tree; callers then do not show the widget.
bool WindowFrontEnd::windowPlacement(const View& view, Rect& out) {
    Rect r;
    if (width_ <= 0 || reshaping_ || !drawing_->windowRect(view, model_, r))
        return false;
    Point a = toWindow(r.origin), b = toWindow({r.x() + r.width(), r.y() + r.height()});
    // Kept inside the window, so that a widget placed there never makes the window grow.
    a = {std::clamp(a.x, 0.0, double(width_)), std::clamp(a.y, 0.0, double(height_))};
    // In a window 400 wide a view from 350 to 450 is cut to 350 to 400 and so comes out 50 wide.
    b = {std::clamp(b.x, 0.0, double(width_)), std::clamp(b.y, 0.0, double(height_))};
    // At least one pixel each way, even for a view that is wholly outside the window, so the
    // result is never an empty size.
    out = Rect(std::round(a.x), std::round(a.y), std::max(1.0, std::round(b.x - a.x)),
               std::max(1.0, std::round(b.y - a.y)));
    return true;
}

// The same factor as in toWindow(), with 1 for an empty model frame so that hosted widgets never
// receive a zero division.
double WindowFrontEnd::scale() const {
    Rect logical = model_.frame();
    if (logical.width() <= 0 || logical.height() <= 0)
        return 1;
    return std::min(width_ / logical.width(), height_ / logical.height());
}

void WindowFrontEnd::syncHosted() {
    hosted_->sync(
        model_, [this](const View& v, Rect& out) { return windowPlacement(v, out); }, scale());
}

// Lays the one text entry over the focused field and copies the field's state into it, or hides it
// when no field is focused or visible.
void WindowFrontEnd::syncEntry() {
    ui::TextField* field = model_.focusedField();
    Rect r;
    if (!field || !field->isVisible() || !drawing_->windowRect(*field, model_, r) || width_ <= 0) {
        // Without a field the entry's "changed" and "activate" handlers have nothing to pass on.
        entryField_ = nullptr;
        gtk_widget_set_visible(entry_, FALSE);
        return;
    }
    Point a = toWindow(r.origin), b = toWindow({r.x() + r.width(), r.y() + r.height()});
    Rect placed(std::round(a.x), std::round(a.y), std::max(1.0, std::round(b.x - a.x)),
                std::max(1.0, std::round(b.y - a.y)));
    if (!(placed == entryAt_)) {
        entryAt_ = placed;
        gtk_widget_set_margin_start(entry_, static_cast<int>(placed.x()));
        gtk_widget_set_margin_top(entry_, static_cast<int>(placed.y()));
        gtk_widget_set_size_request(entry_, static_cast<int>(placed.width()),
                                    static_cast<int>(placed.height()));
    }
    gtk_entry_set_visibility(GTK_ENTRY(entry_), !field->secureTextEntry());
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), field->placeholder().c_str());
    // Written only when the texts differ. Setting it each time would throw the cursor to the end
    // on every refresh while somebody is typing in the middle.
    if (gtk_editable_get_text(GTK_EDITABLE(entry_)) != field->text()) {
        // Setting the text emits "changed" before the call returns; the flag tells that handler
        // the change did not come from the keyboard.
        settingEntry_ = true;
        gtk_editable_set_text(GTK_EDITABLE(entry_), field->text().c_str());
        gtk_editable_set_position(GTK_EDITABLE(entry_), -1);
        settingEntry_ = false;
    }
    // Read before the field is replaced, so going from one field straight to another also counts
    // as newly shown and takes the keyboard focus.
    bool wasShown = gtk_widget_get_visible(entry_) && entryField_ == field;
    entryField_ = field;
    gtk_widget_set_visible(entry_, TRUE);
    if (!wasShown)
        gtk_widget_grab_focus(entry_);
}

namespace {
// What one way of answering a prompt needs to know. The signal connection owns it and deletes it
// with the widget, the alert is held weakly, and `entry` is null for a prompt without a text
// field.
struct DialogButton {
    WindowFrontEnd* frontEnd;
    std::weak_ptr<ui::AlertView> alert;
    GtkWidget* entry;
    int index;

    // The prompt answered with this button, the field's text with it.
    void answer() {
        // The text goes to the alert before the dismissal, so that whoever handles the answer can
        // already read it. A negative index means there is no such button, and nothing happens.
        auto a = alert.lock();
        if (!a || index < 0)
            return;
        if (entry)
            a->setText(gtk_editable_get_text(GTK_EDITABLE(entry)));
        // Copied out because dismissing may destroy the dialog, and this object along with it.
        WindowFrontEnd* me = frontEnd;
        // The dismissal may close this dialog; nothing of it is used afterwards.
        a->dismissWithButtonIndex(index);
        me->refresh();
    }
};
// The same arrangement for menus. The popover's own "closed" handler uses one with index -1, which
// stands for no choice.
struct MenuItem {
    WindowFrontEnd* frontEnd;
    std::weak_ptr<ui::PopoverMenu> menu;
    int index;
};
} // namespace

// Makes the dialogs match the model's alerts: closes those whose alert has gone or is no longer
// visible, then builds one for each alert that has none. Answers do not close a dialog directly;
// they dismiss the alert, and the next pass here removes the window.
void WindowFrontEnd::syncAlerts() {
    // Dialogs of alerts that left the model close.
    for (auto it = dialogs_.begin(); it != dialogs_.end();) {
        auto alert = it->second.first.lock();
        if (!alert || !alert->isVisible()) {
            gtk_window_destroy(GTK_WINDOW(it->second.second));
            it = dialogs_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& alert : model_.alerts()) {
        if (dialogs_.count(alert.get()))
            continue;
        GtkWidget* dialog = gtk_window_new();
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window_));
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_title(GTK_WINDOW(dialog), alert->title().c_str());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_widget_set_margin_start(box, 16);
        gtk_widget_set_margin_end(box, 16);
        gtk_widget_set_margin_top(box, 12);
        gtk_widget_set_margin_bottom(box, 12);
        GtkWidget* title = gtk_label_new(nullptr);
        // Escaped, so a title that contains "&" or "<" shows as written and does not break the
        // markup.
        char* markup = g_markup_printf_escaped("<b>%s</b>", alert->title().c_str());
        gtk_label_set_markup(GTK_LABEL(title), markup);
        g_free(markup);
        // Long titles (an address) wrap: the prompt stays no wider than the window.
        gtk_label_set_wrap(GTK_LABEL(title), TRUE);
        gtk_label_set_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(title), 40);
        gtk_box_append(GTK_BOX(box), title);
        if (!alert->message().empty()) {
            GtkWidget* message = gtk_label_new(alert->message().c_str());
            gtk_label_set_wrap(GTK_LABEL(message), TRUE);
            gtk_label_set_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_max_width_chars(GTK_LABEL(message), 40);
            gtk_box_append(GTK_BOX(box), message);
        }
        GtkWidget* entry = nullptr;
        // Each style but the default one asks for text; the secret one hides what is typed.
        if (alert->style() != ui::AlertView::Style::Default) {
            entry = gtk_entry_new();
            gtk_editable_set_text(GTK_EDITABLE(entry), alert->text().c_str());
            gtk_entry_set_visibility(GTK_ENTRY(entry),
                                     alert->style() != ui::AlertView::Style::SecureTextInput);
            gtk_widget_set_name(entry, "alert-text");
            gtk_box_append(GTK_BOX(box), entry);
        }
        // More than two answers stand one above the other: the prompt stays narrow.
        const size_t count = alert->buttons().size();
        GtkWidget* buttons =
            gtk_box_new(count > 2 ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(buttons, count > 2 ? GTK_ALIGN_FILL : GTK_ALIGN_END);
        const int preferred = alert->defaultButtonIndex();
        const int escape = alert->escapeButtonIndex();
        GtkWidget* defaultButton = nullptr;
        for (size_t i = 0; i < count; ++i) {
            GtkWidget* button = gtk_button_new_with_label(alert->buttons()[i].c_str());
            if (static_cast<int>(i) == preferred) {
                defaultButton = button;
                gtk_widget_add_css_class(button, "suggested-action");
            }
            // Each button has its own copy, deleted together with its signal connection when the
            // dialog is destroyed.
            auto* data = new DialogButton{this, alert, entry, static_cast<int>(i)};
            g_signal_connect_data(
                button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                    static_cast<DialogButton*>(p)->answer();
                }),
                data, +[](gpointer p, GClosure*) { delete static_cast<DialogButton*>(p); },
                GConnectFlags(0));
            gtk_box_append(GTK_BOX(buttons), button);
        }
        gtk_box_append(GTK_BOX(box), buttons);
        gtk_window_set_child(GTK_WINDOW(dialog), box);
        // The return key presses the default button, in the text field too (it submits the
        // text); the escape key and the window's close press the button that backs out.
        if (defaultButton)
            gtk_window_set_default_widget(GTK_WINDOW(dialog), defaultButton);
        if (entry && preferred >= 0)
            g_signal_connect_data(
                entry, "activate",
                G_CALLBACK(+[](GtkEntry*, gpointer p) { static_cast<DialogButton*>(p)->answer(); }),
                new DialogButton{this, alert, entry, preferred},
                +[](gpointer p, GClosure*) { delete static_cast<DialogButton*>(p); },
                GConnectFlags(0));
        // Without a button that backs out there is no close button either, so the prompt has to be
        // answered.
        gtk_window_set_deletable(GTK_WINDOW(dialog), escape >= 0);
        // Shared by the close request and the escape key but owned by the close request's
        // connection alone; the key handler is connected without a destroy function, so it is not
        // deleted twice. Both live as long as the dialog.
        auto* backOut = new DialogButton{this, alert, entry, escape};
        g_signal_connect_data(
            dialog, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer p) -> gboolean {
                auto* d = static_cast<DialogButton*>(p);
                if (d->index >= 0)
                    d->answer();
                // The dialog goes with the alert (syncAlerts), never on its own.
                return TRUE;
            }),
            backOut, +[](gpointer p, GClosure*) { delete static_cast<DialogButton*>(p); },
            GConnectFlags(0));
        GtkEventController* keys = gtk_event_controller_key_new();
        g_signal_connect(keys, "key-pressed",
                         G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
                                        gpointer p) -> gboolean {
                             auto* d = static_cast<DialogButton*>(p);
                             if (key != GDK_KEY_Escape || d->index < 0)
                                 return FALSE;
                             d->answer();
                             return TRUE;
                         }),
                         backOut);
        gtk_widget_add_controller(dialog, keys);
        // Entered before the dialog is presented, so a refresh that happens meanwhile finds it and
        // builds no second one.
        dialogs_[alert.get()] = {alert, dialog};
        gtk_window_present(GTK_WINDOW(dialog));
        // Typing can start at once when there is a field. With neither a field nor a default
        // button the focus is cleared, so a stray space or return does not press the first button.
        if (entry)
            gtk_widget_grab_focus(entry);
        else if (defaultButton)
            gtk_widget_grab_focus(defaultButton);
        else
            gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
    }
}

void WindowFrontEnd::syncMenus() {
    for (auto it = popovers_.begin(); it != popovers_.end();) {
        auto menu = it->second.first.lock();
        if (!menu || !menu->isVisible()) {
            GtkWidget* p = it->second.second;
            // The entry leaves the map before the popover is closed, because closing runs its
            // "closed" handler. That handler finds the menu gone or no longer visible and does
            // nothing.
            it = popovers_.erase(it);
            gtk_popover_popdown(GTK_POPOVER(p));
            gtk_widget_unparent(p);
        } else {
            ++it;
        }
    }
    for (const auto& menu : model_.menus()) {
        if (popovers_.count(menu.get()))
            continue;
        GtkWidget* popover = gtk_popover_new();
        // Attached to the canvas by hand, which is why each way of removing it ends with
        // gtk_widget_unparent().
        gtk_widget_set_parent(popover, canvas_);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        if (!menu->title().empty())
            gtk_box_append(GTK_BOX(box), gtk_label_new(menu->title().c_str()));
        for (size_t i = 0; i < menu->items().size(); ++i) {
            GtkWidget* item = gtk_button_new_with_label(menu->items()[i].c_str());
            gtk_button_set_has_frame(GTK_BUTTON(item), FALSE);
            auto* data = new MenuItem{this, menu, static_cast<int>(i)};
            g_signal_connect_data(
                item, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                    auto* d = static_cast<MenuItem*>(p);
                    // Kept apart from `d`, since the refresh at the end may remove the popover and
                    // with it the data of this item.
                    WindowFrontEnd* me = d->frontEnd;
                    if (auto m = d->menu.lock())
                        m->select(d->index);
                    me->refresh();
                }),
                data, +[](gpointer p, GClosure*) { delete static_cast<MenuItem*>(p); },
                GConnectFlags(0));
            gtk_box_append(GTK_BOX(box), item);
        }
        gtk_popover_set_child(GTK_POPOVER(popover), box);
        Point at = toWindow(menuAnchor_);
        // The anchor is kept in model points and turned into canvas pixels only now, so it fits
        // the window's present size. The popover points at a single pixel there.
        GdkRectangle rect{static_cast<int>(at.x), static_cast<int>(at.y), 1, 1};
        gtk_popover_set_pointing_to(GTK_POPOVER(popover), &rect);
        auto* data = new MenuItem{this, menu, -1};
        g_signal_connect_data(
            popover, "closed", G_CALLBACK(+[](GtkPopover*, gpointer p) {
                // Closed by a click outside: the menu goes without a choice.
                auto* d = static_cast<MenuItem*>(p);
                // A menu that is still visible was closed without a choice. After a choice or a
                // removal it is not, and there is nothing to dismiss.
                if (auto m = d->menu.lock(); m && m->isVisible()) {
                    m->dismiss();
                    // Not an immediate refresh: that would detach the popover from within its own
                    // signal.
                    d->frontEnd->refreshSoon();
                }
            }),
            data, +[](gpointer p, GClosure*) { delete static_cast<MenuItem*>(p); },
            GConnectFlags(0));
        popovers_[menu.get()] = {menu, popover};
        gtk_popover_popup(GTK_POPOVER(popover));
    }
}

// Compares by address alone and gives null for an alert without an open dialog. The widget stays
// owned by this front end and goes when the alert does.
GtkWidget* WindowFrontEnd::dialogFor(const ui::AlertView& alert) const {
    auto it = dialogs_.find(&alert);
    return it == dialogs_.end() ? nullptr : it->second.second;
}

GtkWidget* WindowFrontEnd::colorDialogFor(const ui::ColorPicker& picker) const {
    return colorDialogs_->dialogFor(picker);
}

GtkWidget* WindowFrontEnd::popoverFor(const ui::PopoverMenu& menu) const {
    auto it = popovers_.find(&menu);
    return it == popovers_.end() ? nullptr : it->second.second;
}

// Takes in a new window size and, when it changes between portrait and landscape, turns the device
// as well, which lets the application lay itself out anew. A square window counts as portrait.
void WindowFrontEnd::resized(int width, int height) {
    width_ = width;
    height_ = height;
    bool landscape = width > height;
    // The window now has the model's orientation, so a turn the application asked for is complete
    // and widgets may be placed again.
    if (landscape == (model_.frame().width() > model_.frame().height()))
        reshaping_ = false;
    // The first size is only noted: opening the window is not a turn of the device.
    if (!sized_) {
        sized_ = true;
        landscape_ = landscape;
    } else if (landscape != landscape_) {
        landscape_ = landscape;
        Device& device = Device::current();
        // When the application turned first, the device may already agree; then no second
        // notification goes out. The orientation is set before posting so that observers read the
        // new one.
        if (isLandscape(device.orientation()) != landscape) {
            device.setOrientation(landscape ? Orientation::LandscapeLeft : Orientation::Portrait);
            NotificationCenter::shared().post(kOrientationDidChange);
        }
    }
    // The signature does not contain the window's size, yet each widget's place depends on it, so
    // the next refresh is made to do its full work.
    lastSignature_ = 0;
    // Placing widgets from inside the toolkit's layout would leave them unplaced this frame.
    refreshSoon();
}

void WindowFrontEnd::followModelShape() {
    // The application turned its window (between portrait and landscape): the window takes
    // the new shape at its present scale. A shape the person gave the window that the
    // application did not follow stays as it is.
    const Rect logical = model_.frame();
    // Returns without noting the new size while the window has none, so the change is still dealt
    // with later.
    if (logical.width() <= 0 || logical.height() <= 0 || width_ <= 0 || logical.size == shapedFor_)
        return;
    shapedFor_ = logical.size;
    // A change that keeps the orientation leaves the window alone; the content is merely scaled
    // into it.
    if ((logical.width() > logical.height()) == (width_ > height_))
        return;
    // Nothing is placed until the window has the new shape.
    reshaping_ = true;
    // Keeps the scale along the longer side. A 320 by 480 model in a 480 by 720 window that turns
    // to 480 by 320 has k = 720 / 480 = 1.5, so a window of 720 by 480 is asked for.
    const double k = std::max(width_, height_) / std::max(logical.width(), logical.height());
    askForSize(static_cast<int>(logical.width() * k), static_cast<int>(logical.height() * k), 0);
}

void WindowFrontEnd::askForSize(int width, int height, int tries) {
    // The toolkit drops a new size asked for in the first moments of a window; asked again
    // (changed, so that it is heard) until the window has it.
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height + (tries % 2));
    // On odd tries the call above asked for one pixel more, so this one is a real change. On even
    // tries the two are the same.
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    std::weak_ptr<bool> alive = alive_;
    // Asks again every quarter of a second until resized() reports the right shape, and gives up
    // after 20 repeats, about five seconds.
    RunLoop::main().schedule(0.25, [this, alive, width, height, tries] {
        if (!alive.expired() && reshaping_ && tries < 20)
            askForSize(width, height, tries + 1);
    });
}

// The phase has to be a valid TouchPhase number, as it is cast unchecked. Without a hook on the
// model the touch goes nowhere.
void WindowFrontEnd::sendTouch(int phase, Point model) {
    if (model_.onTouchEvent)
        model_.onTouchEvent(
            ui::TouchEvent{static_cast<ui::TouchPhase>(phase), model, nowSeconds()});
}

void WindowFrontEnd::pointerDown(Point window) {
    // Resets the whole state of a press before anything is told about it, as the touch hook below
    // runs application code that may open a menu or change views.
    pressed_ = true;
    moved_ = false;
    longPressSent_ = false;
    // Kept in window pixels, because the tap distance is measured in those and not in model
    // points.
    pressAt_ = lastAt_ = window;
    pressStarted_ = nowSeconds();
    // A menu a press opens (a link's, held over a page) points at the press.
    menuAnchor_ = toModel(window);
    sendTouch(static_cast<int>(ui::TouchPhase::Began), toModel(window));
    // A press on a slider takes its thumb along as it moves.
    sliding_.reset();
    Point local;
    // Held weakly: the slider may leave the window while the press goes on, and slideTo() then
    // does nothing.
    if (View* v = drawing_->hit(model_, modelBounds(), toModel(window), local);
        v && v->kind() == "slider")
        sliding_ = v->weak_from_this();
    // Drops a timer left from a press whose release never arrived, so two never tick at once.
    if (holdTimer_)
        RunLoop::main().cancel(holdTimer_);
    std::weak_ptr<bool> alive = alive_;
    holdTimer_ = RunLoop::main().schedule(
        kStationaryEvery,
        [this, alive] {
            if (!alive.expired())
                holdTick();
        },
        true);
}

// Runs ten times a second while the button is down.
void WindowFrontEnd::holdTick() {
    if (!pressed_)
        return;
    // Sent at the last known position, also after the pointer has moved and come to rest.
    sendTouch(static_cast<int>(ui::TouchPhase::Stationary), toModel(lastAt_));
    // A press held still over a grid tile long enough is the tile's long press.
    if (!moved_ && !longPressSent_ && nowSeconds() - pressStarted_ >= kLongPress) {
        // Set whether or not a tile lies beneath, so a press held this long without moving is not
        // taken as a tap on release, and the long press is sent once at most.
        longPressSent_ = true;
        Point local;
        Rect whole(0, 0, model_.frame().width(), model_.frame().height());
        // Looks where the press began and goes outwards to the first view that sits directly in a
        // grid, so a label inside a tile counts as the tile.
        for (View* v = drawing_->hit(model_, whole, toModel(pressAt_), local); v;
             v = v->superview()) {
            View* parent = v->superview();
            if (parent && parent->kind() == "grid") {
                auto* grid = static_cast<ui::GridView*>(parent);
                for (size_t i = 0; i < grid->cells().size(); ++i)
                    if (grid->cells()[i].get() == v && grid->delegate())
                        grid->delegate()->didLongPressItem(*grid, static_cast<int>(i));
                break;
            }
        }
        refresh();
    }
}

void WindowFrontEnd::pointerMoved(Point window) {
    if (!pressed_)
        return;
    // Measured in a straight line: 4 across and 4 down is 5.7 and still a tap, 5 and 4 is 6.4 and
    // a move. Once set it stays for the whole press, so returning to the start does not make it a
    // tap again.
    if (std::hypot(window.x - pressAt_.x, window.y - pressAt_.y) > kTapSlop)
        moved_ = true;
    // Repeated reports of the same position send no touch.
    if (window.x != lastAt_.x || window.y != lastAt_.y) {
        lastAt_ = window;
        sendTouch(static_cast<int>(ui::TouchPhase::Moved), toModel(window));
        // Within the tap distance the slider stays put, and the release then sets it through
        // tapAt().
        if (moved_)
            slideTo(window);
    }
}

void WindowFrontEnd::pointerUp(Point window) {
    if (!pressed_)
        return;
    // Cleared before the hook runs, so a second release or a late move is ignored.
    pressed_ = false;
    if (holdTimer_) {
        RunLoop::main().cancel(holdTimer_);
        holdTimer_ = 0;
    }
    sendTouch(static_cast<int>(ui::TouchPhase::Ended), toModel(window));
    if (moved_)
        slideTo(window);
    sliding_.reset();
    // The tap counts where the press began and not where it ended, so a small slip off the edge of
    // a button still presses it.
    if (!moved_ && !longPressSent_)
        tapAt(toModel(pressAt_));
    refresh();
}

void WindowFrontEnd::slideTo(Point window) {
    auto view = sliding_.lock();
    Rect r;
    if (!view || !view->isVisible() || !drawing_->windowRect(*view, model_, r))
        return;
    auto* s = static_cast<ui::Slider*>(view.get());
    // A slider at x = 20 and 200 wide with the pointer at 70 gives 50 / 200 = 0.25; on a range
    // from 0 to 10 that is 2.5. A pointer beyond either end holds the value at that end.
    const double x = toModel(window).x - r.x();
    const double f = r.width() > 0 ? std::clamp(x / r.width(), 0.0, 1.0) : 0;
    const auto value =
        static_cast<float>(s->minimumValue() + f * (s->maximumValue() - s->minimumValue()));
    // Movement that leaves the value as it was, as past the end, does not call the slider again.
    if (value != s->value())
        s->slide(value);
    refresh();
}

// Names what is shown as a picture alone: an empty string means no tooltip, which is also the
// answer for controls that already show their title.
std::string WindowFrontEnd::tooltipAt(Point window) {
    Point local;
    View* v = drawing_->hit(model_, modelBounds(), toModel(window), local);
    if (!v)
        return {};
    if (v->kind() == "button") {
        auto* b = static_cast<ui::Button*>(v);
        return b->imageName().empty() ? std::string() : b->title();
    }
    if (v->kind() == "toolbar") {
        auto* bar = static_cast<ui::Toolbar*>(v);
        const BarLayout layout = toolbarLayout(*bar);
        // Tested first, in the same way as in tapAt(), so the tooltip and the tap agree on where
        // "More" begins.
        if (!layout.overflow.empty() && local.x >= layout.more.x())
            return "More";
        for (size_t i = 0; i < layout.rects.size(); ++i) {
            const Rect& r = layout.rects[i];
            if (r.width() > 0 && local.x >= r.x() && local.x < r.x() + r.width())
                return layout.pictured[i] ? bar->items()[i].title : std::string();
        }
    }
    return {};
}

void WindowFrontEnd::showOverflow(ui::Toolbar& bar, const std::vector<size_t>& items) {
    // The items that do not fit, as a menu; each runs as a tap on it would, while the bar
    // still holds it.
    std::vector<std::string> titles;
    for (size_t i : items) {
        const auto& item = bar.items()[i];
        // An item with no title is listed by its image name, so its line in the menu is not blank.
        titles.push_back(item.title.empty() ? item.imageName : item.title);
    }
    std::weak_ptr<ui::View> weak = bar.weak_from_this();
    // The menu may outlive the bar, so the bar is held weakly and the titles are copied. The
    // choice is passed on by title and not by index, since the bar's items may have changed while
    // the menu was open.
    auto menu = ui::PopoverMenu::create("", titles, [weak, titles](ui::PopoverMenu&, int index) {
        auto view = weak.lock();
        if (!view || index < 0 || static_cast<size_t>(index) >= titles.size())
            return;
        static_cast<ui::Toolbar&>(*view).tapItem(titles[static_cast<size_t>(index)]);
    });
    // Only the model's menu is shown here. Its popover is made by syncMenus() in the refresh at
    // the end of pointerUp(), at the anchor tapAt() has set.
    menu->show();
}

// Gives a tap, in model points, to the view that handles it. Each kind that takes taps ends the
// search, also when the tap changes nothing, so it does not reach a container behind.
void WindowFrontEnd::tapAt(Point p) {
    menuAnchor_ = p;
    Point local;
    Rect whole(0, 0, model_.frame().width(), model_.frame().height());
    View* v = drawing_->hit(model_, whole, p, local);
    // Find what takes the tap, from the view under the point outwards; `local` follows.
    for (; v; v = v->superview()) {
        // A hosted widget (a web page) takes its own clicks.
        if (dynamic_cast<HostedWidget*>(v))
            return;
        const std::string kind = v->kind();
        if (kind == "button" || kind == "switch" || kind == "tap") {
            if (auto* t = dynamic_cast<ui::Tappable*>(v))
                t->tap();
            return;
        }
        if (kind == "field") {
            // This only moves the focus in the model; the real entry appears over the field at the
            // next refresh.
            static_cast<ui::TextField*>(v)->becomeFirstResponder();
            return;
        }
        if (kind == "slider") {
            auto* s = static_cast<ui::Slider*>(v);
            double w = v->frame().width();
            // A tap sets the value straight from its place along the slider: 50 in a width of 200
            // is a quarter of the range.
            double f = w > 0 ? std::clamp(local.x / w, 0.0, 1.0) : 0;
            s->slide(static_cast<float>(s->minimumValue() +
                                        f * (s->maximumValue() - s->minimumValue())));
            return;
        }
        if (kind == "toolbar") {
            auto* bar = static_cast<ui::Toolbar*>(v);
            const BarLayout layout = toolbarLayout(*bar);
            if (!layout.overflow.empty() && local.x >= layout.more.x()) {
                showOverflow(*bar, layout.overflow);
                return;
            }
            for (size_t i = 0; i < layout.rects.size(); ++i) {
                auto& item = bar->items()[i];
                const Rect& r = layout.rects[i];
                if (r.width() > 0 && local.x >= r.x() && local.x < r.x() + r.width()) {
                    // A space or a disabled item takes the tap and does nothing with it.
                    if (!item.isSpace && item.enabled && item.action)
                        item.action(item);
                    return;
                }
            }
            return;
        }
        if (kind == "table") {
            auto* table = static_cast<ui::TableView*>(v);
            // Uses the same lines as the drawing, scroll included. Headers have row -1 and cannot
            // be selected, and a tap below the last row selects nothing.
            for (const auto& line : drawing_->tableLines(*table))
                if (line.row >= 0 && local.y >= line.y && local.y < line.y + line.height) {
                    table->selectRow(table->rows()[static_cast<size_t>(line.row)].path);
                    return;
                }
            return;
        }
        View* parent = v->superview();
        if (parent && parent->kind() == "grid") {
            auto* grid = static_cast<ui::GridView*>(parent);
            for (size_t i = 0; i < grid->cells().size(); ++i)
                if (grid->cells()[i].get() == v) {
                    // Reached when nothing inside the tile took the tap first, so a button placed
                    // in a tile works without selecting the tile.
                    grid->selectItem(static_cast<int>(i));
                    return;
                }
        }
        // Outwards: the point in the parent's coordinates.
        Rect r = drawing_->placed(*v);
        // A tap at (5, 5) in a view placed at (10, 20) is at (15, 25) in its parent. Without this
        // step a container further out would read a position measured from its child.
        local = {local.x + r.x(), local.y + r.y()};
    }
    // A tap on nothing that takes input ends the typing in the focused field.
    if (model_.focusedField())
        model_.focusedField()->resignFirstResponder();
}

// Renders the overlay with what lies in it, widgets included, into an RGBA image of the window's
// size. It returns an empty image when there is no size or renderer yet, or when nothing was
// drawn.
ui::Image WindowFrontEnd::capture() {
    ui::Image out;
    int w = gtk_widget_get_width(overlay_), h = gtk_widget_get_height(overlay_);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(overlay_));
    if (w <= 0 || h <= 0 || !renderer)
        return out;
    GdkPaintable* paintable = gtk_widget_paintable_new(overlay_);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, w, h);
    // Uses up the snapshot, which must not be released again, and may return null when nothing was
    // recorded.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (!node)
        return out;
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    if (!texture)
        return out;
    out.width = gdk_texture_get_width(texture);
    out.height = gdk_texture_get_height(texture);
    std::vector<unsigned char> bgra(static_cast<size_t>(out.width) * out.height * 4);
    gdk_texture_download(texture, bgra.data(), static_cast<size_t>(out.width) * 4);
    g_object_unref(texture);
    // Downloads come as premultiplied B, G, R, A in memory on this (little-endian) machine.
    out.rgba.resize(bgra.size());
    for (size_t i = 0; i < bgra.size(); i += 4) {
        unsigned a = bgra[i + 3];
        // Takes the multiplied alpha out again: 64 at alpha 128 gives 64 * 255 / 128 = 127. A
        // fully transparent pixel becomes 0 instead of a division by zero, and the limit of 255
        // keeps a colour above its alpha from wrapping round.
        auto un = [a](unsigned c) {
            return static_cast<unsigned char>(a ? std::min(255u, c * 255 / a) : 0);
        };
        // Red and blue change places here, from B, G, R, A in the download to R, G, B, A in the
        // result.
        out.rgba[i] = un(bgra[i + 2]);
        out.rgba[i + 1] = un(bgra[i + 1]);
        out.rgba[i + 2] = un(bgra[i]);
        out.rgba[i + 3] = static_cast<unsigned char>(a);
    }
    return out;
}

} // namespace platform::gtk
