#include "statement_guard.hpp"

#include <cctype>
#include <stdexcept>

#include "duckdb/main/config.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/parsed_data/create_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/parser/parsed_data/load_info.hpp"
#include "duckdb/parser/parsed_data/pragma_info.hpp"
#include "duckdb/parser/statement/call_statement.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/drop_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/load_statement.hpp"
#include "duckdb/parser/statement/multi_statement.hpp"
#include "duckdb/parser/statement/pragma_statement.hpp"
#include "duckdb/parser/statement/prepare_statement.hpp"
#include "duckdb/parser/statement/set_statement.hpp"

namespace orvane {
namespace {

// Every refusal's text, so that they read alike.
constexpr const char* kExtensionsFixed =
    "extensions come only from the pinned folder, signed, and are never downloaded or "
    "installed at run time";
constexpr const char* kReachesLaterCalls =
    "this database stays open for later calls, which must find it as the op set it up";
constexpr const char* kOnlyReads = "a query only reads";

// The settings that decide where extensions come from and whether they are
// trusted.
constexpr const char* kLockedSettings[] = {
    "extension_directory",         "autoinstall_known_extensions",
    "autoload_known_extensions",   "custom_extension_repository",
    "autoinstall_extension_repository", "allow_unsigned_extensions",
    "allow_community_extensions",  "allow_extensions_metadata_mismatch",
};

// What a kept instance loads anyway (postgres_scanner is the postgres
// extension's other name).
constexpr const char* kPinnedExtensions[] = {"ducklake", "postgres", "postgres_scanner",
                                             "parquet"};

// Pragmas that touch only the calling connection; every other pragma that
// survives parsing (enable_object_cache, disable_checkpoint_on_shutdown,
// add_parquet_key, ...) changes the whole instance.
constexpr const char* kSessionPragmas[] = {
    "enable_profiling",          "disable_profiling",
    "enable_profile",            "disable_profile",
    "all_profiling_output",      "enable_progress_bar",
    "disable_progress_bar",      "enable_print_progress_bar",
    "disable_print_progress_bar", "enable_verification",
    "disable_verification",      "enable_optimizer",
    "disable_optimizer",
};

// Table functions that change the instance's logging, which later calls would
// inherit; they may sit anywhere in a query, so they are looked for by name.
constexpr const char* kInstanceFunctions[] = {"enable_logging", "disable_logging",
                                              "truncate_duckdb_logs"};

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

template <size_t N>
bool among(const std::string& name, const char* const (&names)[N]) {
    const std::string low = lower(name);
    for (const char* candidate : names) {
        if (low == candidate) {
            return true;
        }
    }
    return false;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The first of `names` that appears in `text` as a whole word.
template <size_t N>
const char* word_among(const std::string& text, const char* const (&names)[N]) {
    const std::string low = lower(text);
    for (const char* name : names) {
        const std::string word(name);
        for (size_t at = low.find(word); at != std::string::npos; at = low.find(word, at + 1)) {
            const size_t end = at + word.size();
            if ((at == 0 || !is_word(low[at - 1])) && (end == low.size() || !is_word(low[end]))) {
                return name;
            }
        }
    }
    return nullptr;
}

[[noreturn]] void refuse(const char* op_name, const std::string& what, const char* why) {
    throw std::runtime_error(std::string(op_name) + ": " + what + " is refused: " + why);
}

// A setting DuckDB can only hold for the whole instance.
bool only_global(const std::string& name) {
    auto option = duckdb::DBConfig::GetOptionByName(name);
    return option && option->set_global != nullptr && option->set_local == nullptr;
}

const char* beyond_the_call(InstanceLife life) {
    return life == InstanceLife::read_only ? kOnlyReads : kReachesLaterCalls;
}

void check_set(const char* op_name, duckdb::SetStatement& set, InstanceLife life) {
    const bool reset = set.set_type == duckdb::SetType::RESET;
    const std::string verb = reset ? "RESET " : "SET ";
    if (among(set.name, kLockedSettings)) {
        refuse(op_name, verb + set.name, kExtensionsFixed);
    }
    if (life == InstanceLife::one_call || set.scope == duckdb::SetScope::VARIABLE ||
        set.scope == duckdb::SetScope::SESSION || set.scope == duckdb::SetScope::LOCAL) {
        return;
    }
    if (set.scope == duckdb::SetScope::GLOBAL) {
        refuse(op_name, verb + "GLOBAL " + set.name, beyond_the_call(life));
    }
    if (only_global(set.name)) {
        refuse(op_name, verb + set.name + " (a setting of the whole database)",
               beyond_the_call(life));
    }
    // Left unscoped, DuckDB would set some settings (preserve_insertion_order,
    // say) for the whole instance.
    set.scope = duckdb::SetScope::SESSION;
}

void check(const char* op_name, duckdb::SQLStatement& statement, InstanceLife life) {
    using duckdb::StatementType;
    const bool outlives = life != InstanceLife::one_call;
    const char* why = beyond_the_call(life);
    switch (statement.type) {
        case StatementType::SET_STATEMENT:
            check_set(op_name, statement.Cast<duckdb::SetStatement>(), life);
            return;
        case StatementType::LOAD_STATEMENT: {
            const auto& info = *statement.Cast<duckdb::LoadStatement>().info;
            if (info.load_type != duckdb::LoadType::LOAD) {
                refuse(op_name, "INSTALL " + info.filename, kExtensionsFixed);
            }
            if (outlives && !among(info.filename, kPinnedExtensions)) {
                refuse(op_name, "LOAD " + info.filename, why);
            }
            return;
        }
        case StatementType::UPDATE_EXTENSIONS_STATEMENT:
            refuse(op_name, "UPDATE EXTENSIONS", kExtensionsFixed);
        case StatementType::PREPARE_STATEMENT:
            check(op_name, *statement.Cast<duckdb::PrepareStatement>().statement, life);
            return;
        case StatementType::EXPLAIN_STATEMENT:
            check(op_name, *statement.Cast<duckdb::ExplainStatement>().stmt, life);
            return;
        case StatementType::MULTI_STATEMENT:
            for (auto& part : statement.Cast<duckdb::MultiStatement>().statements) {
                check(op_name, *part, life);
            }
            return;
        default:
            break;
    }
    if (!outlives) {
        return;
    }
    switch (statement.type) {
        case StatementType::ATTACH_STATEMENT:
            refuse(op_name, "ATTACH", why);
        case StatementType::DETACH_STATEMENT:
            refuse(op_name, "DETACH", why);
        case StatementType::CREATE_STATEMENT:
            if (statement.Cast<duckdb::CreateStatement>().info->type ==
                duckdb::CatalogType::SECRET_ENTRY) {
                refuse(op_name, "CREATE SECRET", why);
            }
            break;
        case StatementType::DROP_STATEMENT:
            if (statement.Cast<duckdb::DropStatement>().info->type ==
                duckdb::CatalogType::SECRET_ENTRY) {
                refuse(op_name, "DROP SECRET", why);
            }
            break;
        case StatementType::PRAGMA_STATEMENT: {
            const std::string& name = statement.Cast<duckdb::PragmaStatement>().info->name;
            if (!among(name, kSessionPragmas)) {
                refuse(op_name, "PRAGMA " + name, why);
            }
            break;
        }
        default:
            break;
    }
    const std::string text =
        statement.stmt_length == 0
            ? statement.query
            : statement.query.substr(statement.stmt_location, statement.stmt_length);
    if (const char* function = word_among(text, kInstanceFunctions)) {
        refuse(op_name, std::string(function) + "()", why);
    }
}

constexpr const char* kScratchDatabase[] = {"memory"};
constexpr const char* kPathSettings[] = {"schema", "search_path"};

}  // namespace

duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> checked_statements(
    const char* op_name, duckdb::Connection& connection, const std::string& sql,
    InstanceLife life) {
    auto statements = connection.ExtractStatements(sql);
    for (auto& statement : statements) {
        check(op_name, *statement, life);
    }
    return statements;
}

bool may_reach_scratch_database(
    const duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>>& statements,
    const std::string& sql) {
    if (word_among(sql, kScratchDatabase) != nullptr) {
        return true;
    }
    for (const auto& statement : statements) {
        if (statement->type == duckdb::StatementType::SET_STATEMENT &&
            among(statement->Cast<duckdb::SetStatement>().name, kPathSettings)) {
            return true;
        }
    }
    return false;
}

}  // namespace orvane
