// Runs a piece of test code in another process of this test program: the child
// starts, shares this process's test root and store, runs the named action
// before any test and exits with the action's result.
#pragma once

#include <string>

namespace lumisect::testing {

using ChildAction = int (*)(const std::string& argument);

// Registers an action under `name`; use at namespace scope.
struct ChildActionRegistrar {
    ChildActionRegistrar(const char* name, ChildAction action);
};

// The action's result from another process; -1 when it could not be run.
int RunChild(const char* action, const std::string& argument = {});

// As RunChild, but a child still running after `seconds` is ended and gives
// kChildTimedOut: a hang becomes a failure instead of a stuck test run.
inline constexpr int kChildTimedOut = -2;
int RunChildWithin(unsigned seconds, const char* action, const std::string& argument = {});

// The action's result on another system. `system` is one of win95, win98,
// winme, nt351, nt40, win2k, winxp, win7. Under Wine the action runs in a
// copy of this program that Wine reports as that system; natively it runs in
// this process with the version stand-in set to it.
int RunUnderSystem(const char* system, const char* action, const std::string& argument = {});

} // namespace lumisect::testing
