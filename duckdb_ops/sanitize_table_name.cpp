#include "sanitize_table_name.hpp"

#include <regex>

namespace orvane {

std::string sanitize_table_name(const std::string& text) {
    static const std::regex kOutsideIdentifier("[^A-Za-z0-9_]", std::regex::ECMAScript);
    std::string out = std::regex_replace(text, kOutsideIdentifier, "_");
    if (out.empty()) {
        return "table";
    }
    return out;
}

}  // namespace orvane
