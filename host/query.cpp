#include "query.hpp"

#include <stdexcept>

#include "database_errors.hpp"
#include "duckdb.hpp"

namespace py = pybind11;

namespace runbrook {
namespace {

py::object to_python(const duckdb::Value& value) {
    if (value.IsNull()) {
        return py::none();
    }
    switch (value.type().id()) {
        case duckdb::LogicalTypeId::BOOLEAN:
            return py::bool_(value.GetValue<bool>());
        case duckdb::LogicalTypeId::TINYINT:
        case duckdb::LogicalTypeId::SMALLINT:
        case duckdb::LogicalTypeId::INTEGER:
        case duckdb::LogicalTypeId::BIGINT:
        case duckdb::LogicalTypeId::UTINYINT:
        case duckdb::LogicalTypeId::USMALLINT:
        case duckdb::LogicalTypeId::UINTEGER:
            return py::int_(value.GetValue<int64_t>());
        case duckdb::LogicalTypeId::FLOAT:
        case duckdb::LogicalTypeId::DOUBLE:
            return py::float_(value.GetValue<double>());
        case duckdb::LogicalTypeId::VARCHAR:
            return py::str(duckdb::StringValue::Get(value));
        default:
            return py::str(value.ToString());
    }
}

py::list query_rows(const std::string& path, const std::string& sql) {
    duckdb::DBConfig config;
    config.options.access_mode = duckdb::AccessMode::READ_ONLY;
    duckdb::DuckDB db(path, &config);
    duckdb::Connection con(db);
    auto result = con.Query(sql);
    if (result->HasError()) {
        throw std::runtime_error(result->GetError());
    }
    py::list rows;
    const auto columns = result->ColumnCount();
    for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) {
        py::tuple out(columns);
        for (duckdb::idx_t col = 0; col < columns; ++col) {
            out[col] = to_python(result->GetValue(col, row));
        }
        rows.append(out);
    }
    return rows;
}

}  // namespace

py::list query(const std::string& path, const std::string& sql) {
    return with_readable_database_errors([&] { return query_rows(path, sql); });
}

}  // namespace runbrook
