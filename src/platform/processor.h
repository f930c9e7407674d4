// The system services the processor probe needs beyond the processor itself:
// the affinity of the whole process and the system's own answer on processor
// features.
#pragma once

#include "platform/com.h"

#if defined(_WIN32)
#include "platform/library.h"

#include <optional>
#else
#include <sched.h>

#include <utility>
#include <vector>
#endif

namespace lumisect {

// One bit per processor, as wide as the system's own masks: a 64-bit Windows
// process may run on processors 32 to 63 too. The native layer names
// processors 0 to 31 and gives every thread its own set back on Restore.
using AffinityMask = DWORD_PTR;

// Moves every thread of the process onto a set of processors and back.
class ProcessAffinity {
public:
    ProcessAffinity() = default;
    ~ProcessAffinity();
    ProcessAffinity(const ProcessAffinity&) = delete;
    ProcessAffinity& operator=(const ProcessAffinity&) = delete;

    // The processors the process may run on.
    bool Get(AffinityMask* processMask);
    // Confines the whole process to `mask`.
    bool Set(AffinityMask mask);
    // Undoes every Set: back to `processMask`, or, where threads have
    // affinities of their own, to each thread's former one.
    void Restore(AffinityMask processMask);

    // Gives up the rest of the time slice, so that the caller is scheduled
    // again under the new affinity.
    static void YieldTimeSlice();

private:
#if !defined(_WIN32)
    std::vector<std::pair<int, cpu_set_t>> m_saved; // thread id, former affinity
    cpu_set_t m_callerSet{};                        // for threads born meanwhile
#endif
};

// The feature numbers of the system's query, as published.
constexpr DWORD kProcessorFeatureSse = 6;   // the SSE instructions
constexpr DWORD kProcessorFeature3DNow = 7; // the 3DNow! instructions

// The system's answer whether it supports a processor feature.
class ProcessorFeatureQuery {
public:
    ProcessorFeatureQuery() = default;
    ~ProcessorFeatureQuery();
    ProcessorFeatureQuery(const ProcessorFeatureQuery&) = delete;
    ProcessorFeatureQuery& operator=(const ProcessorFeatureQuery&) = delete;

#if defined(_WIN32)
    static constexpr bool kCoversProcessor = true;
#else
    // The stand-in answers for the system's side only (whether the kernel
    // supports the feature); the caller adds what the processor reports.
    static constexpr bool kCoversProcessor = false;
#endif

    // Finds the system's query; false when the system has none.
    bool Open();
    // Only after a successful Open.
    bool IsPresent(DWORD feature) const;

private:
#if defined(_WIN32)
    using QueryFn = BOOL(WINAPI*)(DWORD);
    std::optional<LoadedLibrary> m_kernel;
    QueryFn m_query = nullptr;
#endif
};

} // namespace lumisect
