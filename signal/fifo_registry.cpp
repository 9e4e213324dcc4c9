// The FIFO window registry: one map of windows of float references and the
// mutex that guards it. The mutex is taken only with the interpreter lock
// held and never the other way round; under it no Python code runs (exact
// floats are freed without any), only reference counts and allocations.
#include "fifo_registry.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

namespace {

// One window's floats, each a reference it owns: slots[head..] oldest first.
// Dropping the oldest only moves head; the gap in front is closed when the
// array runs out of room, so a call moves about as many pointers as it adds.
struct Window {
    std::vector<PyObject*> slots;
    std::size_t head = 0;

    std::size_t size() const { return slots.size() - head; }
    PyObject** begin() { return slots.data() + head; }
    PyObject** end() { return slots.data() + slots.size(); }
};

// Lives as long as the process, not the module object: windows survive a
// re-import and go away only through the resets. Never destroyed: at exit
// static destructors run after the interpreter is gone, when releasing a
// float would touch freed memory, so the last windows are left to the exit.
std::unordered_map<std::string, Window>& fifo_registry() {
    static auto* windows = new std::unordered_map<std::string, Window>();
    return *windows;
}

// Constant-initialised, so it is usable before any dynamic initialiser runs.
std::mutex fifo_registry_mutex;

// The window of the last push and its id, guarded by the mutex. A pipeline
// pushes to one window step after step, and on a window of a few samples
// hashing the id is a tenth of the call. The map's elements stay where they
// are when it rehashes, so the pointer holds until a reset erases its window.
Window* last_window = nullptr;
std::string& last_window_id() {
    static auto* id = new std::string();
    return *id;
}

Window& window_named(const std::string& fifo_id) {
    if (last_window != nullptr && last_window_id() == fifo_id) {
        return *last_window;
    }
    Window& window = fifo_registry()[fifo_id];
    last_window_id() = fifo_id;
    last_window = &window;
    return window;
}

// A window trimmed this far below its array's capacity gives the rest back,
// so that one huge batch does not keep its array once the window is cut down.
constexpr std::size_t kShrinkAboveSlots = 64 * 1024 / sizeof(PyObject*);

void release(PyObject** first, PyObject** last) {
    for (PyObject** p = first; p != last; ++p) {
        Py_DECREF(*p);
    }
}

void release_all(Window& window) {
    release(window.begin(), window.end());
    window.slots.clear();
    window.head = 0;
}

// Room for `more` slots behind the window; throws std::bad_alloc with the
// window's samples unchanged. Closing the gap is done only when it leaves
// room for as many slots again as are live, so that the live slots move at
// most once per as many additions; growing aims at the same room.
void make_room(Window& window, std::size_t more) {
    if (window.slots.size() + more <= window.slots.capacity()) {
        return;
    }
    const std::size_t live = window.size();
    if (window.slots.capacity() >= 2 * live + more) {
        std::copy(window.begin(), window.end(), window.slots.begin());
        window.slots.resize(live);
    } else {
        std::vector<PyObject*> grown;
        grown.reserve(2 * live + more);
        grown.assign(window.begin(), window.end());
        window.slots.swap(grown);
    }
    window.head = 0;
}

void give_back_excess(Window& window) {
    const std::size_t capacity = window.slots.capacity();
    if (capacity <= kShrinkAboveSlots || window.size() >= capacity / 4) {
        return;
    }
    try {
        std::vector<PyObject*> fitted(window.begin(), window.end());
        window.slots.swap(fitted);
        window.head = 0;
    } catch (const std::bad_alloc&) {
        // Keeping the larger array loses nothing.
    }
}

// New references, released on every way out unless handed over.
class NewFloats {
public:
    ~NewFloats() {
        for (PyObject* f : floats_) {
            Py_DECREF(f);
        }
    }
    std::vector<PyObject*>& get() { return floats_; }
    void handed_over() { floats_.clear(); }

private:
    std::vector<PyObject*> floats_;
};

PyObject* new_list(Window& window) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(window.size()));
    if (list == nullptr) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject** p = window.begin(); p != window.end(); ++p, ++i) {
        Py_INCREF(*p);
        PyList_SET_ITEM(list, i, *p);
    }
    return list;
}

}  // namespace

PyObject* fifo_window_buffer(const Samples& new_samples, std::size_t window_size,
                             const std::string& fifo_id) {
    const std::size_t count = new_samples.size();
    // Of a batch longer than the window only its newest window_size samples
    // can stay, and only those are taken.
    const std::size_t skip = window_size != 0 && count > window_size ? count - window_size : 0;
    const std::size_t taken = count - skip;

    NewFloats made;
    if (!new_samples.is_in_place()) {
        made.get().reserve(taken);
        for (std::size_t i = skip; i < count; ++i) {
            PyObject* f = PyFloat_FromDouble(new_samples.values()[i]);
            if (f == nullptr) {
                return nullptr;
            }
            made.get().push_back(f);
        }
    }
    auto incoming = [&](std::size_t i) -> PyObject* {
        if (!new_samples.is_in_place()) {
            return made.get()[i];
        }
        PyObject* f = static_cast<PyObject*>(const_cast<void*>(new_samples.view().object(skip + i)));
        Py_INCREF(f);
        return f;
    };

    std::lock_guard<std::mutex> lock(fifo_registry_mutex);
    Window& window = window_named(fifo_id);
    bool dropped = false;
    if (skip != 0 || (window_size != 0 && taken == window_size)) {
        // The batch alone fills the window: every earlier sample goes.
        if (window.slots.capacity() < taken) {
            std::vector<PyObject*> fresh;
            fresh.reserve(taken);
            release_all(window);
            window.slots.swap(fresh);
        } else {
            release_all(window);
        }
        dropped = true;
    } else {
        make_room(window, taken);
    }
    for (std::size_t i = 0; i < taken; ++i) {
        window.slots.push_back(incoming(i));
    }
    made.handed_over();
    // The limit belongs to this call only; trimming once after the whole
    // batch keeps the cost at one pass over the dropped samples.
    if (window_size != 0 && window.size() > window_size) {
        PyObject** first = window.begin();
        const std::size_t excess = window.size() - window_size;
        release(first, first + excess);
        window.head += excess;
        dropped = true;
    }
    if (dropped) {
        give_back_excess(window);
    }
    return new_list(window);
}

void reset_fifo(const std::string& fifo_id) {
    std::lock_guard<std::mutex> lock(fifo_registry_mutex);
    auto& windows = fifo_registry();
    auto found = windows.find(fifo_id);
    if (found != windows.end()) {
        release_all(found->second);
        if (last_window == &found->second) {
            last_window = nullptr;
        }
        windows.erase(found);
    }
}

void reset_all_fifos() {
    std::lock_guard<std::mutex> lock(fifo_registry_mutex);
    auto& windows = fifo_registry();
    for (auto& entry : windows) {
        release_all(entry.second);
    }
    last_window = nullptr;
    windows.clear();
}

}  // namespace orvane
