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

// A command of the application: what the keyboard's accelerators, the shell and menus run.
struct Command {
    std::string name; // "Pause or Play", "New Tab"
    // The keys that run it, as accelerators: "space", "Left", "<Control>l", "<Alt>Left", "F5".
    std::vector<std::string> keys;
    std::function<bool()> enabled; // empty: always
    std::function<void()> action;
    bool isEnabled() const { return action && (!enabled || enabled()); }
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

    // The application's commands, one table for the keyboard and the shell.
    const std::vector<Command>& commands() const { return commands_; }
    void setCommands(std::vector<Command> commands) { commands_ = std::move(commands); }
    // Runs the first enabled command with this name or key; false when none is.
    bool perform(const std::string& nameOrKey);

    // Shown over the whole screen (a playing picture), as the application asks.
    bool fullScreen() const { return fullScreen_; }
    void setFullScreen(bool on) { fullScreen_ = on; }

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
    std::vector<Command> commands_;
    bool fullScreen_ = false;
};

} // namespace platform::ui
