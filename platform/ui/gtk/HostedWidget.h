// A model view whose pixels and input come from a toolkit widget of its own (a web page):
// the window places that widget at the view's frame instead of drawing the view, and gives
// it back when the view leaves the window.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/ui/View.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

class HostedWidget {
public:
    virtual ~HostedWidget() = default;
    virtual GtkWidget* hostedWidget() = 0;
    // The window takes the widget in (true: the view lets go of it) or has let go of it
    // (false: the view keeps it where it works unshown).
    virtual void setEmbedded(bool embedded) = 0;
    // Window pixels per model point.
    virtual void setScale(double) {}
};

// The hosted widgets of a window's view tree, laid over the window's drawing.
class HostedLayer {
public:
    // Where a view shows, in window pixels: false when it is not on screen.
    using Placement = std::function<bool(const ui::View&, ui::Rect&)>;
    // Pointer input over a hosted widget, in the layer's coordinates (0 down, 1 moved, 2 up).
    using PointerSink = std::function<void(int phase, ui::Point)>;

    HostedLayer(GtkWidget* overlay, PointerSink pointer);
    ~HostedLayer();
    HostedLayer(const HostedLayer&) = delete;
    HostedLayer& operator=(const HostedLayer&) = delete;

    // Takes in the hosted views of the tree, places and shows them as the model says, and
    // gives back the widgets of views that left it.
    void sync(ui::View& root, const Placement& place, double scale);
    size_t size() const { return entries_.size(); }
    // The widget that shows a hosted view; null when the layer does not hold it.
    GtkWidget* widgetFor(const ui::View& view) const;
    // Whether the window's own views take a press at a point of the layer (a view drawn
    // above the page): the page does not hear that press, nor its moves and release.
    std::function<bool(ui::Point)> claims;
    // Pointer input over a hosted widget, at a position of the window's surface.
    // True when the press is the window's (see `claims`), not the widget's.
    bool pointerAt(int phase, double surfaceX, double surfaceY);

    struct Entry;

private:
    void adopt(ui::View& view, HostedWidget& hosted);
    void place(Entry& entry, ui::View& view, const Placement& place, double scale);
    void release(const ui::View* key);

    GtkWidget* overlay_;
    PointerSink pointer_;
    std::map<const ui::View*, std::unique_ptr<Entry>> entries_;
    bool claimed_ = false; // the press in progress is the window's
};

} // namespace platform::gtk
