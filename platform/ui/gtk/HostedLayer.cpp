#include <algorithm>
#include <set>

#include <gtk/gtk.h>

#include "platform/ui/gtk/HostedWidget.h"

namespace platform::gtk {

struct HostedLayer::Entry {
    std::weak_ptr<ui::View> view;
    HostedWidget* hosted = nullptr; // valid while `view` lives
    GtkWidget* widget = nullptr;    // a reference of our own
    GtkEventController* watcher = nullptr;
    HostedLayer* layer = nullptr;
    ui::Rect at;
    int layerWidth = 0, layerHeight = 0; // the layer's size `at` was placed in
    double scale = 0;
};

namespace {

// The pointer over a hosted widget, before the widget acts on it: the window's touches and
// taps hear it too, and the widget still gets every event.
gboolean watchPointer(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    auto* entry = static_cast<HostedLayer::Entry*>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    int phase = type == GDK_BUTTON_PRESS     ? 0
                : type == GDK_MOTION_NOTIFY  ? 1
                : type == GDK_BUTTON_RELEASE ? 2
                                             : -1;
    if (phase < 0 || (phase != 1 && gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY))
        return FALSE;
    double x = 0, y = 0;
    if (!gdk_event_get_position(event, &x, &y))
        return FALSE;
    return entry->layer->pointerAt(phase, x, y) ? TRUE : FALSE;
}

double shownAlpha(const ui::View& view) {
    double alpha = 1;
    for (const ui::View* v = &view; v; v = v->superview())
        alpha *= v->alpha();
    return alpha;
}

} // namespace

HostedLayer::HostedLayer(GtkWidget* overlay, PointerSink pointer)
    : overlay_(overlay), pointer_(std::move(pointer)) {}

HostedLayer::~HostedLayer() {
    while (!entries_.empty())
        release(entries_.begin()->first);
}

bool HostedLayer::pointerAt(int phase, double surfaceX, double surfaceY) {
    // Event positions are the toplevel surface's; the layer's own are the overlay's.
    GtkNative* native = gtk_widget_get_native(overlay_);
    if (!native || !pointer_)
        return false;
    double sx = 0, sy = 0, x = 0, y = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(native), overlay_, surfaceX - sx,
                                          surfaceY - sy, &x, &y))
        return claimed_;
    // Whose the press is is settled when it begins; its moves and release follow it.
    if (phase == 0)
        claimed_ = claims && claims({x, y});
    const bool claimed = claimed_;
    pointer_(phase, {x, y});
    if (phase == 2)
        claimed_ = false;
    return claimed;
}

GtkWidget* HostedLayer::widgetFor(const ui::View& view) const {
    auto it = entries_.find(&view);
    return it == entries_.end() ? nullptr : it->second->widget;
}

void HostedLayer::sync(ui::View& root, const Placement& placement, double scale) {
    std::set<const ui::View*> seen;
    ui::walk(root, [&](ui::View& v) {
        auto* hosted = dynamic_cast<HostedWidget*>(&v);
        if (!hosted)
            return true;
        seen.insert(&v);
        auto it = entries_.find(&v);
        // A view made where a gone one was is a new view.
        if (it != entries_.end() && it->second->view.lock().get() != &v)
            release(&v);
        if (!entries_.count(&v))
            adopt(v, *hosted);
        place(*entries_[&v], v, placement, scale);
        return false;
    });
    // Views out of the tree keep their place in the layer, hidden, until they go: a page
    // taken out of its toolkit window and put back does not draw again.
    std::vector<const ui::View*> gone;
    for (const auto& [key, entry] : entries_) {
        if (seen.count(key))
            continue;
        if (entry->view.expired())
            gone.push_back(key);
        else
            gtk_widget_set_visible(entry->widget, FALSE);
    }
    for (const ui::View* key : gone)
        release(key);
}

void HostedLayer::adopt(ui::View& view, HostedWidget& hosted) {
    auto entry = std::make_unique<Entry>();
    entry->view = view.shared_from_this();
    entry->hosted = &hosted;
    entry->layer = this;
    entry->widget = GTK_WIDGET(g_object_ref(hosted.hostedWidget()));
    hosted.setEmbedded(true);
    // Filling the layer less its margins: the widget has exactly the frame, whatever size
    // it would like.
    gtk_widget_set_halign(entry->widget, GTK_ALIGN_FILL);
    gtk_widget_set_valign(entry->widget, GTK_ALIGN_FILL);
    gtk_widget_set_visible(entry->widget, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), entry->widget);
    entry->watcher = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(entry->watcher, GTK_PHASE_CAPTURE);
    g_signal_connect(entry->watcher, "event", G_CALLBACK(watchPointer), entry.get());
    gtk_widget_add_controller(entry->widget, entry->watcher);
    entries_[&view] = std::move(entry);
}

void HostedLayer::place(Entry& entry, ui::View& view, const Placement& placement, double scale) {
    ui::Rect r;
    if (!view.isVisible() || !placement(view, r)) {
        gtk_widget_set_visible(entry.widget, FALSE);
        return;
    }
    const int width = gtk_widget_get_width(overlay_), height = gtk_widget_get_height(overlay_);
    if (!(r == entry.at) || width != entry.layerWidth || height != entry.layerHeight) {
        entry.at = r;
        entry.layerWidth = width;
        entry.layerHeight = height;
        const int x = static_cast<int>(r.x()), y = static_cast<int>(r.y());
        const int w = static_cast<int>(r.width()), h = static_cast<int>(r.height());
        gtk_widget_set_margin_start(entry.widget, x);
        gtk_widget_set_margin_top(entry.widget, y);
        gtk_widget_set_margin_end(entry.widget, std::max(0, width - x - w));
        gtk_widget_set_margin_bottom(entry.widget, std::max(0, height - y - h));
    }
    if (scale != entry.scale) {
        entry.scale = scale;
        entry.hosted->setScale(scale);
    }
    gtk_widget_set_opacity(entry.widget, shownAlpha(view));
    gtk_widget_set_visible(entry.widget, TRUE);
}

void HostedLayer::release(const ui::View* key) {
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    std::unique_ptr<Entry> entry = std::move(it->second);
    entries_.erase(it);
    gtk_widget_remove_controller(entry->widget, entry->watcher);
    gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), entry->widget);
    gtk_widget_set_visible(entry->widget, TRUE);
    if (auto view = entry->view.lock(); view && view.get() == key)
        entry->hosted->setEmbedded(false);
    g_object_unref(entry->widget);
}

} // namespace platform::gtk
