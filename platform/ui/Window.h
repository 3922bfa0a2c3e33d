// The application window: the root of the view tree, the alerts and menus in front of it,
// and the focused text field.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Alert.h"
#include "platform/ui/View.h"

namespace platform::ui {

class ColorPicker;
class TextField;

// One finger on the window, as the window's event hook hears it.
enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };
struct TouchEvent {
    TouchPhase phase = TouchPhase::Began;
    Point location;       // in the window's coordinates
    double timestamp = 0; // seconds, steadily increasing
};

class Window : public View {
public:
    explicit Window(Rect frame = {}) : View(frame) {}
    std::string kind() const override { return "window"; }

    // The key window; one exists from the start.
    static Window& shared();
    static void setShared(std::shared_ptr<Window> window);

    // Alerts in the order they appeared; the last is in front.
    const std::vector<std::shared_ptr<AlertView>>& alerts() const { return alerts_; }
    std::shared_ptr<AlertView> frontAlert() const;
    const std::vector<std::shared_ptr<PopoverMenu>>& menus() const { return menus_; }
    std::shared_ptr<PopoverMenu> frontMenu() const;

    void presentAlert(std::shared_ptr<AlertView> alert);
    void removeAlert(const AlertView* alert);
    void presentMenu(std::shared_ptr<PopoverMenu> menu);
    void removeMenu(const PopoverMenu* menu);

    // Colour pickers shown, the last in front.
    const std::vector<std::shared_ptr<ColorPicker>>& colorPickers() const { return pickers_; }
    void presentColorPicker(std::shared_ptr<ColorPicker> picker);
    void removeColorPicker(const ColorPicker* picker);

    TextField* focusedField() const { return focused_; }
    void setFocusedField(TextField* field) { focused_ = field; }

    // Told of every alert and menu as it appears (the shell prints them).
    std::function<void(const AlertView&)> onAlertShown;
    std::function<void(const PopoverMenu&)> onMenuShown;
    std::function<void(const ColorPicker&)> onColorPickerShown;
    // The window's event hook: every touch of the one finger as it begins, holds still,
    // moves and ends (a front end with a pointer delivers them).
    std::function<void(const TouchEvent&)> onTouchEvent;

private:
    std::vector<std::shared_ptr<AlertView>> alerts_;
    std::vector<std::shared_ptr<PopoverMenu>> menus_;
    std::vector<std::shared_ptr<ColorPicker>> pickers_;
    TextField* focused_ = nullptr;
};

} // namespace platform::ui
