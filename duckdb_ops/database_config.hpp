// The settings every database the ops open is created with. Plain C++ and
// DuckDB: no Python.
#pragma once

#include "duckdb.hpp"

namespace orvane {

// Fills in the ops' settings on a fresh config before a database is created.
void configure_database(duckdb::DBConfig& config);

}  // namespace orvane
