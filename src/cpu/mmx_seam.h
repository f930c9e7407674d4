// The processor's MMX capability as every effect constructor reads it, behind
// a seam that tests can replace.
#pragma once

namespace lumisect {

using MmxProbeFn = bool (*)();

// Installs a probe and returns the one it replaced; nullptr restores the
// default (the processor probe).
MmxProbeFn SetMmxProbe(MmxProbeFn probe);

// Runs the installed probe.
bool ProbeMmx();

} // namespace lumisect
