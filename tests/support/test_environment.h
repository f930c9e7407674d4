// Every test process keeps its settings apart: a product root of its own
// (through the root's environment override) and, natively, a store file of its
// own. Set up before any test runs, removed when the process ends. Processes a
// test starts inherit the same root and store.
#pragma once

#include <optional>
#include <string>

namespace lumisect::testing {

// The root this process uses instead of the product's default root.
const std::string& TestProductRoot();

// The environment variable that moves the root for a component index.
std::string RootOverrideVariable(int index);

// The process environment as the code under test reads it.
std::optional<std::string> GetEnv(const char* name);
void SetEnv(const char* name, const char* value); // nullptr removes it

// Sets (or, with nullptr, removes) a variable for the life of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

} // namespace lumisect::testing
