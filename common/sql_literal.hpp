// Text as a SQL string literal, for the few statements that must carry a
// path or a key (ATTACH and CREATE SECRET take no bound parameters), and the
// error of such a statement without DuckDB's quote of it. Plain C++: no
// Python, no database.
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

// The error without the "LINE n:" context DuckDB may add, which repeats the
// statement cut at a fixed width: a secret cut in two matches no form of the
// secret, so no masking could find it. The error still names the statement's
// part it stumbled on, which masking sees whole.
inline std::string without_statement_context(std::string error) {
    const auto context = error.find("\nLINE ");
    if (context != std::string::npos) {
        error.erase(context);
    }
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
        error.pop_back();
    }
    return error;
}

}  // namespace orvane
