#include "op_registry.hpp"

namespace runbrook {

void OpRegistry::add(std::string name, OpFunction fn) {
    entries_.emplace_back(std::move(name), fn);
}

OpFunction OpRegistry::find(const std::string& name) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    return nullptr;
}

std::vector<std::string> OpRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
        out.push_back(entry.first);
    }
    return out;
}

OpRegistry& op_registry() {
    static OpRegistry registry;
    return registry;
}

}  // namespace runbrook

// Op modules call this while they are imported, so the interpreter lock is held
// and the registry needs no lock of its own.
extern "C" void register_op_c_api(const char* name, runbrook::OpFunction fn) {
    if (name == nullptr || fn == nullptr) {
        return;
    }
    runbrook::op_registry().add(name, fn);
}
