#include "database_open.hpp"

#include "database_config.hpp"

namespace orvane {

OpenDatabase::OpenDatabase(std::shared_ptr<duckdb::DuckDB> database)
    : database_(std::move(database)),
      connection_(std::make_unique<duckdb::Connection>(*database_)) {}

OpenDatabase open_database(const char* /*op_name*/, const std::string& path,
                           const OpenOptions& /*options*/) {
    duckdb::DBConfig config;
    configure_database(config);
    return OpenDatabase(std::make_shared<duckdb::DuckDB>(path, &config));
}

}  // namespace orvane
