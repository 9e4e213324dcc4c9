// The FIFO window registry: one map of windows and the mutex that guards it.
#include "fifo_registry.hpp"

#include <mutex>
#include <unordered_map>

namespace orvane {

namespace {

// Lives as long as the library, not the module object: windows survive a
// re-import and go away only through the resets or at process exit.
std::unordered_map<std::string, std::vector<double>> fifo_registry;

// Constant-initialised, so it is usable before any dynamic initialiser runs.
// Never held while Python objects are touched: the binding layer converts
// the arguments before the call and builds the result list after it.
std::mutex fifo_registry_mutex;

}  // namespace

std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::size_t window_size, const std::string& fifo_id) {
    std::lock_guard<std::mutex> lock(fifo_registry_mutex);
    std::vector<double>& window = fifo_registry[fifo_id];
    // A failed insert leaves the window as it was (doubles copy without throwing).
    window.insert(window.end(), new_samples.begin(), new_samples.end());
    // The limit belongs to this call only; trimming once after the whole
    // batch keeps the cost at one block move per call.
    if (window_size != 0 && window.size() > window_size) {
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(window_size));
    }
    return window;
}

void reset_fifo(const std::string& fifo_id) {
    std::lock_guard<std::mutex> lock(fifo_registry_mutex);
    fifo_registry.erase(fifo_id);
}

void reset_all_fifos() {
    std::lock_guard<std::mutex> lock(fifo_registry_mutex);
    fifo_registry.clear();
}

}  // namespace orvane
