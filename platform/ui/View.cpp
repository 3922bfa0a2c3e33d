#include "platform/ui/View.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "platform/RunLoop.h"

namespace platform::ui {

namespace {
std::atomic<double> lastDuration{0};
}

View::View(Rect frame) : frame_(frame), bounds_(0, 0, frame.width(), frame.height()) {}

View::~View() {
    for (auto& child : subviews_)
        child->superview_ = nullptr;
}

void View::setFrame(Rect frame) {
    frame_ = frame;
    bounds_.size = frame.size;
}

Point View::center() const {
    return {frame_.x() + frame_.width() / 2, frame_.y() + frame_.height() / 2};
}

void View::setCenter(Point c) {
    frame_.origin = {c.x - frame_.width() / 2, c.y - frame_.height() / 2};
}

void View::addSubview(const std::shared_ptr<View>& view) {
    insertSubview(view, subviews_.size());
}

void View::insertSubview(const std::shared_ptr<View>& view, size_t index) {
    if (!view || view.get() == this)
        return;
    auto keep = view; // removing it from its old parent must not free it
    if (view->superview_)
        view->removeFromSuperview();
    view->superview_ = this;
    subviews_.insert(subviews_.begin() + static_cast<long>(std::min(index, subviews_.size())),
                     keep);
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent)
        return;
    auto keep = weak_from_this().lock(); // the parent's answer may drop its last reference
    parent->willRemoveSubview(*this);
    superview_ = nullptr;
    // A view is among its parent's subviews once. Looking from the end finds the latest added
    // at once, so emptying a large parent newest-first stays linear.
    auto& siblings = parent->subviews_;
    auto it = std::find_if(siblings.rbegin(), siblings.rend(),
                           [this](const std::shared_ptr<View>& v) { return v.get() == this; });
    if (it != siblings.rend())
        siblings.erase(std::next(it).base());
}

void View::bringSubviewToFront(View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [view](const std::shared_ptr<View>& v) { return v.get() == view; });
    if (it == subviews_.end())
        return;
    auto keep = *it;
    subviews_.erase(it);
    subviews_.push_back(keep);
}

View* View::viewWithTag(int tag) {
    if (tag_ == tag)
        return this;
    for (auto& child : subviews_)
        if (View* found = child->viewWithTag(tag))
            return found;
    return nullptr;
}

bool View::isDescendantOf(const View* ancestor) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == ancestor)
            return true;
    return false;
}

bool View::isVisible() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_ || v->alpha_ <= 0.01)
            return false;
    return true;
}

void View::animate(double duration, const std::function<void()>& changes,
                   std::function<void(bool)> completion) {
    lastDuration = duration;
    if (changes)
        changes();
    if (completion)
        RunLoop::main().post([completion = std::move(completion)] { completion(true); });
}

double View::lastAnimationDuration() {
    return lastDuration;
}

void walk(View& root, const std::function<bool(View&)>& visit) {
    if (!visit(root))
        return;
    // A copy: a visitor may change the tree.
    auto children = root.subviews();
    for (auto& child : children)
        walk(*child, visit);
}

} // namespace platform::ui
