#include "sql_template.hpp"

namespace orvane {

std::string replace_placeholder(std::string text, const std::string& placeholder,
                                const std::string& value) {
    std::string::size_type pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        text.replace(pos, placeholder.size(), value);
        pos += value.size();
    }
    return text;
}

std::string fill_sql_template(const std::string& sql, const std::string& in_table,
                              const std::string& out_table) {
    return replace_placeholder(replace_placeholder(sql, "{in_table}", in_table), "{out_table}",
                               out_table);
}

}  // namespace orvane
