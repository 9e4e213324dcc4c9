// Limit probes for the DuckDB ops: the same database work as the checkpoint
// and SQL ops, written straight against DuckDB's C++ API with nothing else
// around it, so a benchmark can tell the cost of the ops' own layers from the
// cost of the database library. Python hands over ready strings (the JSON
// text included); values come as a list and are copied with a raw loop.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb.hpp"

namespace py = pybind11;

namespace {

std::vector<double> list_floats(py::handle list) {
    PyObject* obj = list.ptr();
    if (!PyList_Check(obj)) {
        throw py::type_error("values must be a list");
    }
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(obj, i);
        const double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        out.push_back(v);
    }
    return out;
}

// Fills whole vectors and hands them to the appender: no per-value dispatch.
void append_chunks(duckdb::Connection& con, const std::string& table, const std::vector<double>& values,
                   int64_t sample_id) {
    duckdb::Appender appender(con, table);
    duckdb::vector<duckdb::LogicalType> types{duckdb::LogicalType(duckdb::LogicalTypeId::BIGINT),
                                              duckdb::LogicalType(duckdb::LogicalTypeId::DOUBLE),
                                              duckdb::LogicalType(duckdb::LogicalTypeId::BIGINT)};
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), types);
    for (std::size_t start = 0; start < values.size(); start += STANDARD_VECTOR_SIZE) {
        const std::size_t count = std::min<std::size_t>(STANDARD_VECTOR_SIZE, values.size() - start);
        chunk.Reset();
        auto* idx = duckdb::FlatVector::GetData<int64_t>(chunk.data[0]);
        auto* value = duckdb::FlatVector::GetData<double>(chunk.data[1]);
        auto* sid = duckdb::FlatVector::GetData<int64_t>(chunk.data[2]);
        for (std::size_t i = 0; i < count; ++i) {
            idx[i] = static_cast<int64_t>(start + i);
            value[i] = values[start + i];
            sid[i] = sample_id;
        }
        chunk.SetCardinality(count);
        appender.AppendDataChunk(chunk);
    }
    appender.Close();
}

void append_rows(duckdb::Connection& con, const std::string& table, const std::vector<double>& values,
                 int64_t sample_id) {
    duckdb::Appender appender(con, table);
    for (std::size_t i = 0; i < values.size(); ++i) {
        appender.BeginRow();
        appender.Append<int64_t>(static_cast<int64_t>(i));
        appender.Append<double>(values[i]);
        appender.Append<int64_t>(sample_id);
        appender.EndRow();
    }
    appender.Close();
}

void check(const duckdb::unique_ptr<duckdb::MaterializedQueryResult>& result) {
    if (result->HasError()) {
        throw std::runtime_error(result->GetError());
    }
}

// Open, create both tables, append the rows, insert the state row, close:
// the checkpoint's database work and no more. With `one_transaction` all of
// it commits once; otherwise each statement and the appender commit on
// their own.
void checkpoint(const std::string& path, const std::string& table, py::handle values, int64_t sample_id,
                const std::string& run_id, const std::string& step, const std::string& payload_json,
                bool chunks, bool one_transaction) {
    const std::vector<double> samples = list_floats(values);
    duckdb::DuckDB db(path, nullptr);
    duckdb::Connection con(db);
    if (one_transaction) {
        con.BeginTransaction();
    }
    check(con.Query("CREATE TABLE IF NOT EXISTS " + table + " (idx BIGINT, value DOUBLE, sample_id BIGINT);"));
    if (chunks) {
        append_chunks(con, table, samples, sample_id);
    } else {
        append_rows(con, table, samples, sample_id);
    }
    check(con.Query("CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
                    "data_table TEXT, payload_json TEXT);"));
    auto insert = con.Prepare(
        "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) VALUES (?, ?, ?, ?, ?);");
    if (insert->HasError()) {
        throw std::runtime_error(insert->GetError());
    }
    duckdb::vector<duckdb::Value> params{duckdb::Value(run_id), duckdb::Value(step), duckdb::Value(path),
                                         duckdb::Value(table), duckdb::Value(payload_json)};
    {
        auto result = insert->Execute(params, false);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
    }
    if (one_transaction) {
        con.Commit();
    }
}

void sql(const std::string& path, const std::string& statement) {
    duckdb::DuckDB db(path, nullptr);
    duckdb::Connection con(db);
    check(con.Query(statement));
}

}  // namespace

PYBIND11_MODULE(_duckdb_probe, m) {
    m.doc() = "Bare DuckDB C++ API doing the ops' database work, for benchmarks only";
    m.def("checkpoint", &checkpoint, py::arg("path"), py::arg("table"), py::arg("values"), py::arg("sample_id"),
          py::arg("run_id"), py::arg("step"), py::arg("payload_json"), py::arg("chunks") = true,
          py::arg("one_transaction") = true);
    m.def("sql", &sql, py::arg("path"), py::arg("statement"));
}
