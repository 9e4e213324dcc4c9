#include <pybind11/pybind11.h>
#include "duckdb.hpp"
PYBIND11_MODULE(_ledgerwell, m) {
    m.doc() = "C++ DuckDB ops for orvane (register_cpp_op via capsule)";
    m.def("probe", []() { duckdb::DuckDB db(nullptr); duckdb::Connection c(db); auto r = c.Query("select 42"); return r->GetValue(0,0).ToString(); });
}
