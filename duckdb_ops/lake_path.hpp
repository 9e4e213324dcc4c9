// Which kind of store a `duckdb_path` names, decided from its text before
// anything is opened: a plain DuckDB file, a DuckLake whose catalog is a
// PostgreSQL server (shared by many processes), or a DuckLake whose catalog is
// a local DuckDB file. A path that would need a DuckDB extension we do not
// ship (or a SQLite file) is refused here, so that no download is ever tried.
// Plain C++: no Python, no database.
#pragma once

#include <string>

namespace orvane {

enum class PathKind { file, shared_lake, local_lake };

// Throws std::runtime_error "<op_name>: cannot open '<path, password
// masked>': ..." for a path needing an extension that is not shipped.
PathKind classify_path(const char* op_name, const std::string& path);

// Whether the path names a DuckLake ("ducklake:..."), from its text alone:
// for deciding what is stored masked, where classify_path's look into the
// file is not wanted again.
bool is_lake_path(const std::string& path);

}  // namespace orvane
