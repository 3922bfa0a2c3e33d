// The retained view model: views the controller builds and changes; the shell (or a
// renderer) reads it. Nothing here draws.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    Point origin;
    Size size;
    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool operator==(const Rect&) const = default;
};

struct Color {
    float red = 0, green = 0, blue = 0, alpha = 0;
    static Color clear() { return {0, 0, 0, 0}; }
    static Color black() { return {0, 0, 0, 1}; }
    static Color white() { return {1, 1, 1, 1}; }
    static Color rgb(float r, float g, float b, float a = 1) { return {r, g, b, a}; }
    bool operator==(const Color&) const = default;
};

// A plain RGBA picture, row after row.
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // What the shell calls this kind of view ("view", "label", "button", …).
    virtual std::string kind() const { return "view"; }
    // One line describing the view for the shell, without its kind and tag; empty when the
    // view shows nothing of its own.
    virtual std::string describe() const { return {}; }

    Rect frame() const { return frame_; }
    void setFrame(Rect frame);
    Rect bounds() const { return bounds_; }
    void setBounds(Rect bounds) { bounds_ = bounds; }
    Point center() const;
    void setCenter(Point center);

    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    double alpha() const { return alpha_; }
    void setAlpha(double alpha) { alpha_ = alpha < 0 ? 0 : (alpha > 1 ? 1 : alpha); }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    Color backgroundColor() const { return background_; }
    void setBackgroundColor(Color color) { background_ = color; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r) { cornerRadius_ = r; }
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w) { borderWidth_ = w; }
    Color borderColor() const { return borderColor_; }
    void setBorderColor(Color color) { borderColor_ = color; }
    bool userInteractionEnabled() const { return interaction_; }
    void setUserInteractionEnabled(bool on) { interaction_ = on; }

    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    void addSubview(const std::shared_ptr<View>& view);
    void insertSubview(const std::shared_ptr<View>& view, size_t index);
    void removeFromSuperview();
    // Told, before it goes, of a subview that removes itself or is removed; a view that hosts
    // something with a life of its own (a player) learns here that it has gone.
    virtual void willRemoveSubview(View& subview) { (void)subview; }
    void bringSubviewToFront(View* view);
    // The first view with the tag in this tree (itself included), depth first.
    View* viewWithTag(int tag);
    bool isDescendantOf(const View* ancestor) const;

    // Shown on screen: neither it nor any ancestor hidden or fully transparent.
    bool isVisible() const;

    // Applies the changes at once (there is nothing to animate here) and records the
    // duration; the completion runs on the main run loop afterwards, as after an animation.
    static void animate(double duration, const std::function<void()>& changes,
                        std::function<void(bool finished)> completion = {});
    static double lastAnimationDuration();

private:
    Rect frame_, bounds_;
    bool hidden_ = false;
    double alpha_ = 1;
    int tag_ = 0;
    Color background_ = Color::clear();
    double cornerRadius_ = 0;
    double borderWidth_ = 0;
    Color borderColor_ = Color::black();
    bool interaction_ = true;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
};

// Walks a tree depth first, parents before children; the visitor returns false to skip
// a view's subtree.
void walk(View& root, const std::function<bool(View&)>& visit);

} // namespace platform::ui
