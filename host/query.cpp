#include "query.hpp"

#include <stdexcept>

#include "database_errors.hpp"
#include "duckdb.hpp"
#include "extension_directory.hpp"
#include "sql_literal.hpp"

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

// DuckDB's extensions come from the pinned wheels on sys.path, as for the
// ops; nothing is downloaded.
void offline_extensions(duckdb::DBConfig& config) {
    config.options.autoinstall_known_extensions = false;
    config.options.autoload_known_extensions = true;
    const std::string directory = orvane::find_extension_directory();
    if (!directory.empty()) {
        config.options.extension_directory = directory;
    }
}

void check(duckdb::QueryResult& result) {
    if (result.HasError()) {
        throw std::runtime_error(result.GetError());
    }
}

py::list query_rows(const std::string& path, const std::string& sql) {
    duckdb::DBConfig config;
    offline_extensions(config);
    const bool lake = path.rfind("ducklake:", 0) == 0;
    if (!lake) {
        config.options.access_mode = duckdb::AccessMode::READ_ONLY;
    }
    duckdb::DuckDB db(lake ? std::string() : path, &config);
    duckdb::Connection con(db);
    if (lake) {
        check(*con.Query("ATTACH " + orvane::sql_string_literal(path) + " AS lake (READ_ONLY)"));
        check(*con.Query("USE lake"));
    }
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
