// Where DuckDB's pinned extensions lie: the wheels duckdb-ext-* put them under
// <site-packages>/duckdb_ext/extensions/<DuckDB version>/<platform>/. Binding
// code (reads sys.path, so the interpreter lock must be held); shared by the
// ops and the stand-in host so that both load the same files, offline.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvane {

// The first such folder on sys.path, as an import would pick it; empty when
// the extension wheels are not installed.
inline std::string find_extension_directory() {
    pybind11::list path = pybind11::module_::import("sys").attr("path");
    for (pybind11::handle entry : path) {
        if (!pybind11::isinstance<pybind11::str>(entry)) {
            continue;
        }
        const std::filesystem::path folder =
            std::filesystem::path(entry.cast<std::string>()) / "duckdb_ext" / "extensions";
        std::error_code error;
        if (std::filesystem::is_directory(folder, error)) {
            return std::filesystem::absolute(folder, error).string();
        }
    }
    return {};
}

}  // namespace orvane
