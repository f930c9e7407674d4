// The video effects registered in the store, found by their category as a
// host on Windows finds them.
#pragma once

#include <string>
#include <vector>

namespace lumisect::host {

struct RegisteredEffect {
    std::string clsid; // "{...}" as registered
    std::string name;  // empty when the entry has none
};

// Reads the category's entries from the registry store, through the store
// target the module links as well. Throws ToolError when the store cannot be read.
std::vector<RegisteredEffect> ListVideoEffects();

} // namespace lumisect::host
