/*
 * Builds alerts and popover menus and tracks whether they are shown, while the shared Window does
 * the presenting. show() hands the window a shared pointer to the object, so it must be owned by
 * one, as create() arranges. Dismissing an alert or selecting a menu item clears the visible flag,
 * removes the object from the window and then runs the callback, in that order. Buttons and items
 * are named by their position in the list.
 */
#include "platform/ui/Alert.h"

#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace platform::ui {

std::shared_ptr<AlertView> AlertView::create(std::string title, std::string message,
                                             std::string cancelButton,
                                             std::vector<std::string> otherButtons) {
    std::shared_ptr<AlertView> alert(new AlertView());
    alert->title_ = std::move(title);
    alert->message_ = std::move(message);
    if (!cancelButton.empty()) {
        // A cancel button takes index 0 and pushes the others to 1 and up; without one they start
        // at 0.
        alert->cancelIndex_ = 0;
        alert->buttons_.push_back(std::move(cancelButton));
    }
    for (auto& b : otherButtons)
        alert->buttons_.push_back(std::move(b));
    return alert;
}

int AlertView::addButton(std::string title) {
    buttons_.push_back(std::move(title));
    return static_cast<int>(buttons_.size()) - 1;
}

// The match is exact, including case; of two equal titles the first wins, and -1 means none.
int AlertView::buttonIndex(const std::string& title) const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] == title)
            return static_cast<int>(i);
    return -1;
}

// With "Yes" and "No" this gives 1, even if no cancel button was marked. "Cancel" wins over
// "Close" and "No" wherever they stand.
int AlertView::escapeButtonIndex() const {
    // By title first: some prompts list their answers before the one that backs out.
    for (const char* title : {"Cancel", "Close", "No"})
        if (int i = buttonIndex(title); i >= 0)
            return i;
    return cancelIndex_;
}

int AlertView::defaultButtonIndex() const {
    const int count = static_cast<int>(buttons_.size());
    // From -1 up the stored index decides: -1 means no default, and so does an index beyond the
    // last button. A lower value leaves the choice to the titles.
    if (defaultIndex_ >= -1)
        return defaultIndex_ < count ? defaultIndex_ : -1;
    const int escape = escapeButtonIndex();
    // Titles that destroy are never the default, whatever the prompt marks.
    static const char* const destroying[] = {"Delete", "Remove", "Clear it!", "Erase"};
    static const char* const affirming[] = {"Yes",  "OK",     "Ok",     "Download",
                                            "Play", "Open",   "Save",   "Continue",
                                            "Done", "Resume", "Rename", "Send"};
    auto among = [](const std::string& title, const auto& titles) {
        for (const char* t : titles)
            if (title == t)
                return true;
        return false;
    };
    // The first affirming button wins, passing over the escape and destructive ones. For "Cancel",
    // "Delete", "OK" the escape index is 0, "Delete" is skipped and 2 is returned.
    for (int i = 0; i < count; ++i) {
        const std::string& title = buttons_[static_cast<size_t>(i)];
        if (i != escape && i != destructiveIndex_ && !among(title, destroying) &&
            among(title, affirming))
            return i;
    }
    // A notice with one button (its "Close") has it as its default.
    if (count == 1 && destructiveIndex_ != 0)
        return 0;
    return -1;
}

void AlertView::show() {
    if (visible_)
        return;
    visible_ = true;
    Window::shared().presentAlert(shared_from_this());
}

void AlertView::dismissWithButtonIndex(int index) {
    if (!visible_)
        return;
    auto keep = shared_from_this(); // the window lets go of it below
    // Cleared before the callback runs, so a second dismissal from inside it does nothing and the
    // callback may show the alert again.
    visible_ = false;
    Window::shared().removeAlert(this);
    if (dismissal_)
        dismissal_(*this, index);
}

std::string AlertView::describe() const {
    std::string out = "alert " + std::to_string(tag_) + " " + quoted(title_) + " " +
                      quoted(message_) + " buttons:";
    for (auto& b : buttons_)
        out += " " + quoted(b);
    // A plain field's text is written out; for a secure one only its presence is.
    if (style_ == Style::PlainTextInput)
        out += " field=" + quoted(text_);
    else if (style_ == Style::SecureTextInput)
        out += " secure-field";
    return out;
}

std::shared_ptr<PopoverMenu> PopoverMenu::create(std::string title, std::vector<std::string> items,
                                                 Selection onSelect) {
    std::shared_ptr<PopoverMenu> menu(new PopoverMenu());
    menu->title_ = std::move(title);
    menu->items_ = std::move(items);
    menu->onSelect_ = std::move(onSelect);
    return menu;
}

void PopoverMenu::show() {
    if (visible_)
        return;
    visible_ = true;
    Window::shared().presentMenu(shared_from_this());
}

// Closes the menu without a choice: the selection callback is not run.
void PopoverMenu::dismiss() {
    if (!visible_)
        return;
    visible_ = false;
    Window::shared().removeMenu(this);
}

void PopoverMenu::select(int index) {
    if (!visible_ || index < 0 || index >= static_cast<int>(items_.size()))
        return;
    // The window's reference goes in dismiss() and may be the last, so this one keeps the menu
    // alive through the callback.
    auto keep = shared_from_this();
    dismiss();
    if (onSelect_)
        onSelect_(*this, index);
}

std::string PopoverMenu::describe() const {
    std::string out = "menu " + std::to_string(tag_) + " " + quoted(title_) + " items:";
    for (auto& item : items_)
        out += " " + quoted(item);
    return out;
}

} // namespace platform::ui
