#include "database_errors.hpp"

#include <pybind11/pybind11.h>

#include "duckdb/common/error_data.hpp"

namespace py = pybind11;

namespace runbrook {

void raise_database_error(const std::exception& error) {
    const duckdb::ErrorData data(error);
    PyObject* type = PyExc_RuntimeError;
    switch (data.Type()) {
        case duckdb::ExceptionType::IO:
            type = PyExc_OSError;
            break;
        case duckdb::ExceptionType::OUT_OF_MEMORY:
            type = PyExc_MemoryError;
            break;
        default:
            break;
    }
    PyErr_SetString(type, data.Message().c_str());
    throw py::error_already_set();
}

}  // namespace runbrook
