// Keeps catalog passwords out of what the ops store and report: a lake path
// may carry libpq's `password=...` (or a URI's user:password@), and neither
// pipeline_state nor an error message may show it. Plain C++: no Python, no
// database.
#pragma once

#include <string>
#include <vector>

namespace orvane {

// The password values a connection text carries, in the order they appear:
// libpq keyword/value `password=...` (bare or single-quoted, any letter case)
// and the password of a `postgres://` / `postgresql://` URI.
std::vector<std::string> find_passwords(const std::string& text);

// The connection text with each password shown by the keyword or the URI
// replaced by "***": what the ops store of a lake path.
std::string mask_secrets(const std::string& text);

// An error message with every password of `connection` replaced by "***":
// where the keyword or URI shows it, and anywhere else the same value appears
// (an error may quote it on its own).
std::string mask_error(const std::string& message, const std::string& connection);

}  // namespace orvane
