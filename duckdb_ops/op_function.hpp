// The op calling convention agreed with the host, and the two ops of this
// module. An op gets a reference to the host's payload slot, works with the
// interpreter lock held, and reports every failure by throwing.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {

using OpFunction = void (*)(pybind11::object&);

void duckdb_checkpoint_cpp(pybind11::object& slot);
void duckdb_sql_cpp(pybind11::object& slot);

}  // namespace orvane
