// Limit probes for the fixed cost of a _windowmill call: for each entry
// point, a bare METH_FASTCALL function (no binding layer) that does the
// same work with the same checks: positional arguments of exact types (a
// list or tuple of exact floats, an exact int, an exact str read as UTF-8),
// the same sums in the same order, a named window registry keyed by
// std::string that keeps the float objects, and a result object with two
// read-only double fields. Anything else is a TypeError: a probe has no
// general path. Bare CPython API; built for the bench only.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Hands out a pointer into the argument's own storage, with no new references: it holds only while
// the caller keeps the object alive and unchanged. The elements are not checked here, so each
// probe tests them before it reads a double.
bool items_of(PyObject* arg, PyObject*** items, Py_ssize_t* n) {
    if (PyList_CheckExact(arg) || PyTuple_CheckExact(arg)) {
        *items = PySequence_Fast_ITEMS(arg);
        *n = PySequence_Fast_GET_SIZE(arg);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "expects an exact list or tuple");
    return false;
}

// Copies the text, so the string does not depend on the Python object afterwards. The explicit
// size keeps embedded NUL characters. A str that cannot be encoded as UTF-8 ends in the same
// TypeError as a wrong type.
bool text_of(PyObject* arg, std::string* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_CheckExact(arg) ? PyUnicode_AsUTF8AndSize(arg, &size) : nullptr;
    if (data == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expects an exact str");
        return false;
    }
    text->assign(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* not_a_float() {
    PyErr_SetString(PyExc_TypeError, "expects exact floats");
    return nullptr;
}

PyObject* probe_vector_sum(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject** items;
    Py_ssize_t n;
    if (nargs != 1 || !items_of(args[0], &items, &n)) {
        // items_of has already set its error, so only the wrong count needs one here; PyErr_Format
        // itself returns null.
        return nargs != 1 ? PyErr_Format(PyExc_TypeError, "one argument") : nullptr;
    }
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) {
            return not_a_float();
        }
        total += PyFloat_AS_DOUBLE(items[i]);
    }
    return PyFloat_FromDouble(total);
}

// The windows: each a row of owned float references, the oldest at head.
struct Window {
    // Slots before head are dead: their references were already dropped, and the pointers must not
    // be used again.
    std::vector<PyObject*> slots;
    std::size_t head = 0;
};
std::unordered_map<std::string, Window>& windows() {
    // Allocated once and never deleted, so no destructor runs at process exit; a window lasts
    // until one of the reset functions removes it.
    static auto* map = new std::unordered_map<std::string, Window>();
    return *map;
}

// Starts at head because probe_fifo has already given up the references before it; starting at 0
// would drop those twice.
void release(Window& w) {
    for (std::size_t i = w.head; i < w.slots.size(); ++i) {
        Py_DECREF(w.slots[i]);
    }
    w.slots.clear();
    w.head = 0;
}

// Appends the new floats, drops the oldest beyond size and returns the live part as a new list.
// Size 0 means no limit. The checks all come before the window is touched, so a rejected call
// leaves the registry as it was.
PyObject* probe_fifo(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject** items;
    Py_ssize_t n;
    std::string id = "default";
    if (nargs < 2 || nargs > 3) {
        return PyErr_Format(PyExc_TypeError, "two or three arguments");
    }
    if (!items_of(args[0], &items, &n) || (nargs == 3 && !text_of(args[2], &id))) {
        return nullptr;
    }
    if (!PyLong_CheckExact(args[1])) {
        return PyErr_Format(PyExc_TypeError, "expects an exact int");
    }
    const std::size_t size = PyLong_AsSize_t(args[1]);
    // The value -1 cast to size_t is also a possible result, so only a pending exception tells a
    // failure, such as a negative int, from a real size.
    if (size == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) {
            return not_a_float();
        }
    }
    // Creates the window on first use, even when the list is empty.
    Window& w = windows()[id];
    const std::size_t count = static_cast<std::size_t>(n);
    // Values that would be evicted at once are never stored: 5 new values with size 3 give skip 2,
    // and only the last 3 go in.
    const std::size_t skip = size != 0 && count > size ? count - size : 0;
    // Reclaims the dead front only when the push would outgrow the capacity, so most of the time
    // eviction just moves head. Erasing needs no Py_DECREF, as those references are gone already.
    if (w.slots.size() + count - skip > w.slots.capacity() && w.head != 0) {
        w.slots.erase(w.slots.begin(), w.slots.begin() + static_cast<std::ptrdiff_t>(w.head));
        w.head = 0;
    }
    for (std::size_t i = skip; i < count; ++i) {
        Py_INCREF(items[i]);
        w.slots.push_back(items[i]);
    }
    const std::size_t live = w.slots.size() - w.head;
    // With 3 live values, size 3 and 2 pushed, live is 5: the two oldest are released and head
    // moves on by 2.
    if (size != 0 && live > size) {
        for (std::size_t i = w.head; i < w.head + live - size; ++i) {
            Py_DECREF(w.slots[i]);
        }
        w.head += live - size;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(w.slots.size() - w.head));
    if (list == nullptr) {
        return nullptr;
    }
    for (std::size_t i = w.head; i < w.slots.size(); ++i) {
        // PyList_SET_ITEM takes over a reference, so the list needs one of its own beside the
        // window's.
        Py_INCREF(w.slots[i]);
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i - w.head), w.slots[i]);
    }
    return list;
}

PyObject* probe_reset_fifo(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    std::string id;
    if (nargs != 1) {
        return PyErr_Format(PyExc_TypeError, "one argument");
    }
    if (!text_of(args[0], &id)) {
        return nullptr;
    }
    auto found = windows().find(id);
    if (found != windows().end()) {
        // A Window has no destructor that drops references, so they must be released before the
        // entry is erased.
        release(found->second);
        windows().erase(found);
    }
    Py_RETURN_NONE;
}

PyObject* probe_reset_all_fifos(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 0) {
        return PyErr_Format(PyExc_TypeError, "no arguments");
    }
    for (auto& entry : windows()) {
        release(entry.second);
    }
    windows().clear();
    Py_RETURN_NONE;
}

// The result: two read-only doubles.
struct Result {
    PyObject_HEAD
    double mean;
    double standard_error;
};

// Python reads the fields straight from the struct at these offsets; the empty entry ends the
// table.
PyMemberDef result_members[] = {
    {"mean", Py_T_DOUBLE, offsetof(Result, mean), Py_READONLY, nullptr},
    {"standard_error", Py_T_DOUBLE, offsetof(Result, standard_error), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_members, result_members},
    {0, nullptr},
};
PyType_Spec result_spec = {"_calls_probe.Result", sizeof(Result), 0, Py_TPFLAGS_DEFAULT, result_slots};
// Set by the module's init function, and needed by new_result before it can allocate anything.
PyTypeObject* result_type = nullptr;

PyObject* new_result(double mean, double standard_error) {
    // PyObject_New leaves the fields uninitialised, so both are written before the object is
    // handed out.
    Result* r = PyObject_New(Result, result_type);
    if (r == nullptr) {
        return nullptr;
    }
    r->mean = mean;
    r->standard_error = standard_error;
    return reinterpret_cast<PyObject*>(r);
}

// Computes the chosen mean, then the spread around that same mean. Weights are checked to be exact
// floats whatever the method, and None counts as no weights.
PyObject* probe_average(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject** v;
    Py_ssize_t n;
    PyObject** w = nullptr;
    Py_ssize_t wn = 0;
    std::string method = "arithmetic";
    if (nargs < 1 || nargs > 3) {
        return PyErr_Format(PyExc_TypeError, "one to three arguments");
    }
    if (!items_of(args[0], &v, &n) || (nargs >= 2 && !text_of(args[1], &method)) ||
        (nargs == 3 && args[2] != Py_None && !items_of(args[2], &w, &wn))) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(v[i])) {
            return not_a_float();
        }
    }
    for (Py_ssize_t i = 0; i < wn; ++i) {
        if (!PyFloat_CheckExact(w[i])) {
            return not_a_float();
        }
    }
    // Returns before the method is looked at, so an empty input gives zeros under any method name
    // and the divisions by count below never see 0.
    if (n == 0) {
        return new_result(0.0, 0.0);
    }
    // Folds ASCII letters only, so the comparison does not depend on the locale.
    for (char& c : method) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const double count = static_cast<double>(n);
    double mean = 0.0;
    // Weights that are absent or of another length send the call to the arithmetic branch at the
    // end, as does an unknown method name. Values 1 and 3 with weights 1 and 3 give 10 / 4 = 2.5.
    if (method == "weighted" && w != nullptr && wn == n) {
        double weight_sum = 0.0, total = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double weight = PyFloat_AS_DOUBLE(w[i]);
            weight_sum += weight;
            const double term = PyFloat_AS_DOUBLE(v[i]) * weight;
            total += term;
        }
        mean = weight_sum == 0.0 ? 0.0 : total / weight_sum;
    } else if (method == "harmonic") {
        double reciprocal_sum = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double x = PyFloat_AS_DOUBLE(v[i]);
            // Zeros add no reciprocal but still count in the numerator: 1, 0 and 0.5 give 3 / (1 +
            // 2) = 1.
            if (x != 0.0) {
                const double term = 1.0 / x;
                reciprocal_sum += term;
            }
        }
        mean = reciprocal_sum == 0.0 ? 0.0 : count / reciprocal_sum;
    } else if (method == "geometric") {
        double log_sum = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double x = PyFloat_AS_DOUBLE(v[i]);
            // Written as a negation so that NaN is refused along with zero and negative values.
            if (!(x > 0.0)) {
                return PyErr_Format(PyExc_ValueError, "geometric mean is only defined for positive values");
            }
            log_sum += std::log(x);
        }
        // Averaging logarithms avoids a product that could overflow: 2 and 8 give exp(ln 16 / 2) =
        // 4.
        mean = std::exp(log_sum / count);
    } else {
        double total = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            total += PyFloat_AS_DOUBLE(v[i]);
        }
        mean = total / count;
    }
    double squares = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double d = PyFloat_AS_DOUBLE(v[i]) - mean;
        const double term = d * d;
        squares += term;
    }
    // The first division gives the variance over n, not n - 1, and the second that of the mean:
    // for 1 and 3, squares is 2, then 1, then 0.5, and the root is about 0.707.
    return new_result(mean, std::sqrt((squares / count) / count));
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t)>
constexpr PyCFunction fastcall() {
    // The method table stores one function pointer type; METH_FASTCALL beside each entry tells
    // Python the real signature to call.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef methods[] = {
    {"vector_sum", fastcall<probe_vector_sum>(), METH_FASTCALL, "Sum in index order."},
    {"fifo_window_buffer", fastcall<probe_fifo>(), METH_FASTCALL, "Push into a named window."},
    {"reset_fifo", fastcall<probe_reset_fifo>(), METH_FASTCALL, "Forget one window."},
    {"reset_all_fifos", fastcall<probe_reset_all_fifos>(), METH_FASTCALL, "Forget every window."},
    {"average", fastcall<probe_average>(), METH_FASTCALL, "Mean and standard error."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, here the windows and
// result_type.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_calls_probe", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__calls_probe(void) {
    result_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&result_spec));
    if (result_type == nullptr) {
        return nullptr;
    }
    PyObject* m = PyModule_Create(&module);
    // PyModule_AddObjectRef takes its own reference, so the one in result_type stays with this
    // module's code for new_result.
    if (m != nullptr && PyModule_AddObjectRef(m, "Result", reinterpret_cast<PyObject*>(result_type)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
