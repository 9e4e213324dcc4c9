// The one place where both ops get their database for a call. A plain file is
// opened for the call and closed when the call ends, so its lock is never held
// between calls. Plain C++ and DuckDB: no Python.
#pragma once

#include <memory>
#include <string>

#include "duckdb.hpp"
#include "open_options.hpp"

namespace orvane {

// A database and one connection on it for one op call. Members are declared
// so that the connection is destroyed before the database it belongs to.
class OpenDatabase {
public:
    explicit OpenDatabase(std::shared_ptr<duckdb::DuckDB> database);
    duckdb::Connection& connection() { return *connection_; }

private:
    std::shared_ptr<duckdb::DuckDB> database_;
    std::unique_ptr<duckdb::Connection> connection_;
};

// Opens `path` for the op named `op_name` (the start of every error it
// throws); DuckDB's own exceptions pass unchanged.
OpenDatabase open_database(const char* op_name, const std::string& path,
                           const OpenOptions& options = {});

}  // namespace orvane
