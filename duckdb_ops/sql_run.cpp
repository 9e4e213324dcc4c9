#include "sql_run.hpp"

#include <stdexcept>

#include "duckdb.hpp"

namespace orvane {

void run_sql(const std::string& path, const std::string& statement) {
    duckdb::DuckDB db(path, nullptr);
    duckdb::Connection con(db);
    auto result = con.Query(statement);
    // DuckDB's pointer throws InternalException when Query gave no result.
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
}

}  // namespace orvane
