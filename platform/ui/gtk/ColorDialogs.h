// The window's colour pickers as the toolkit's colour chooser dialogs: one modal dialog per
// picker the model shows; the dialog's answer is the picker's choice.
#pragma once

#include <map>
#include <memory>

#include "platform/ui/ColorPicker.h"
#include "platform/ui/Window.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

class ColorDialogs {
public:
    explicit ColorDialogs(GtkWidget* parentWindow) : parent_(parentWindow) {}
    ~ColorDialogs();
    ColorDialogs(const ColorDialogs&) = delete;
    ColorDialogs& operator=(const ColorDialogs&) = delete;

    // Opens dialogs for the pickers the model shows and closes those of pickers gone.
    void sync(ui::Window& model);
    GtkWidget* dialogFor(const ui::ColorPicker& picker) const;

    // Told after a dialog answered (the window looks at the model again).
    std::function<void()> onAnswer;

private:
    void open(const std::shared_ptr<ui::ColorPicker>& picker);

    struct Open {
        std::weak_ptr<ui::ColorPicker> picker;
        GtkWidget* dialog;
    };
    GtkWidget* parent_;
    std::map<const ui::ColorPicker*, Open> open_;
};

} // namespace platform::gtk
