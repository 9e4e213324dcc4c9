#include "file_lock_wait.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

// First pause and the cap of the back-off: short enough that a writer gets in
// soon after a checkpoint of a few ms ends, long enough that a few waiting
// writers do not keep a core busy.
constexpr double kFirstPauseSeconds = 0.001;
constexpr double kLongestPauseSeconds = 0.032;

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

void sleep(const OpenOptions& options, double seconds) {
    const auto micros = std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    if (options.sleep) {
        options.sleep(micros);
    } else {
        std::this_thread::sleep_for(micros);
    }
}

enum class LockState { held, free, unknown };

// Whether any process holds a lock on the file, read from /proc/locks. No
// descriptor of the file is opened here: closing one would drop whatever
// locks this process holds on it.
LockState lock_state(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return LockState::unknown;
    }
    std::ifstream locks("/proc/locks");
    if (!locks) {
        return LockState::unknown;
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    std::string field;
    while (locks >> field) {
        if (field == id) {
            return LockState::held;
        }
    }
    return LockState::free;
}

// Sleeps for `seconds`, cut short as soon as the file is seen free: a holder
// that checkpoints again at once would otherwise win the file over writers
// that happen to be in a long pause, and could starve them.
void pause(const OpenOptions& options, const std::string& path, double seconds) {
    constexpr double kLook = 0.001;
    double slept = 0.0;
    while (slept < seconds) {
        const double step = std::min(kLook, seconds - slept);
        sleep(options, step);
        slept += step;
        if (lock_state(path) == LockState::free) {
            return;
        }
    }
}

}  // namespace

bool is_lock_conflict(const std::exception& error) {
    const duckdb::ErrorData data(error);
    if (data.Type() != duckdb::ExceptionType::IO) {
        return false;
    }
    const std::string& text = data.RawMessage();
    return text.find("Could not set lock on file") != std::string::npos &&
           text.find("Conflicting lock is held") != std::string::npos;
}

std::shared_ptr<duckdb::DuckDB> open_waiting_for_lock(
    const char* op_name, const std::string& path, const OpenOptions& options,
    const std::function<std::shared_ptr<duckdb::DuckDB>()>& open) {
    const double timeout = options.lock_timeout_seconds;
    const Clock::time_point start = Clock::now();
    // Jitter keeps writers that were refused together from retrying together.
    std::minstd_rand jitter(std::random_device{}());
    std::uniform_real_distribution<double> spread(0.5, 1.0);
    double next_pause = kFirstPauseSeconds;
    for (;;) {
        try {
            return open();
        } catch (const std::exception& error) {
            if (timeout <= 0.0 || !is_lock_conflict(error)) {
                throw;
            }
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (waited >= timeout) {
                throw std::runtime_error(std::string(op_name) + ": the database file \"" + path +
                                         "\" stayed locked by another process for the whole "
                                         "lock_timeout of " +
                                         seconds_text(timeout) +
                                         " s: " + duckdb::ErrorData(error).Message());
            }
            pause(options, path, std::min(next_pause * spread(jitter), timeout - waited));
            next_pause = std::min(next_pause * 2.0, kLongestPauseSeconds);
        }
    }
}

}  // namespace orvane
