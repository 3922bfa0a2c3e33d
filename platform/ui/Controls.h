// Labels, buttons and the other controls of the view model.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace platform::ui {

enum class TextAlignment { Left, Center, Right };

// Text shown with quotes, so that the shell's lines stay readable whatever the text holds.
std::string quoted(const std::string& text);

class Label : public View {
public:
    explicit Label(Rect frame = {}, std::string text = {}) : View(frame), text_(std::move(text)) {}
    std::string kind() const override { return "label"; }
    std::string describe() const override;

    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    Color textColor() const { return textColor_; }
    void setTextColor(Color c) { textColor_ = c; }
    double fontSize() const { return fontSize_; }
    void setFontSize(double size) { fontSize_ = size; }
    bool bold() const { return bold_; }
    void setBold(bool bold) { bold_ = bold; }
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment a) { alignment_ = a; }
    int numberOfLines() const { return lines_; }
    void setNumberOfLines(int n) { lines_ = n; }

private:
    std::string text_;
    Color textColor_ = Color::black();
    double fontSize_ = 17;
    bool bold_ = false;
    TextAlignment alignment_ = TextAlignment::Left;
    int lines_ = 1;
};

// Anything the shell can tap.
class Tappable {
public:
    virtual ~Tappable() = default;
    virtual void tap() = 0;
};

class Button : public View, public Tappable {
public:
    using Action = std::function<void(Button&)>;

    explicit Button(Rect frame = {}, std::string title = {})
        : View(frame), title_(std::move(title)) {}
    std::string kind() const override { return "button"; }
    std::string describe() const override;

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& imageName() const { return imageName_; }
    void setImageName(std::string name) { imageName_ = std::move(name); }
    const std::string& backgroundImageName() const { return backgroundImageName_; }
    void setBackgroundImageName(std::string name) { backgroundImageName_ = std::move(name); }
    bool enabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    bool selected() const { return selected_; }
    void setSelected(bool on) { selected_ = on; }
    void setAction(Action action) { action_ = std::move(action); }

    // A tap runs the action when the button is enabled.
    void tap() override;

private:
    std::string title_, imageName_, backgroundImageName_;
    bool enabled_ = true, selected_ = false;
    Action action_;
};

class ImageView : public View {
public:
    explicit ImageView(Rect frame = {}, std::string imageName = {})
        : View(frame), imageName_(std::move(imageName)) {}
    std::string kind() const override { return "image"; }
    std::string describe() const override;

    const std::string& imageName() const { return imageName_; }
    void setImageName(std::string name) { imageName_ = std::move(name); }
    // A picture made at run time (a frame, a downloaded thumbnail) instead of a named one.
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }

private:
    std::string imageName_;
    std::shared_ptr<Image> image_;
};

class TextField : public View {
public:
    explicit TextField(Rect frame = {}) : View(frame) {}
    ~TextField() override { resignFirstResponder(); }
    std::string kind() const override { return "field"; }
    std::string describe() const override;

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string p) { placeholder_ = std::move(p); }
    bool secureTextEntry() const { return secure_; }
    void setSecureTextEntry(bool on) { secure_ = on; }

    // Focus: the window holds at most one focused field.
    bool isFirstResponder() const;
    void becomeFirstResponder();
    void resignFirstResponder();

    // Called after the text changed by typing, and when the user presses return.
    std::function<void(TextField&)> onChange;
    std::function<void(TextField&)> onReturn;
    // Typing as the user does: replaces the text, then onChange.
    void type(const std::string& text);
    void pressReturn();

private:
    std::string text_, placeholder_;
    bool secure_ = false;
};

class Switch : public View, public Tappable {
public:
    explicit Switch(Rect frame = {}, std::string name = {}) : View(frame), name_(std::move(name)) {}
    std::string kind() const override { return "switch"; }
    std::string describe() const override;
    // What the switch is for, as the label beside it says; the shell taps it by this name.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    bool isOn() const { return on_; }
    void setOn(bool on) { on_ = on; }
    std::function<void(Switch&)> onChange;
    void tap() override;

private:
    std::string name_;
    bool on_ = false;
};

class Slider : public View {
public:
    explicit Slider(Rect frame = {}, std::string name = {}) : View(frame), name_(std::move(name)) {}
    std::string kind() const override { return "slider"; }
    std::string describe() const override;
    // What the slider sets; the shell slides it by this name.
    const std::string& name() const { return name_; }
    float value() const { return value_; }
    void setValue(float v);
    float minimumValue() const { return min_; }
    float maximumValue() const { return max_; }
    void setRange(float min, float max);
    std::function<void(Slider&)> onChange;
    // As the user's finger does: set the value, then onChange.
    void slide(float v);

private:
    std::string name_;
    float value_ = 0, min_ = 0, max_ = 1;
};

// A transparent area that takes taps, laid over something that cannot take them itself
// (a playing picture); it draws nothing.
class TapArea : public View, public Tappable {
public:
    explicit TapArea(Rect frame = {}, std::string name = {})
        : View(frame), name_(std::move(name)) {}
    std::string kind() const override { return "tap"; }
    std::string describe() const override { return quoted(name_); }
    const std::string& name() const { return name_; }
    std::function<void(TapArea&)> onTap;
    void tap() override {
        if (onTap)
            onTap(*this);
    }

private:
    std::string name_;
};

class ProgressView : public View {
public:
    explicit ProgressView(Rect frame = {}) : View(frame) {}
    std::string kind() const override { return "progress"; }
    std::string describe() const override;
    float progress() const { return progress_; }
    void setProgress(float p) { progress_ = p < 0 ? 0 : (p > 1 ? 1 : p); }

private:
    float progress_ = 0;
};

class ActivityIndicator : public View {
public:
    explicit ActivityIndicator(Rect frame = {}) : View(frame) {}
    std::string kind() const override { return "activity"; }
    std::string describe() const override { return animating_ ? "spinning" : ""; }
    bool isAnimating() const { return animating_; }
    void startAnimating() { animating_ = true; }
    void stopAnimating() { animating_ = false; }

private:
    bool animating_ = false;
};

struct BarItem {
    std::string title;
    std::string imageName;
    int tag = 0;
    bool enabled = true;
    // A flexible or fixed space shows nothing and cannot be tapped.
    bool isSpace = false;
    double width = 0;
    // The look of an item that is a button of its own (a tab): its background's alpha and
    // its border's colour by name ("white", "blue", "grey 0.4").
    double backgroundAlpha = 1;
    std::string border;
    std::function<void(BarItem&)> action;
};

class Toolbar : public View {
public:
    explicit Toolbar(Rect frame = {}) : View(frame) {}
    std::string kind() const override { return "toolbar"; }
    std::vector<BarItem>& items() { return items_; }
    const std::vector<BarItem>& items() const { return items_; }
    void setItems(std::vector<BarItem> items) { items_ = std::move(items); }
    // Taps the first enabled item with this title or image name; false when none.
    bool tapItem(const std::string& name);

private:
    std::vector<BarItem> items_;
};

} // namespace platform::ui
