// What a caller's SQL text may do to the database instance it runs on, checked
// statement by statement with DuckDB's own parser before any of it runs. On
// every database: the extension settings we make stay as made (pinned folder,
// no download, no repository, signatures checked) and nothing is installed
// into the pinned folder. On an instance that outlives the call (a kept lake,
// the host's read-only query): nothing may change what the next call finds
// (global settings, attached databases, loaded extensions, secrets). Session
// state is left alone: it dies with the call's connection. Plain C++ and
// DuckDB: no Python. Shared by the ops and the stand-in host.
#pragma once

#include <string>

#include "duckdb.hpp"

namespace orvane {

enum class InstanceLife {
    one_call,       // opened for this call and closed with it
    outlives_call,  // the same instance serves later calls
    read_only       // a look into data that is someone else's: the rules of outlives_call
};

// The statements of `sql`, in order, each checked; a refused one throws
// std::runtime_error "<op_name>: <statement> is refused ..." before anything
// has run. On an instance that outlives the call a SET or RESET without a
// scope is made a session one, so that it dies with the connection. A text
// DuckDB cannot parse throws DuckDB's ParserException unchanged.
duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> checked_statements(
    const char* op_name, duckdb::Connection& connection, const std::string& sql,
    InstanceLife life);

// Whether running `statements` (the checked text `sql`) could put anything into
// the instance's own in-memory database: only by naming it ("memory") or by
// moving the connection's default with a USE or a search path.
bool may_reach_scratch_database(
    const duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>>& statements,
    const std::string& sql);

}  // namespace orvane
