#include "platform/ui/Window.h"

#include <algorithm>

#include "platform/ui/ColorPicker.h"
#include "platform/ui/Controls.h"

namespace platform::ui {

namespace {
std::shared_ptr<Window>& sharedWindow() {
    static std::shared_ptr<Window> window = std::make_shared<Window>(Rect(0, 0, 320, 480));
    return window;
}
} // namespace

Window& Window::shared() {
    return *sharedWindow();
}

void Window::setShared(std::shared_ptr<Window> window) {
    if (window)
        sharedWindow() = std::move(window);
}

std::shared_ptr<AlertView> Window::frontAlert() const {
    return alerts_.empty() ? nullptr : alerts_.back();
}

std::shared_ptr<PopoverMenu> Window::frontMenu() const {
    return menus_.empty() ? nullptr : menus_.back();
}

void Window::presentAlert(std::shared_ptr<AlertView> alert) {
    alerts_.push_back(alert);
    if (onAlertShown)
        onAlertShown(*alert);
}

void Window::removeAlert(const AlertView* alert) {
    alerts_.erase(std::remove_if(alerts_.begin(), alerts_.end(),
                                 [alert](const auto& a) { return a.get() == alert; }),
                  alerts_.end());
}

void Window::presentMenu(std::shared_ptr<PopoverMenu> menu) {
    menus_.push_back(menu);
    if (onMenuShown)
        onMenuShown(*menu);
}

void Window::removeMenu(const PopoverMenu* menu) {
    menus_.erase(std::remove_if(menus_.begin(), menus_.end(),
                                [menu](const auto& m) { return m.get() == menu; }),
                 menus_.end());
}

void Window::presentColorPicker(std::shared_ptr<ColorPicker> picker) {
    pickers_.push_back(picker);
    if (onColorPickerShown)
        onColorPickerShown(*picker);
}

void Window::removeColorPicker(const ColorPicker* picker) {
    pickers_.erase(std::remove_if(pickers_.begin(), pickers_.end(),
                                  [picker](const auto& p) { return p.get() == picker; }),
                   pickers_.end());
}

bool Window::perform(const std::string& nameOrKey) {
    for (const auto& command : commands_) {
        bool named = command.name == nameOrKey;
        for (const auto& key : command.keys)
            named = named || key == nameOrKey;
        if (named && command.isEnabled()) {
            command.action();
            return true;
        }
    }
    return false;
}

} // namespace platform::ui
