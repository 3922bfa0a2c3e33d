// A row of segments of which one is chosen: one button per segment, the chosen one selected.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace kestrel {

// Taps and callers both go through setSelectedSegmentIndex, which stores the index and updates the
// buttons. onChange follows a tap only; a choice made in code does not call it.
class SegmentedControl : public platform::ui::View {
public:
    SegmentedControl(platform::ui::Rect frame, const std::vector<std::string>& titles)
        : View(frame) {
        // Equal widths across the frame: three titles in a width of 300 give 100 each, at 0, 100
        // and 200.
        double w = titles.empty() ? 0 : frame.size.width / static_cast<double>(titles.size());
        for (size_t i = 0; i < titles.size(); ++i) {
            auto b = std::make_shared<platform::ui::Button>(
                platform::ui::Rect(w * static_cast<double>(i), 0, w, frame.size.height), titles[i]);
            b->setAction([this, i](platform::ui::Button&) {
                setSelectedSegmentIndex(static_cast<int>(i));
                // Runs after the choice has moved, so the handler reads the new index; tapping the
                // chosen segment again calls it too.
                if (onChange)
                    onChange(*this);
            });
            addSubview(b);
            segments_.push_back(b);
        }
        // Without titles this index is refused, and selected_ stays 0 though there is no segment
        // 0.
        setSelectedSegmentIndex(0);
    }
    std::string kind() const override { return "segments"; }

    int numberOfSegments() const { return static_cast<int>(segments_.size()); }
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int index) {
        if (index < 0 || index >= numberOfSegments())
            return;
        selected_ = index;
        for (size_t i = 0; i < segments_.size(); ++i)
            segments_[i]->setSelected(static_cast<int>(i) == index);
    }
    std::function<void(SegmentedControl&)> onChange;

private:
    std::vector<std::shared_ptr<platform::ui::Button>> segments_;
    int selected_ = 0;
};

} // namespace kestrel
