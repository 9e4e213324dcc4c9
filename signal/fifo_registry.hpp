// Named sliding FIFO windows shared by the whole process. Plain C++: no
// Python, no pybind11. Every access goes through one mutex, so callers may
// come from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane {

// Appends new_samples to the window fifo_id (creating it if needed), keeps its
// newest window_size samples (0 keeps all) and returns a copy, oldest first.
std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::size_t window_size, const std::string& fifo_id);

// Forgets one window; an unknown identifier is not an error.
void reset_fifo(const std::string& fifo_id);

// Forgets every window.
void reset_all_fifos();

}  // namespace orvane
