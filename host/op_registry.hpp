// The stand-in host's table of registered ops. Binding-free apart from the
// op signature, which is the contract: an op receives the host's payload slot.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace runbrook {

using OpFunction = void (*)(pybind11::object&);

// Registrations are kept as a log: a name registered twice shows up twice in
// names(), which lets a caller see a duplicate registration; lookup takes the
// latest entry point for a name.
class OpRegistry {
public:
    void add(std::string name, OpFunction fn);
    // Null when the name was never registered.
    OpFunction find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::vector<std::pair<std::string, OpFunction>> entries_;
};

// The one registry of the process; the capsule's function writes into it.
OpRegistry& op_registry();

}  // namespace runbrook

// Handed to op modules through the capsule "runbrook.register_op_v1".
extern "C" void register_op_c_api(const char* name, runbrook::OpFunction fn);
