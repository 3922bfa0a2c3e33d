// The desktop window: a GTK 4 window that draws the retained view model, scaled from the
// model window's logical size to the window, and turns the mouse and keyboard into the
// model's taps, typing and touches. Alerts become modal dialogs and menus pop-overs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/Display.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkTexture GdkTexture;

namespace platform::gtk {

class GlibDriver;
class HostedLayer;
class ColorDialogs;

// Opens the toolkit's connection to the display; false when there is no display. Safe to
// call again.
bool initToolkit();

class WindowFrontEnd {
public:
    // `resourceDir` holds the bundle's images; `title` is the window's title.
    WindowFrontEnd(ui::Window& model, GlibDriver& driver, std::string resourceDir,
                   std::string title);
    ~WindowFrontEnd();
    WindowFrontEnd(const WindowFrontEnd&) = delete;
    WindowFrontEnd& operator=(const WindowFrontEnd&) = delete;

    // Opened at the largest size that fits the screen with its shape kept (not at the
    // model's own size); set before show().
    void setFitsScreen(bool fits) { fitsScreen_ = fits; }
    void show();
    // The user closed the window (the main loop stops when this is not set).
    std::function<void()> onClose;
    // Compares the model with what is on screen and redraws, opens dialogs and menus and
    // places the text entry where something changed. Runs after every piece of run-loop work.
    void refresh();
    // The same, from the main loop shortly (from inside a toolkit signal).
    void refreshSoon();
    // True once the window has drawn the model at least once.
    bool hasDrawn() const { return drawCount_ > 0; }
    uint64_t drawCount() const { return drawCount_; }

    // The display that shows presented frames in the model's player or movie view.
    std::shared_ptr<Display> display() { return display_; }

    // The window's pixels as the toolkit renders them (RGBA, rows from the top).
    ui::Image capture();
    GtkWidget* toplevel() const { return window_; }
    // The open dialog of an alert; null when none.
    GtkWidget* dialogFor(const ui::AlertView& alert) const;
    GtkWidget* popoverFor(const ui::PopoverMenu& menu) const;
    GtkWidget* colorDialogFor(const ui::ColorPicker& picker) const;

    // Model point (logical) <-> window point.
    ui::Point toWindow(ui::Point model) const;
    ui::Point toModel(ui::Point window) const;

    // A key pressed with modifiers (GDK's values) that the focused widget left alone: runs
    // the model's command of that key; false when none is enabled.
    bool keyPressed(unsigned key, unsigned modifiers);

    // The name of the pictured control at a window point, for its tooltip; empty for none.
    std::string tooltipAt(ui::Point window);

    // Pointer input in window coordinates, as the toolkit's gestures deliver it.
    void pointerDown(ui::Point window);
    void pointerMoved(ui::Point window);
    void pointerUp(ui::Point window);

    struct Drawing; // drawing and hit testing of the model, shared with the implementation
    struct VideoFrame;

private:
    // Draws the views of one layer: 0 beneath every page, n above the n-th page shown.
    void draw(void* cairo, int width, int height, int layer);
    void syncLayers();
    void syncAlerts();
    void syncMenus();
    void syncEntry();
    void syncVideo();
    void syncHosted();
    // Where a view shows in window pixels, kept inside the window; false when it does not.
    bool windowPlacement(const ui::View& view, ui::Rect& out);
    double scale() const;
    ui::Size screenSize() const;
    void resized(int width, int height);
    void followModelShape();
    void askForSize(int width, int height, int tries);
    void tapAt(ui::Point model);
    // The menu of a toolbar's items that do not fit it.
    void showOverflow(ui::Toolbar& bar, const std::vector<size_t>& items);
    // The slider a moving press drags: its value follows the pointer.
    void slideTo(ui::Point window);
    void sendTouch(int phase, ui::Point model);
    void holdTick();
    size_t signature();
    ui::Rect modelBounds() const { return {0, 0, model_.frame().width(), model_.frame().height()}; }

    ui::Window& model_;
    GlibDriver& driver_;
    std::string resources_;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* canvas_ = nullptr;
    GtkWidget* stage_ = nullptr; // the empty base the window is sized by
    GtkWidget* picture_ = nullptr;
    GtkWidget* entry_ = nullptr;
    std::vector<GtkWidget*> upper_; // the canvases above the pages, in order
    std::unique_ptr<Drawing> drawing_;
    std::unique_ptr<HostedLayer> hosted_;
    std::unique_ptr<ColorDialogs> colorDialogs_;
    std::shared_ptr<Display> display_;
    std::map<const ui::AlertView*, std::pair<std::weak_ptr<ui::AlertView>, GtkWidget*>> dialogs_;
    std::map<const ui::PopoverMenu*, std::pair<std::weak_ptr<ui::PopoverMenu>, GtkWidget*>>
        popovers_;
    ui::TextField* entryField_ = nullptr;
    ui::Rect pictureAt_, entryAt_; // where they were last placed, in window points
    bool settingEntry_ = false;
    size_t lastSignature_ = 0;
    uint64_t drawCount_ = 0;
    int width_ = 0, height_ = 0;
    bool landscape_ = false;
    bool fullScreen_ = false;
    bool fitsScreen_ = false;
    bool sized_ = false;
    ui::Size shapedFor_;     // the model's size the window was last shaped for
    bool reshaping_ = false; // asked the window for the model's new shape; not there yet
    // The press in progress.
    bool pressed_ = false;
    bool moved_ = false;
    ui::Point pressAt_, lastAt_;
    uint64_t holdTimer_ = 0;
    double pressStarted_ = 0;
    bool longPressSent_ = false;
    std::weak_ptr<ui::View> sliding_;
    ui::Point menuAnchor_;
    std::shared_ptr<bool> alive_;
};

} // namespace platform::gtk
