// Prompts: alerts with a tag, buttons in order and an optional text field, and pop-over menus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

class AlertView : public std::enable_shared_from_this<AlertView> {
public:
    enum class Style { Default, PlainTextInput, SecureTextInput };
    using Dismissal = std::function<void(AlertView&, int buttonIndex)>;

    // Buttons are numbered in the order given, the cancel button (when there is one) first.
    static std::shared_ptr<AlertView> create(std::string title, std::string message,
                                             std::string cancelButton,
                                             std::vector<std::string> otherButtons = {});

    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    const std::string& title() const { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    const std::string& message() const { return message_; }
    void setMessage(std::string m) { message_ = std::move(m); }
    const std::vector<std::string>& buttons() const { return buttons_; }
    int addButton(std::string title);
    int cancelButtonIndex() const { return cancelIndex_; }
    // The button that does what the prompt is about without harm ("Yes", "OK", "Play"): the
    // return key presses it. -1 when none does; never the cancel button nor a destructive one.
    int defaultButtonIndex() const;
    void setDefaultButtonIndex(int index) { defaultIndex_ = index; }
    // The button the escape key and the window's close press: "Cancel", "Close" or "No"
    // when there is one, else the cancel button; -1 when none backs out.
    int escapeButtonIndex() const;
    // A button that destroys something (deletes a file): never pressed by the return key.
    int destructiveButtonIndex() const { return destructiveIndex_; }
    void setDestructiveButtonIndex(int index) { destructiveIndex_ = index; }
    int buttonIndex(const std::string& title) const;
    Style style() const { return style_; }
    void setStyle(Style s) { style_ = s; }
    // The text of the field (Plain or Secure styles).
    const std::string& text() const { return text_; }
    void setText(std::string t) { text_ = std::move(t); }

    // Called once, when a button dismisses the alert.
    void setDismissal(Dismissal d) { dismissal_ = std::move(d); }

    void show();
    bool isVisible() const { return visible_; }
    // As a tap on the button: the alert leaves the screen, then the dismissal runs.
    void dismissWithButtonIndex(int index);

    // The shell's one-line form: alert <tag> "<title>" "<message>" buttons: "<b1>" …
    std::string describe() const;

private:
    AlertView() = default;
    int tag_ = 0;
    std::string title_, message_, text_;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    int defaultIndex_ = -2; // -2: chosen by the buttons' titles
    int destructiveIndex_ = -1;
    Style style_ = Style::Default;
    bool visible_ = false;
    Dismissal dismissal_;
};

class PopoverMenu : public std::enable_shared_from_this<PopoverMenu> {
public:
    using Selection = std::function<void(PopoverMenu&, int index)>;

    static std::shared_ptr<PopoverMenu> create(std::string title, std::vector<std::string> items,
                                               Selection onSelect);

    const std::string& title() const { return title_; }
    const std::vector<std::string>& items() const { return items_; }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    void show();
    void dismiss();
    bool isVisible() const { return visible_; }
    // As a tap on an item: the menu closes, then the selection runs.
    void select(int index);
    std::string describe() const;

private:
    PopoverMenu() = default;
    std::string title_;
    std::vector<std::string> items_;
    int tag_ = 0;
    bool visible_ = false;
    Selection onSelect_;
};

} // namespace platform::ui
