// A read-only view of the doubles that a row of objects holds, each object
// keeping its value at the same byte offset: how a list's float objects are
// read where they lie, with no copy. Plain C++: it knows nothing of Python;
// the binding layer says where the row of object pointers is, at which
// offset each object keeps its double, and which tag (a pointer-sized word at
// its own offset) marks an object that holds one. Routines take it like a
// vector.
//
// Each read checks the tag first, so the one pass of a routine both checks
// and reads. An object with another tag is read as 0.0 and the view
// remembers it (mismatched()): whoever made the view then discards the
// routine's result and converts the objects another way.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>

// The tag check passes for all but the rarest calls: said so, the compiler
// keeps a loop over a view straight, with the mismatch out of line (left to
// itself it laid the weighted mean's loop out the other way round).
#if defined(__GNUC__)
#define ORVANE_RARELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#else
#define ORVANE_RARELY(condition) (condition)
#endif

namespace orvane {

class FloatView {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = double;
        using difference_type = std::ptrdiff_t;
        using pointer = const double*;
        using reference = double;

        iterator(const FloatView* view, std::size_t index) : view_(view), index_(index) {}
        double operator*() const { return (*view_)[index_]; }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }
        bool operator!=(const iterator& other) const { return index_ != other.index_; }

    private:
        const FloatView* view_;
        std::size_t index_;
    };

    FloatView() = default;
    // pointers: the first of count object pointers. The objects must outlive
    // the view and stay unchanged while it is read.
    FloatView(const void* pointers, std::size_t count, std::size_t value_offset,
              std::size_t tag_offset, const void* tag)
        : pointers_(static_cast<const unsigned char*>(pointers)),
          count_(count),
          value_offset_(value_offset),
          tag_offset_(tag_offset),
          tag_(tag) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The bytes are copied rather than cast: the row holds pointers of a type
    // this file does not know, and the objects are not doubles. Each copy
    // compiles to a single load.
    const void* object(std::size_t i) const {
        const void* object;
        std::memcpy(&object, pointers_ + i * sizeof(object), sizeof(object));
        return object;
    }
    double operator[](std::size_t i) const {
        const unsigned char* object_bytes = static_cast<const unsigned char*>(object(i));
        if (ORVANE_RARELY(!tagged(object_bytes))) {
            mismatched_ = true;
            return 0.0;
        }
        double value;
        std::memcpy(&value, object_bytes + value_offset_, sizeof(value));
        return value;
    }

    // Whether a read met an object without the tag (reads so far only).
    bool mismatched() const { return mismatched_; }

    // Checks every object's tag without reading a value.
    bool all_tagged() const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (ORVANE_RARELY(!tagged(static_cast<const unsigned char*>(object(i))))) {
                return false;
            }
        }
        return true;
    }

    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, count_); }

private:
    bool tagged(const unsigned char* object_bytes) const {
        const void* tag;
        std::memcpy(&tag, object_bytes + tag_offset_, sizeof(tag));
        return tag == tag_;
    }

    const unsigned char* pointers_ = nullptr;
    std::size_t count_ = 0;
    std::size_t value_offset_ = 0;
    std::size_t tag_offset_ = 0;
    const void* tag_ = nullptr;
    mutable bool mismatched_ = false;
};

}  // namespace orvane
