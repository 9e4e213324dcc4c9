// Fills the SQL op's template. Plain C++: no Python, no database.
#pragma once

#include <string>

namespace orvane {

// Replaces every occurrence of `placeholder` in `text` by `value`, byte for
// byte. The search resumes after each inserted value, so a value that holds
// the placeholder itself is left as it is.
std::string replace_placeholder(std::string text, const std::string& placeholder,
                                const std::string& value);

// "{in_table}" first, then "{out_table}" on the result: a "{out_table}" that the
// in_table value brought in is filled too, the reverse is not.
std::string fill_sql_template(const std::string& sql, const std::string& in_table,
                              const std::string& out_table);

}  // namespace orvane
