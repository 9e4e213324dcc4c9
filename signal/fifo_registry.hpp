// Named sliding FIFO windows shared by the whole process. The windows keep
// the float objects they were given, so a returned list shares them, as a
// deque's list would. Includes Python.h, not pybind11; every call needs the
// interpreter lock, and every access to the windows goes through one mutex,
// taken only with that lock held, so callers may come from any thread.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

#include "samples.hpp"

namespace orvane {

// Appends new_samples to the window fifo_id (creating it if needed), keeps its
// newest window_size samples (0 keeps all) and returns a new list of the
// window's floats, oldest first. A view must hold only exact floats, which
// are kept as they are; converted values become new floats once. Throws
// std::bad_alloc if the window cannot grow, leaving it as it was. Returns
// null with MemoryError set if a float or the list cannot be made: a float
// before anything changed, the list after the update was applied.
PyObject* fifo_window_buffer(const Samples& new_samples, std::size_t window_size,
                             const std::string& fifo_id);

// Forgets one window and releases its floats; an unknown identifier is not an error.
void reset_fifo(const std::string& fifo_id);

// Forgets every window.
void reset_all_fifos();

}  // namespace orvane
