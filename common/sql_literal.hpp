// Text as a SQL string literal, for the few statements that must carry a
// path (ATTACH takes no bound parameters). Plain C++: no Python, no database.
#pragma once

#include <string>

namespace orvane {

// Single quotes around the text, each quote inside doubled.
inline std::string sql_string_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

}  // namespace orvane
