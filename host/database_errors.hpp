// DuckDB's exceptions as Python exceptions a user can read: DuckDB 1.4 puts a
// JSON text in what(), the host raises its readable form instead ("IO Error:
// Cannot open file ..."). Binding code; knows DuckDB only to parse its errors.
#pragma once

#include <exception>

#include "duckdb/common/exception.hpp"

namespace runbrook {

// Sets the Python error for a DuckDB exception, its text DuckDB's readable
// form: OSError for an IO Error, MemoryError for an Out of Memory Error,
// RuntimeError for the rest; thrown as pybind11::error_already_set.
[[noreturn]] void raise_database_error(const std::exception& error);

// Runs `call`, raising a DuckDB exception that escapes it as above; other
// exceptions pass as they are.
template <typename Call>
auto with_readable_database_errors(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const duckdb::Exception& error) {
        raise_database_error(error);
    }
}

}  // namespace runbrook
