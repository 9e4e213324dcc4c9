#include "sql_run.hpp"

#include <stdexcept>

#include "database_open.hpp"
#include "duckdb.hpp"

namespace orvane {

void run_sql(const DatabasePath& path, const std::string& statement, const OpenOptions& options) {
    run_on_database("duckdb_sql_cpp", path, options, [&](OpenDatabase& database, bool&) {
        // A lost catalog connection fails the statement before it starts, so
        // a rerun on a fresh attach still runs it once.
        auto result = database.connection().Query(statement);
        // DuckDB's pointer throws InternalException when Query gave no result.
        if (result->HasError()) {
            throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
        }
    });
}

}  // namespace orvane
