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

// The first such folder under an absolute sys.path entry; empty when the
// extension wheels are not installed. A relative entry ('' leads sys.path
// under `python -c`) names the working directory, which anyone who can write
// there could fill with extensions of their choosing.
inline std::string find_extension_directory() {
    pybind11::list path = pybind11::module_::import("sys").attr("path");
    for (pybind11::handle entry : path) {
        if (!pybind11::isinstance<pybind11::str>(entry)) {
            continue;
        }
        const std::filesystem::path base(entry.cast<std::string>());
        if (!base.is_absolute()) {
            continue;
        }
        const std::filesystem::path folder = base / "duckdb_ext" / "extensions";
        std::error_code error;
        if (std::filesystem::is_directory(folder, error)) {
            return folder.lexically_normal().string();
        }
    }
    return {};
}

}  // namespace orvane
