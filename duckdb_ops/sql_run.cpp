#include "sql_run.hpp"

#include <stdexcept>

#include "database_open.hpp"
#include "duckdb.hpp"

namespace orvane {

void run_sql(const std::string& path, const std::string& statement, const OpenOptions& options) {
    OpenDatabase database = open_database("duckdb_sql_cpp", path, options);
    duckdb::Connection& con = database.connection();
    auto result = con.Query(statement);
    // DuckDB's pointer throws InternalException when Query gave no result.
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
}

}  // namespace orvane
