// The effect stores its settings when it is released, and registration may
// leave the store as it was without failing, so the tool reads the store back
// before it reports either as done. The module answers only codes; where a
// change did not land, the tool asks the store itself why (a file that does
// not parse, a folder it may not write, a full disk).
#pragma once

#include "host/effect_session.h"
#include "host/module.h"

#include <cstdint>
#include <string>

namespace lumisect::host {

// The store at one moment, to tell later whether a writer has committed to
// it since.
struct StoreMark {
    std::uint64_t commits = 0;
    bool operator==(const StoreMark&) const = default;
};
StoreMark MarkStore();

// Throws ToolError ("<context>Scale S and Intensity I could not be stored:
// <why>") unless a new effect object loads `expected` from a store that
// reads, or loads another writer's pair from a store that had commits since
// `before` (taken just before the effect that stored `expected` was
// released) and takes writes: a later writer's values are not a failure.
void CheckSettingsStored(const EffectModule& module, const ParameterValues& expected,
                         const StoreMark& before, const std::string& context = {});

// Throws ToolError unless the store lists the module's class as a video effect.
void CheckRegistered(const EffectModule& module);

// Why the store takes no changes, as "; <why>", for the message of a failed
// registration (a full disk included); empty when nothing is known to be
// wrong.
std::string StoreWriteTrouble();

// Why the effect could not read the store, as "; <why>"; empty when it could.
std::string StoreTrouble();

} // namespace lumisect::host
