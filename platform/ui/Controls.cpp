/*
 * Holds the behaviour of the controls and the text that describes each to the shell. User actions
 * (tap, type, slide) change the state first and then call the handler, which therefore reads the
 * new value; plain setters call no handler. Focus is not stored in the fields but asked of the
 * shared window.
 */
#include "platform/ui/Controls.h"

#include <cstdio>

#include "platform/ui/Window.h"

namespace platform::ui {

// Backslashes are escaped too, so a real line break (\n) stays distinct from a typed backslash and
// n (\\n).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

std::string Label::describe() const {
    return quoted(text_);
}

std::string Button::describe() const {
    std::string out = quoted(title_);
    if (!imageName_.empty())
        out += " image=" + quoted(imageName_);
    if (!enabled_)
        out += " disabled";
    if (selected_)
        out += " selected";
    return out;
}

void Button::tap() {
    if (enabled_ && action_)
        action_(*this);
}

std::string ImageView::describe() const {
    if (!imageName_.empty())
        return quoted(imageName_);
    if (image_)
        return std::to_string(image_->width) + "x" + std::to_string(image_->height);
    return {};
}

std::string TextField::describe() const {
    // One star per byte, so a UTF-8 letter of two bytes shows as two stars.
    std::string shown = secure_ ? std::string(text_.size(), '*') : text_;
    std::string out = quoted(shown);
    if (!placeholder_.empty())
        out += " placeholder=" + quoted(placeholder_);
    if (isFirstResponder())
        out += " focused";
    return out;
}

void TextField::setText(std::string text) {
    text_ = std::move(text);
}

bool TextField::isFirstResponder() const {
    return Window::shared().focusedField() == this;
}
void TextField::becomeFirstResponder() {
    Window::shared().setFocusedField(this);
}
// The check keeps an unfocused field from taking the focus off another one. The destructor relies
// on this call to clear the window's pointer to a dying field.
void TextField::resignFirstResponder() {
    if (isFirstResponder())
        Window::shared().setFocusedField(nullptr);
}

void TextField::type(const std::string& text) {
    text_ = text;
    if (onChange)
        onChange(*this);
}

void TextField::pressReturn() {
    if (onReturn)
        onReturn(*this);
}

std::string Switch::describe() const {
    std::string state = on_ ? "on" : "off";
    return name_.empty() ? state : quoted(name_) + " " + state;
}

void Switch::tap() {
    on_ = !on_;
    if (onChange)
        onChange(*this);
}

std::string Slider::describe() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f of %.2f..%.2f", value_, min_, max_);
    return name_.empty() ? std::string(buf) : quoted(name_) + " " + buf;
}

void Slider::setValue(float v) {
    value_ = v < min_ ? min_ : (v > max_ ? max_ : v);
}

// A reversed range collapses to its minimum: setRange(5, 2) gives 5..5. The current value is then
// clamped again, without onChange.
void Slider::setRange(float min, float max) {
    min_ = min;
    max_ = max < min ? min : max;
    setValue(value_);
}

void Slider::slide(float v) {
    setValue(v);
    if (onChange)
        onChange(*this);
}

std::string ProgressView::describe() const {
    char buf[32];
    // Rounded to a whole percentage: 0.256 shows as "26%".
    std::snprintf(buf, sizeof buf, "%.0f%%", progress_ * 100);
    return buf;
}

bool Toolbar::tapItem(const std::string& name) {
    for (auto& item : items_) {
        // Skipping here lets a later enabled item with the same name be found.
        if (item.isSpace || !item.enabled)
            continue;
        // Without the check for an empty image name, an empty name would match a titled item that
        // has no image.
        if (item.title == name || (!item.imageName.empty() && item.imageName == name)) {
            if (item.action)
                item.action(item);
            return true;
        }
    }
    return false;
}

} // namespace platform::ui
