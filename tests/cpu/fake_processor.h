// A processor and system described by tables, for probing without the real
// ones: CPUID leaves, which instructions fault, the process affinity with an
// initial APIC ID per processor, the operating system's answers.
#pragma once

#include "cpu/cpu_environment.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace lumisect::testing {

class FakeProcessor : public CpuEnvironment {
public:
    // ---- the processor ----
    bool hasCpuid = true;
    std::map<DWORD, CpuidResult> leaves; // absent leaves read as zeros
    std::set<DWORD> faultingLeaves;
    std::set<ProbeInstruction> faultingInstructions;
    DWORD xcr0 = 0;
    bool xgetbvFaults = false;

    // ---- the system ----
    DWORD cpuCheck = 0;
    bool affinityReadable = true;
    AffinityMask processMask = 0x1;
    std::set<AffinityMask> refusedMasks;  // SetProcessAffinity fails for these
    std::map<AffinityMask, BYTE> apicIds; // single-processor mask -> initial APIC ID
    OsClass osClass = OsClass::XpOrLater;
    bool featureQueryAvailable = true;
    std::set<DWORD> absentOsFeatures; // features the system says are missing

    // ---- what the probe did ----
    std::vector<DWORD> cpuidCalls;
    std::vector<ProbeInstruction> executed;
    int xcr0Reads = 0;
    std::vector<AffinityMask> affinitySets; // every SetProcessAffinity, refused or not
    std::vector<AffinityMask> restores;
    std::vector<DWORD> osQuestions;
    int yields = 0;
    int featureQueryOpens = 0;
    AffinityMask confinedTo = 0; // the mask in force, 0 when not confined

    FakeProcessor& Vendor(const char* twelve, DWORD maxStdLeaf) {
        DWORD r[3] = {};
        std::memcpy(r, twelve, 12);
        leaves[0] = {maxStdLeaf, r[0], r[2], r[1]}; // EBX, EDX, ECX spell the name
        return *this;
    }
    FakeProcessor& Leaf1(DWORD signature, DWORD ebx, DWORD edx) {
        leaves[1] = {signature, ebx, 0, edx};
        return *this;
    }
    FakeProcessor& ExtLeaves(DWORD maxExtLeaf, DWORD extSignature = 0, DWORD extEdx = 0) {
        leaves[0x80000000u] = {maxExtLeaf, 0, 0, 0};
        if (maxExtLeaf >= 0x80000001u)
            leaves[0x80000001u] = {extSignature, 0, 0, extEdx};
        return *this;
    }
    // Also raises the highest extended leaf to 0x80000004.
    FakeProcessor& Brand(const char* text) {
        char buffer[48] = {};
        std::memcpy(buffer, text, std::min(std::strlen(text), sizeof(buffer)));
        CpuidResult& top = leaves[0x80000000u];
        if (top.eax < 0x80000004u)
            top.eax = 0x80000004u;
        for (DWORD part = 0; part < 3; ++part) {
            DWORD r[4];
            std::memcpy(r, buffer + 16 * part, 16);
            leaves[0x80000002u + part] = {r[0], r[1], r[2], r[3]};
        }
        return *this;
    }

    DWORD ReadCpuCheck() override { return cpuCheck; }
    bool HasCpuid() override { return hasCpuid; }

    bool Cpuid(DWORD leaf, CpuidResult* out) override {
        cpuidCalls.push_back(leaf);
        if (faultingLeaves.count(leaf))
            return false;
        const auto found = leaves.find(leaf);
        *out = found == leaves.end() ? CpuidResult{} : found->second;
        // Leaf 1 names the processor that ran it.
        if (leaf == 1) {
            const auto apic = apicIds.find(confinedTo);
            if (apic != apicIds.end())
                out->ebx = (out->ebx & 0x00FFFFFFu) | (DWORD{apic->second} << 24);
        }
        return true;
    }

    bool ReadXcr0(DWORD* low) override {
        ++xcr0Reads;
        if (xgetbvFaults)
            return false;
        *low = xcr0;
        return true;
    }

    bool Execute(ProbeInstruction which) override {
        executed.push_back(which);
        return faultingInstructions.count(which) == 0;
    }

    bool GetProcessAffinity(AffinityMask* mask) override {
        if (!affinityReadable)
            return false;
        *mask = processMask;
        return true;
    }
    bool SetProcessAffinity(AffinityMask mask) override {
        affinitySets.push_back(mask);
        if (refusedMasks.count(mask))
            return false;
        confinedTo = mask;
        return true;
    }
    void RestoreProcessAffinity(AffinityMask mask) override {
        restores.push_back(mask);
        confinedTo = 0;
    }
    void YieldTimeSlice() override { ++yields; }

    OsClass GetOsClass() override { return osClass; }
    bool OpenFeatureQuery() override {
        ++featureQueryOpens;
        return featureQueryAvailable;
    }
    bool FeaturePresent(DWORD feature) override {
        osQuestions.push_back(feature);
        return absentOsFeatures.count(feature) == 0;
    }
};

// Signatures: family in bits 11:8, model 7:4, stepping 3:0.
constexpr DWORD Signature(DWORD family, DWORD model, DWORD stepping = 0, DWORD extFamily = 0) {
    return (extFamily << 20) | (family << 8) | (model << 4) | stepping;
}
// Leaf 1 EBX: brand index, logical processor count.
constexpr DWORD Leaf1Ebx(DWORD brandIndex, DWORD logicalCount = 0) {
    return (logicalCount << 16) | brandIndex;
}

// Leaf 1 EDX bits.
constexpr DWORD STD_TSC = 1u << 4, STD_CMOV = 1u << 15, STD_MMX = 1u << 23, STD_SSE = 1u << 25,
                STD_SSE2 = 1u << 26, STD_HTT = 1u << 28;
// Leaf 0x80000001 EDX bits.
constexpr DWORD EXT_CMOV = 1u << 15, EXT_MMXEXT = 1u << 22, EXT_3DNOWEXT = 1u << 30,
                EXT_3DNOW = 1u << 31;

} // namespace lumisect::testing
