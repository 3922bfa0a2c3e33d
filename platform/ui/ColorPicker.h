// The colour picker: shown modally over the window, starting from a colour; the completion
// hears the colour chosen, or nothing when the picker is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace platform::ui {

class ColorPicker : public std::enable_shared_from_this<ColorPicker> {
public:
    using Completion = std::function<void(ColorPicker&, std::optional<Color> chosen)>;

    static std::shared_ptr<ColorPicker> create(std::string title, Color initial,
                                               Completion completion);

    const std::string& title() const { return title_; }
    Color initial() const { return initial_; }
    void show();
    bool isVisible() const { return visible_; }
    // As the user's choice: the picker closes, then the completion runs (once).
    void choose(Color color);
    void cancel();

    // The shell's one-line form: colour-picker "<title>" r g b a
    std::string describe() const;

private:
    ColorPicker() = default;
    void finish(std::optional<Color> chosen);

    std::string title_;
    Color initial_;
    bool visible_ = false;
    Completion completion_;
};

} // namespace platform::ui
