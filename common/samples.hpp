// What a sample-list argument becomes: either a view of the float objects of
// an exact list or tuple, read where they lie, or the values converted into a
// vector. Plain C++: routines are handed one or the other through visit() and
// compute the same bits from both.
#pragma once

#include <utility>
#include <vector>

#include "float_view.hpp"

namespace orvane {

class Samples {
public:
    Samples() = default;
    static Samples in_place(FloatView view) {
        Samples s;
        s.view_ = view;
        s.in_place_ = true;
        return s;
    }
    static Samples converted(std::vector<double> values) {
        Samples s;
        s.values_ = std::move(values);
        return s;
    }

    bool is_in_place() const { return in_place_; }
    const FloatView& view() const { return view_; }
    const std::vector<double>& values() const { return values_; }
    std::size_t size() const { return in_place_ ? view_.size() : values_.size(); }

    // Calls f with the view or with the vector, whichever this holds.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return in_place_ ? f(view_) : f(values_);
    }

    // Copies the viewed values into the vector, for when the objects may
    // change before they are read. Throws std::bad_alloc and then stays a view.
    void copy_out() {
        if (in_place_) {
            values_.assign(view_.begin(), view_.end());
            in_place_ = false;
            view_ = FloatView();
        }
    }

private:
    FloatView view_;
    std::vector<double> values_;
    bool in_place_ = false;
};

}  // namespace orvane
