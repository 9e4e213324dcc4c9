#include "lock_timeout.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "payload.hpp"

namespace py = pybind11;

namespace orvane {
namespace {

[[noreturn]] void refuse(const char* op_name, const char* key, const std::string& got) {
    const bool positive = std::string(key) == "network_timeout";
    throw std::runtime_error(std::string(op_name) + ": payload['" + key +
                             "'] must be a finite number of seconds " + (positive ? "> 0" : ">= 0") +
                             " (int or float), got " + got);
}

double seconds_from(const char* op_name, py::handle value, const char* key = "lock_timeout") {
    PyObject* object = value.ptr();
    if (PyBool_Check(object) || !(PyLong_Check(object) || PyFloat_Check(object))) {
        refuse(op_name, key, std::string("a value of type ") + Py_TYPE(object)->tp_name);
    }
    const double seconds = PyLong_Check(object) ? PyLong_AsDouble(object) : PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred()) {
        // An int too large for a double: no finite number of seconds either.
        PyErr_Clear();
        refuse(op_name, key, "an int too large for a float");
    }
    const bool positive = std::string(key) == "network_timeout";
    if (!std::isfinite(seconds) || seconds < 0.0 || (positive && seconds == 0.0)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        refuse(op_name, key, text);
    }
    return seconds;
}

// Between tries nothing Python is touched, so other threads may run meanwhile.
void sleep_without_the_interpreter_lock(std::chrono::microseconds pause) {
    py::gil_scoped_release release;
    std::this_thread::sleep_for(pause);
}

}  // namespace

OpenOptions open_options_from_payload(const char* op_name, py::handle payload) {
    OpenOptions options;
    options.lock_timeout_seconds = kDefaultLockTimeoutSeconds;
    if (payload_has(payload, "lock_timeout")) {
        options.lock_timeout_seconds = seconds_from(op_name, payload_item(payload, "lock_timeout"));
    }
    if (payload_has(payload, "network_timeout")) {
        options.network_timeout_seconds =
            seconds_from(op_name, payload_item(payload, "network_timeout"), "network_timeout");
        options.network_timeout_given = true;
    }
    options.sleep = sleep_without_the_interpreter_lock;
    return options;
}

}  // namespace orvane
