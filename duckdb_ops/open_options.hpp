// How an op wants its database opened: what the op reads from the payload and
// hands down to the database side. Plain C++: no Python, no database.
#pragma once

#include <chrono>
#include <functional>

namespace orvane {

struct OpenOptions {
    // Seconds to keep trying while another process holds the file's lock.
    double lock_timeout_seconds = 5.0;
    // Sleeps between tries; empty means a plain sleep of the calling thread.
    // The op's own, so that it alone decides about the interpreter lock.
    std::function<void(std::chrono::microseconds)> sleep;
};

}  // namespace orvane
