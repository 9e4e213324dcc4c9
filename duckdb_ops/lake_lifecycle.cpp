#include "lake_lifecycle.hpp"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "lake_control.hpp"

namespace py = pybind11;

namespace orvane {
namespace {

// The pinned extension wheels put their files under
// <site-packages>/duckdb_ext/extensions/<DuckDB version>/<platform>/; the
// first such folder on sys.path wins, as an import would.
std::string find_extension_directory() {
    py::list path = py::module_::import("sys").attr("path");
    for (py::handle entry : path) {
        if (!py::isinstance<py::str>(entry)) {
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

}  // namespace

void install_lake_lifecycle() {
    set_extension_directory(find_extension_directory());
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_shared_lakes));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&forget_shared_lakes));
}

}  // namespace orvane
