#include "platform/ui/gtk/ColorDialogs.h"

#include <vector>

#include <gtk/gtk.h>

namespace platform::gtk {

namespace {

struct Answer {
    std::weak_ptr<ui::ColorPicker> picker;
    std::function<void()>* onAnswer;
};

GdkRGBA toRgba(ui::Color c) {
    return GdkRGBA{c.red, c.green, c.blue, c.alpha};
}

void answered(GtkDialog* dialog, int response, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    auto picker = answer->picker.lock();
    if (!picker)
        return;
    if (response == GTK_RESPONSE_OK) {
        GdkRGBA rgba;
        gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(dialog), &rgba);
        picker->choose(ui::Color::rgb(rgba.red, rgba.green, rgba.blue, rgba.alpha));
    } else {
        picker->cancel();
    }
    if (*answer->onAnswer)
        (*answer->onAnswer)();
}

} // namespace

ColorDialogs::~ColorDialogs() {
    for (auto& [key, open] : open_)
        gtk_window_destroy(GTK_WINDOW(open.dialog));
}

void ColorDialogs::sync(ui::Window& model) {
    std::vector<const ui::ColorPicker*> gone;
    for (auto& [key, open] : open_) {
        auto picker = open.picker.lock();
        if (!picker || !picker->isVisible())
            gone.push_back(key);
    }
    for (const ui::ColorPicker* key : gone) {
        gtk_window_destroy(GTK_WINDOW(open_[key].dialog));
        open_.erase(key);
    }
    for (const auto& picker : model.colorPickers())
        if (!open_.count(picker.get()))
            open(picker);
}

void ColorDialogs::open(const std::shared_ptr<ui::ColorPicker>& picker) {
    GtkWidget* dialog = gtk_color_chooser_dialog_new(picker->title().c_str(), GTK_WINDOW(parent_));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(dialog), TRUE);
    GdkRGBA initial = toRgba(picker->initial());
    gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(dialog), &initial);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(answered), new Answer{picker, &onAnswer},
        +[](gpointer p, GClosure*) { delete static_cast<Answer*>(p); }, GConnectFlags(0));
    open_[picker.get()] = {picker, dialog};
    gtk_window_present(GTK_WINDOW(dialog));
}

GtkWidget* ColorDialogs::dialogFor(const ui::ColorPicker& picker) const {
    auto it = open_.find(&picker);
    return it == open_.end() ? nullptr : it->second.dialog;
}

} // namespace platform::gtk
