/*
 * Carries a picker from show, which hands it to the shared window, to finish, where both choose
 * and cancel end. A picker that is not visible ignores both.
 */
#include "platform/ui/ColorPicker.h"

#include <cstdio>

#include "platform/ui/Window.h"

namespace platform::ui {

std::shared_ptr<ColorPicker> ColorPicker::create(std::string title, Color initial,
                                                 Completion completion) {
    std::shared_ptr<ColorPicker> picker(new ColorPicker());
    picker->title_ = std::move(title);
    picker->initial_ = initial;
    picker->completion_ = std::move(completion);
    return picker;
}

void ColorPicker::show() {
    if (visible_)
        return;
    visible_ = true;
    Window::shared().presentColorPicker(shared_from_this());
}

void ColorPicker::choose(Color color) {
    finish(color);
}

void ColorPicker::cancel() {
    finish(std::nullopt);
}

void ColorPicker::finish(std::optional<Color> chosen) {
    if (!visible_)
        return;
    // Removal may drop the window's reference; this one keeps the picker alive until the
    // completion returns.
    auto keep = shared_from_this();
    // Cleared before the completion runs, so a choose or cancel made from inside it stops at the
    // check above.
    visible_ = false;
    Window::shared().removeColorPicker(this);
    if (auto completion = std::move(completion_))
        completion(*this, chosen);
}

std::string ColorPicker::describe() const {
    char components[64];
    std::snprintf(components, sizeof components, " %.3f %.3f %.3f %.3f", initial_.red,
                  initial_.green, initial_.blue, initial_.alpha);
    return "colour-picker \"" + title_ + "\"" + components;
}

} // namespace platform::ui
