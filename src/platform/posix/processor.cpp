// Linux keeps an affinity per thread: confining "the process" means
// confining every thread listed under /proc/self/task, and undoing it means
// giving each its own affinity back.
#include "platform/processor.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace lumisect {
namespace {

struct CloseDirectory {
    void operator()(DIR* dir) const { closedir(dir); }
};
struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// `visit` may throw (it records threads): the directory is closed all the same.
template <typename Visit> void ForEachThread(Visit visit) {
    const std::unique_ptr<DIR, CloseDirectory> dir(opendir("/proc/self/task"));
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && tid > 0)
            visit(static_cast<int>(tid));
    }
}

bool Confine(int tid, const cpu_set_t& set) {
    return sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// Whether the kernel lists `flag` among the processor's flags; true when it
// cannot be asked, so that the processor's own report stands.
bool KernelReportsFlag(const char* flag) {
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen("/proc/cpuinfo", "r"));
    if (!file)
        return true;
    bool found = false, sawFlags = false;
    char line[8192];
    while (!sawFlags && std::fgets(line, sizeof(line), file.get())) {
        if (std::strncmp(line, "flags", 5) != 0)
            continue;
        sawFlags = true;
        const char* colon = std::strchr(line, ':');
        for (char* word = colon ? std::strtok(const_cast<char*>(colon) + 1, " \t\n") : nullptr;
             word; word = std::strtok(nullptr, " \t\n"))
            if (std::strcmp(word, flag) == 0)
                found = true;
    }
    return found || !sawFlags;
}

} // namespace

ProcessAffinity::~ProcessAffinity() {
    if (!m_saved.empty())
        Restore(0);
}

bool ProcessAffinity::Get(AffinityMask* processMask) {
    if (sched_getaffinity(0, sizeof(m_callerSet), &m_callerSet) != 0)
        return false;
    DWORD mask = 0;
    for (int cpu = 0; cpu < 32; ++cpu)
        if (CPU_ISSET(cpu, &m_callerSet))
            mask |= DWORD{1} << cpu;
    *processMask = mask;
    return true;
}

bool ProcessAffinity::Set(AffinityMask mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 32; ++cpu)
        if (mask & (DWORD{1} << cpu))
            CPU_SET(cpu, &set);
    if (CPU_COUNT(&set) == 0)
        return false;
    const int self = gettid();
    bool selfConfined = false;
    ForEachThread([&](int tid) {
        const bool known = std::any_of(m_saved.begin(), m_saved.end(),
                                       [tid](const auto& saved) { return saved.first == tid; });
        if (!known) {
            cpu_set_t former;
            if (sched_getaffinity(tid, sizeof(former), &former) != 0)
                return; // gone already
            m_saved.emplace_back(tid, former);
        }
        if (Confine(tid, set) && tid == self)
            selfConfined = true;
    });
    return selfConfined;
}

void ProcessAffinity::Restore(AffinityMask) {
    if (m_saved.empty())
        return;
    for (const auto& [tid, former] : m_saved)
        Confine(tid, former);
    // A thread started meanwhile inherited a confined affinity.
    ForEachThread([&](int tid) {
        const bool known = std::any_of(m_saved.begin(), m_saved.end(),
                                       [tid](const auto& saved) { return saved.first == tid; });
        if (!known)
            Confine(tid, m_callerSet);
    });
    m_saved.clear();
}

void ProcessAffinity::YieldTimeSlice() {
    sched_yield();
}

ProcessorFeatureQuery::~ProcessorFeatureQuery() = default;

bool ProcessorFeatureQuery::Open() {
    return true;
}

bool ProcessorFeatureQuery::IsPresent(DWORD feature) const {
    switch (feature) {
    case kProcessorFeatureSse: // the kernel saves the SSE registers
        return KernelReportsFlag("sse");
    case kProcessorFeature3DNow:
        return KernelReportsFlag("3dnow");
    default:
        return false;
    }
}

} // namespace lumisect
