#include "database_config.hpp"

namespace orvane {

// DuckDB's defaults, for now.
void configure_database(duckdb::DBConfig& /*config*/) {}

}  // namespace orvane
