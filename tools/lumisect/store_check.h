// The effect stores its settings when it is released, and registration may
// leave the store as it was without failing, so the tool reads the store back
// before it reports either as done.
#pragma once

#include "host/effect_session.h"
#include "host/module.h"

#include <string>

namespace lumisect::host {

// Throws ToolError ("<context>Scale S and Intensity I could not be stored:
// <why>") unless a new effect object loads `expected` from a store that reads.
void CheckSettingsStored(const EffectModule& module, const ParameterValues& expected,
                         const std::string& context = {});

// Throws ToolError unless the store lists the module's class as a video effect.
void CheckRegistered(const EffectModule& module);

// Why the store takes no changes, as "; <why>", for the message of a failed
// registration; empty when nothing is known to be wrong.
std::string StoreTrouble();

} // namespace lumisect::host
