// Turns payload text into a fragment that may be spliced into SQL as part of
// a table name. Plain C++: no Python, no database.
#pragma once

#include <string>

namespace orvane {

// Every byte outside A-Z, a-z, 0-9 and '_' becomes '_' (so a multi-byte UTF-8
// character becomes several); the length is kept. An empty input gives "table".
std::string sanitize_table_name(const std::string& text);

}  // namespace orvane
