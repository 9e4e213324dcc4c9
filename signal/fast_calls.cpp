// Direct entry points for the common exact-type calls of _windowmill.
// Binding code: it reads argument objects and pybind11's instance layout,
// and calls the routines of namespace orvane.
//
// Why they exist: pybind11 3.0 registers every function as METH_VARARGS and
// dispatches each call through its generic machinery (a tuple of the
// arguments, a caster per argument, the overload chain, the cast of the
// result back, the exception translators). On a window of a few samples
// that fixed cost is several times the work, and pybind11 has no lighter
// calling convention for a bound function. So each function of the module
// is fronted by a plain METH_FASTCALL function that takes one case itself:
// positional arguments of exact types only (an exact list or tuple of exact
// floats, an exact str, an exact int). Every other call, with keywords,
// subclasses of float, list, str or int, other sequences, or anything
// pybind11 would refuse, goes unchanged to the pybind11 function it
// replaced, which is kept. Nothing here runs Python code before it decides,
// so handing a call on changes nothing a caller can see; the values and
// their rounding are the same routines'. Each replacement keeps its
// function's name, docstring (with the signature pybind11 rendered into
// it), __self__ and __module__. AverageResult keeps its class and
// properties; its instances are made, freed and read by a shorter way.
#include "fast_calls.hpp"

#include <Python.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "average.hpp"
#include "fifo_registry.hpp"
#include "samples.hpp"
#include "samples_caster.hpp"
#include "standard_errors.hpp"
#include "vector_sum.hpp"

namespace py = pybind11;

namespace orvane {
namespace binding {

namespace {

enum Entry {
    kVectorSum,
    kFifoWindowBuffer,
    kAverage,
    kResetFifo,
    kResetAllFifos,
    kEntries
};

// The replaced pybind11 callables, kept for as long as the process: the
// module is never unloaded and its body runs once.
PyObject* replaced[kEntries];

// AverageResult's Python type and pybind11's record of it.
PyTypeObject* result_type = nullptr;
const py::detail::type_info* result_info = nullptr;

PyObject* hand_on(Entry entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(replaced[entry], args, static_cast<std::size_t>(nargs), kwnames);
}

bool no_keywords(PyObject* kwnames) {
    return kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0;
}

// The UTF-8 text of an exact str, as pybind11's std::string conversion reads
// it (valid while the str lives); false, with no error left set, for
// anything else.
bool exact_utf8(PyObject* object, std::string_view& text) {
    if (!PyUnicode_CheckExact(object)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

bool exact_text(PyObject* object, std::string& text) {
    std::string_view utf8;
    if (!exact_utf8(object, utf8)) {
        return false;
    }
    text.assign(utf8);
    return true;
}

// Sets the Python error a C++ exception from a routine becomes, as the
// module's translator does for the pybind11 functions.
void raise_current_exception() {
    try {
        translate_standard_errors(std::current_exception());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

using ResultHolder = py::class_<AverageResult>::holder_type;
static_assert(std::is_same<ResultHolder, std::unique_ptr<AverageResult>>::value,
              "new_average_result() builds a unique_ptr holder");

// The value blocks of results freed by dealloc_average_result, for the next
// results to reuse: a call on a small window otherwise spends a tenth of its
// time in the allocator for the block. Only touched with the interpreter lock
// held (both ends run in calls from Python). Every block came from new, so
// one that leaves through pybind11's own dealloc is deleted as usual; the few
// kept at exit are left to it.
class SpareResults {
public:
    AverageResult* take() { return count_ == 0 ? nullptr : blocks_[--count_]; }
    void keep(AverageResult* block) {
        if (count_ < kKept) {
            blocks_[count_++] = block;
        } else {
            delete block;
        }
    }

private:
    static constexpr std::size_t kKept = 16;
    AverageResult* blocks_[kKept] = {};
    std::size_t count_ = 0;
};
SpareResults spare_results;

// A new AverageResult as pybind11 makes a returned value: a heap copy owned
// by the instance's holder. pybind11 would also enter the instance in its
// map of instances by C++ address, which serves only to find the Python
// object of a C++ object handed back by pointer or reference; an
// AverageResult is only ever returned by value, so that entry would never
// be looked up, and its insertion and removal would be most of the call's
// cost. pybind11's dealloc removes an entry only for an instance marked as
// registered, which this one is not.
PyObject* new_average_result(const AverageResult& result) {
    PyObject* self = result_type->tp_alloc(result_type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    instance->allocate_layout();  // the simple layout: flags, no allocation
    AverageResult* value = spare_results.take();
    if (value == nullptr) {
        value = new (std::nothrow) AverageResult;
    }
    if (value == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    *value = result;
    py::detail::value_and_holder v_h = instance->get_value_and_holder(result_info);
    v_h.value_ptr() = value;
    instance->owned = true;
    new (std::addressof(v_h.holder<ResultHolder>())) ResultHolder(value);
    v_h.set_holder_constructed();
    return self;
}

// pybind11's dealloc of the type, for every instance not made above.
destructor pybind11_dealloc = nullptr;

// The dealloc of an AverageResult made by new_average_result(): its holder
// and the object, nothing else. pybind11's own looks the type's records up
// in a map, saves and restores the error indicator around the holder and
// looks for weak references, a dict and kept-alive objects, which such an
// instance has none of until someone takes a weak reference to it.
void dealloc_average_result(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (Py_TYPE(self) != result_type || !instance->simple_layout || !instance->owned ||
        !instance->simple_holder_constructed || instance->simple_instance_registered ||
        instance->weakrefs != nullptr || instance->has_patients) {
        pybind11_dealloc(self);
        return;
    }
    ResultHolder& holder = instance->get_value_and_holder(result_info).holder<ResultHolder>();
    AverageResult* value = holder.release();
    holder.~ResultHolder();
    spare_results.keep(value);
    result_type->tp_free(self);
    Py_DECREF(result_type);
}

PyObject* vector_sum_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && no_keywords(kwnames) && is_exact_sequence(args[0])) {
        const FloatView samples = float_view_of(args[0]);
        const double total = vector_sum(samples);
        if (!samples.mismatched()) {
            return PyFloat_FromDouble(total);
        }
    }
    return hand_on(kVectorSum, args, nargs, kwnames);
}

PyObject* fifo_window_buffer_call(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    std::string fifo_id;
    if ((nargs == 2 || nargs == 3) && no_keywords(kwnames) && is_exact_sequence(args[0]) &&
        PyLong_CheckExact(args[1]) && (nargs == 2 || exact_text(args[2], fifo_id))) {
        // The window keeps the objects, so all of them must be exact floats.
        const FloatView samples = float_view_of(args[0]);
        const std::size_t window_size = PyLong_AsSize_t(args[1]);
        const bool size_fits = !(window_size == static_cast<std::size_t>(-1) && PyErr_Occurred());
        if (!size_fits) {
            PyErr_Clear();
        } else if (samples.all_tagged()) {
            try {
                if (nargs == 2) {
                    fifo_id = "default";
                }
                return fifo_window_buffer(Samples::in_place(samples), window_size, fifo_id);
            } catch (...) {
                raise_current_exception();
                return nullptr;
            }
        }
    }
    return hand_on(kFifoWindowBuffer, args, nargs, kwnames);
}

PyObject* average_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name = "arithmetic";
    const bool weighted = nargs == 3 && args[2] != Py_None;
    if (nargs >= 1 && nargs <= 3 && no_keywords(kwnames) && is_exact_sequence(args[0]) &&
        (nargs == 1 || exact_utf8(args[1], name)) && (!weighted || is_exact_sequence(args[2]))) {
        const AverageMethod method = average_method(name);
        const FloatView values = float_view_of(args[0]);
        const FloatView weights = weighted ? float_view_of(args[2]) : FloatView();
        const bool reads_weights =
            weighted && average_reads_weights(method, values.size(), weights.size());
        // Weights left unread must still be what pybind11 would convert.
        if (!weighted || reads_weights || weights.all_tagged()) {
            try {
                const AverageResult result =
                    average(values, method, reads_weights ? &weights : nullptr);
                if (!values.mismatched() && !weights.mismatched()) {
                    return new_average_result(result);
                }
            } catch (...) {
                // A routine's error (a geometric mean of a value <= 0): the
                // reads may have stopped before an item pybind11 would refuse
                // first, so the replaced function decides what is raised.
            }
        }
    }
    return hand_on(kAverage, args, nargs, kwnames);
}

PyObject* reset_fifo_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string fifo_id;
    if (nargs == 1 && no_keywords(kwnames) && exact_text(args[0], fifo_id)) {
        try {
            reset_fifo(fifo_id);
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    return hand_on(kResetFifo, args, nargs, kwnames);
}

PyObject* reset_all_fifos_call(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    if (nargs == 0 && no_keywords(kwnames)) {
        try {
            reset_all_fifos();
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    return hand_on(kResetAllFifos, args, nargs, kwnames);
}

// The interned names of AverageResult's fields and the properties the
// class holds under them when the module is made.
PyObject* field_names[2] = {nullptr, nullptr};
PyObject* field_properties[2] = {nullptr, nullptr};
constexpr double AverageResult::*kFields[2] = {&AverageResult::mean, &AverageResult::standard_error};
getattrofunc generic_getattro = nullptr;

// Attribute lookup on AverageResult. A field read through pybind11's
// property calls its getter through an instance method, which has no
// vectorcall (a tuple per read), and then pybind11's dispatch: several times
// a member read. For an exact AverageResult whose value is in place, a
// field named by its interned name, and the class still holding the
// property it was made with, this reads the field itself; anything else
// (other names, subclasses, a property replaced since) is the generic
// lookup, which finds the property as before.
PyObject* getattro_average_result(PyObject* self, PyObject* name) {
    if (Py_TYPE(self) == result_type) {
        for (int i = 0; i < 2; ++i) {
            if (name != field_names[i]) {
                continue;
            }
            const auto* instance = reinterpret_cast<const py::detail::instance*>(self);
            if (instance->simple_layout && instance->simple_holder_constructed &&
                _PyType_Lookup(result_type, name) == field_properties[i]) {
                const auto* result =
                    static_cast<const AverageResult*>(instance->simple_value_holder[0]);
                return PyFloat_FromDouble(result->*kFields[i]);
            }
            break;
        }
    }
    return generic_getattro(self, name);
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Names and docstrings are taken from the replaced functions at install.
PyMethodDef entry_defs[kEntries] = {
    {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_sum_call)), kFastcall, nullptr},
    {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fifo_window_buffer_call)), kFastcall, nullptr},
    {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(average_call)), kFastcall, nullptr},
    {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reset_fifo_call)), kFastcall, nullptr},
    {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reset_all_fifos_call)), kFastcall, nullptr},
};

// Puts a function like the module's function `name` (same name, docstring,
// __self__ and __module__) that runs entry_defs[entry] in its place, and
// keeps the replaced one.
void front_function(py::module_& m, const char* name, Entry entry) {
    py::object replaced_function = m.attr(name);
    PyObject* function = replaced_function.ptr();
    if (!PyCFunction_Check(function)) {
        throw py::type_error("_windowmill: a bound function is not a builtin function");
    }
    PyMethodDef& def = entry_defs[entry];
    def.ml_name = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name;
    def.ml_doc = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_doc;
    py::object module_name = py::getattr(function, "__module__");
    auto fast = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&def, PyCFunction_GET_SELF(function), module_name.ptr()));
    if (!fast) {
        throw py::error_already_set();
    }
    replaced[entry] = replaced_function.release().ptr();
    m.attr(name) = fast;
}

}  // namespace

void install_fast_calls(py::module_& m) {
    result_info = py::detail::get_type_info(typeid(AverageResult), true);
    result_type = result_info->type;
    if ((result_type->tp_flags & Py_TPFLAGS_HAVE_GC) != 0 || result_type->tp_dictoffset != 0 ||
        !result_info->simple_type) {
        throw py::type_error("_windowmill: AverageResult is no longer a plain pybind11 class");
    }
    pybind11_dealloc = result_type->tp_dealloc;
    result_type->tp_dealloc = dealloc_average_result;
    front_function(m, "vector_sum", kVectorSum);
    front_function(m, "fifo_window_buffer", kFifoWindowBuffer);
    front_function(m, "average", kAverage);
    front_function(m, "reset_fifo", kResetFifo);
    front_function(m, "reset_all_fifos", kResetAllFifos);
    const char* names[2] = {"mean", "standard_error"};
    for (int i = 0; i < 2; ++i) {
        field_names[i] = PyUnicode_InternFromString(names[i]);
        if (field_names[i] == nullptr) {
            throw py::error_already_set();
        }
        field_properties[i] = _PyType_Lookup(result_type, field_names[i]);
        if (field_properties[i] == nullptr || !PyObject_TypeCheck(field_properties[i], &PyProperty_Type)) {
            throw py::type_error("_windowmill: AverageResult's fields are not properties");
        }
        Py_INCREF(field_properties[i]);
    }
    generic_getattro = result_type->tp_getattro;
    result_type->tp_getattro = getattro_average_result;
    PyType_Modified(result_type);
}

}  // namespace binding
}  // namespace orvane
