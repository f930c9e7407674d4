// Identification: vendor, class and line bits, brand names, and what a
// faulting CPUID leaves behind.
#include "cpu/cpu_probe.h"
#include "cpu/fake_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lumisect {
namespace {

using testing::EXT_3DNOW;
using testing::FakeProcessor;
using testing::Leaf1Ebx;
using testing::Signature;
using testing::STD_MMX;

// One row of the table: what CPUID answers first, then what the probe must make of it. The fake
// copies 12 bytes of `vendor` unconditionally, so a shorter name would be read past its end.
struct IdentifyCase {
    const char* name;
    const char* vendor;
    // Below 1 the row gets no leaf 1, and `signature` and `leaf1Ebx` are then expected to read as
    // 0.
    DWORD maxStdLeaf;
    DWORD signature;
    DWORD leaf1Ebx;
    // Other values must be at least 0x80000001, because the fake supplies the extended signature
    // and features only from there. A row with a brand must say 0x80000004, since Brand() raises
    // the reported maximum to that.
    DWORD maxExtLeaf; // 0: no extended leaves
    DWORD extSignature;
    const char* brand; // supplied by the processor, or nullptr
    // The vendor bit, ORed with a class bit where family and model select one. An Intel row with
    // family 5 or without leaf 1 has the vendor bit alone.
    DWORD vendorCode;
    DWORD intelLine;
    const char* brandString;
};

// AMD extended signatures carry the extended family in bits 11:8.
constexpr DWORD AmdExt(DWORD x) {
    // AmdExt(6) is 0x600. In the table a family 5 processor gets its class bit with extended
    // family 6 and a family 6 one with 7; family 5 model 8 with AmdExt(5) keeps only VENDOR_AMD.
    return x << 8;
}

// Neighbouring rows differ in little, so that each pins down one rule. Signature(6, 11, 1) is
// 0x6B1, which brand index 3 turns into a Celeron; the next row has the same signature and index
// but brings its own brand text, which wins and keeps its leading spaces. Signature(15, 2, 0, 1)
// has extended family 1 and so loses INTEL_FAM15, yet its model 2 still gives LINE_MOBILE.
const IdentifyCase kIdentifyCases[] = {
    {"IntelFam6Model1", "GenuineIntel", 2, Signature(6, 1), 0, 0, 0, nullptr, VENDOR_INTEL,
     LINE_GENERAL, ""},
    {"IntelFam6Model3", "GenuineIntel", 2, Signature(6, 3), Leaf1Ebx(2), 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM6_MODEL3TO6, LINE_GENERAL, "Intel(R) Pentium(R) III Processor"},
    {"IntelFam6Model6", "GenuineIntel", 2, Signature(6, 6), 0, 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM6_MODEL3TO6, LINE_GENERAL, ""},
    {"IntelFam6Model7Mobile", "GenuineIntel", 2, Signature(6, 7), Leaf1Ebx(6), 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM6_MODEL7UP, LINE_MOBILE, "Mobile Intel(R) Pentium(R) III Processor-M"},
    {"IntelFam6Index7Mobile", "GenuineIntel", 2, Signature(6, 8), Leaf1Ebx(7), 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM6_MODEL7UP, LINE_MOBILE, "Mobile Intel(R) Celeron(R) Processor"},
    {"IntelFam6Banias", "GenuineIntel", 2, Signature(6, 9, 5), Leaf1Ebx(22), 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM6_MODEL7UP, LINE_BANIAS, "Banias Mobile Processor"},
    {"IntelFam6ExactCeleronSignature", "GenuineIntel", 2, Signature(6, 11, 1), Leaf1Ebx(3), 0, 0,
     nullptr, VENDOR_INTEL | INTEL_FAM6_MODEL7UP, LINE_GENERAL, "Intel(R) Celeron(R) Processor"},
    {"IntelFam6OwnBrandKept", "GenuineIntel", 2, Signature(6, 11, 1), Leaf1Ebx(3), 0x80000004u, 0,
     "  Own Brand CPU @ 1.00GHz", VENDOR_INTEL | INTEL_FAM6_MODEL7UP, LINE_GENERAL,
     "  Own Brand CPU @ 1.00GHz"},
    {"IntelBrandIndex40", "GenuineIntel", 2, Signature(6, 8), Leaf1Ebx(40), 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM6_MODEL7UP, LINE_GENERAL, "Future Processor"},
    {"IntelFam15MobileRule", "GenuineIntel", 2, Signature(15, 2, 4), Leaf1Ebx(15), 0x80000004u, 0,
     "", VENDOR_INTEL | INTEL_FAM15, LINE_MOBILE, "Mobile Intel(r) Pentium(r) 4 Processor-M"},
    {"IntelFam15Model2FromTable", "GenuineIntel", 2, Signature(15, 2, 4), Leaf1Ebx(9), 0, 0,
     nullptr, VENDOR_INTEL | INTEL_FAM15, LINE_MOBILE, "Intel(R) Pentium(R) 4 Processor"},
    {"IntelFam15General", "GenuineIntel", 2, Signature(15, 3), Leaf1Ebx(14), 0, 0, nullptr,
     VENDOR_INTEL | INTEL_FAM15, LINE_GENERAL, "Intel(R) Xeon(tm) Processor"},
    {"IntelFam15ExtendedFamily", "GenuineIntel", 2, Signature(15, 2, 0, 1), 0, 0, 0, nullptr,
     VENDOR_INTEL, LINE_MOBILE, ""},
    {"IntelFam5NoClass", "GenuineIntel", 1, Signature(5, 8), Leaf1Ebx(1), 0, 0, nullptr,
     VENDOR_INTEL, 0, "Intel(R) Celeron(R) Processor"},
    {"IntelNoLeaf1", "GenuineIntel", 0, 0, 0, 0, 0, nullptr, VENDOR_INTEL, 0, ""},
    {"AmdWithoutExtLeaf1", "AuthenticAMD", 1, Signature(6, 3), 0, 0, 0, nullptr, VENDOR_AMD, 0, ""},
    {"AmdFam5Model6", "AuthenticAMD", 1, Signature(5, 6), 0, 0x80000001u, AmdExt(6), nullptr,
     VENDOR_AMD | AMD_FAM5_MODEL6OR7, 0, ""},
    {"AmdFam5Model7", "AuthenticAMD", 1, Signature(5, 7), 0, 0x80000001u, AmdExt(6), nullptr,
     VENDOR_AMD | AMD_FAM5_MODEL6OR7, 0, ""},
    {"AmdFam5Model8", "AuthenticAMD", 1, Signature(5, 8), 0, 0x80000001u, AmdExt(6), nullptr,
     VENDOR_AMD | AMD_FAM5_MODEL8, 0, ""},
    {"AmdFam5Model9", "AuthenticAMD", 1, Signature(5, 9), 0, 0x80000004u, AmdExt(6),
     "AMD-K6(tm) 3D+ Processor", VENDOR_AMD | AMD_FAM5_MODEL9, 0, "AMD-K6(tm) 3D+ Processor"},
    {"AmdFam5Model10", "AuthenticAMD", 1, Signature(5, 10), 0, 0x80000001u, AmdExt(6), nullptr,
     VENDOR_AMD, 0, ""},
    {"AmdFam5WrongExtFamily", "AuthenticAMD", 1, Signature(5, 8), 0, 0x80000001u, AmdExt(5),
     nullptr, VENDOR_AMD, 0, ""},
    {"AmdFam6Model3", "AuthenticAMD", 1, Signature(6, 3), 0, 0x80000001u, AmdExt(7), nullptr,
     VENDOR_AMD | AMD_FAM6_MODEL3, 0, ""},
    {"AmdFam6Model5", "AuthenticAMD", 1, Signature(6, 5), 0, 0x80000001u, AmdExt(7), nullptr,
     VENDOR_AMD, 0, ""},
    {"AmdFam6Model7", "AuthenticAMD", 1, Signature(6, 7), 0, 0x80000001u, AmdExt(7), nullptr,
     VENDOR_AMD | AMD_FAM6_OTHER, 0, ""},
    {"AmdFam6Model1", "AuthenticAMD", 1, Signature(6, 1), 0, 0x80000001u, AmdExt(7), nullptr,
     VENDOR_AMD | AMD_FAM6_OTHER, 0, ""},
    {"AmdBrandIndexIgnored", "AuthenticAMD", 1, Signature(6, 8), Leaf1Ebx(2), 0x80000001u,
     AmdExt(7), nullptr, VENDOR_AMD, 0, ""},
    {"Transmeta", "GenuineTMx86", 1, Signature(6, 8), Leaf1Ebx(2), 0x80000001u, AmdExt(7), nullptr,
     VENDOR_TRANSMETA, 0, ""},
    {"Centaur", "CentaurHauls", 1, Signature(6, 7), 0, 0x80000004u, 0, "VIA Samuel 2",
     VENDOR_CENTAUR, 0, "VIA Samuel 2"},
    {"Cyrix", "CyrixInstead", 1, Signature(6, 2), 0, 0, 0, nullptr, VENDOR_CYRIX, 0, ""},
    {"UnknownVendor", "SomeOtherCPU", 1, Signature(6, 8), Leaf1Ebx(2), 0, 0, nullptr, 0, 0, ""},
    {"NearlyIntel", "GenuineIntex", 1, Signature(6, 8), Leaf1Ebx(2), 0, 0, nullptr, 0, 0, ""},
};

// Makes each table row a test of its own, so that one failing processor neither hides the others
// nor needs a message to say which it was.
class IdentifyTable : public ::testing::TestWithParam<IdentifyCase> {};

// Builds the fake from the row, probes it once, and compares both the derived values and the raw
// CPUID fields. Every check is an EXPECT, so one run shows all the differences of a row.
TEST_P(IdentifyTable, VendorClassLineAndBrand) {
    const IdentifyCase& c = GetParam();
    FakeProcessor cpu;
    cpu.Vendor(c.vendor, c.maxStdLeaf);
    if (c.maxStdLeaf >= 1)
        cpu.Leaf1(c.signature, c.leaf1Ebx, STD_MMX);
    // Has to come before Brand(): ExtLeaves() overwrites leaf 0x80000000, while Brand() only ever
    // raises the maximum found there.
    if (c.maxExtLeaf)
        cpu.ExtLeaves(c.maxExtLeaf, c.extSignature, EXT_3DNOW);
    if (c.brand)
        cpu.Brand(c.brand);

    // The constructor does all the probing, so the fake must be complete by this point; the checks
    // below read finished results.
    CpuProbe probe(cpu);
    EXPECT_EQ(probe.vendorCode, c.vendorCode);
    EXPECT_EQ(probe.intelLine, c.intelLine);
    EXPECT_STREQ(probe.brandString, c.brandString);
    // The name arrives in the register order EBX, EDX, ECX, so this also proves that the probe put
    // the three parts back in order. A name that matches no vendor is still kept, as with
    // "GenuineIntex".
    EXPECT_STREQ(probe.vendorString, c.vendor);
    // The CPUID fields hold what was read, whatever the vendor.
    EXPECT_EQ(probe.maxStdLeaf, c.maxStdLeaf);
    EXPECT_EQ(probe.signature, c.maxStdLeaf >= 1 ? c.signature : 0u);
    // The whole of EBX can be compared because `apicIds` is empty; otherwise the fake would
    // replace bits 31:24 with an APIC ID.
    EXPECT_EQ(probe.leaf1Ebx, c.maxStdLeaf >= 1 ? c.leaf1Ebx : 0u);
    EXPECT_EQ(probe.stdFeatures, c.maxStdLeaf >= 1 ? STD_MMX : 0u);
    EXPECT_EQ(probe.maxExtLeaf, c.maxExtLeaf);
    EXPECT_EQ(probe.extSignature, c.maxExtLeaf ? c.extSignature : 0u);
    EXPECT_EQ(probe.extFeatures, c.maxExtLeaf ? EXT_3DNOW : 0u);
    // Leaf 0x80000000 is asked of every processor with CPUID.
    EXPECT_NE(std::find(cpu.cpuidCalls.begin(), cpu.cpuidCalls.end(), 0x80000000u),
              cpu.cpuidCalls.end());
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Processors, IdentifyTable, ::testing::ValuesIn(kIdentifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The leaves are filled in on purpose: a probe that ignored HasCpuid() would find a complete Intel
// processor here and fail on nearly every field.
TEST(Identify, WithoutCpuidEverythingIsZero) {
    FakeProcessor cpu;
    cpu.Vendor("GenuineIntel", 2).Leaf1(Signature(6, 8), Leaf1Ebx(2), STD_MMX);
    cpu.hasCpuid = false;
    CpuProbe probe(cpu);
    EXPECT_TRUE(cpu.cpuidCalls.empty());
    // The braced list compiles only while all these members have the same type, DWORD.
    for (DWORD field : {probe.features, probe.vendorCode, probe.intelLine, probe.maxStdLeaf,
                        probe.signature, probe.leaf1Ebx, probe.stdFeatures, probe.maxExtLeaf,
                        probe.extSignature, probe.extFeatures})
        EXPECT_EQ(field, 0u);
    EXPECT_STREQ(probe.vendorString, "");
    EXPECT_STREQ(probe.brandString, "");
}

// Compares the complete list of CPUID calls, so an extra, repeated, missing or reordered leaf
// fails the test.
TEST(Identify, AsksOnlyTheLeavesItNeedsInOrder) {
    // A processor with leaf 7 and the system's vector state: the probe keeps
    // neither, so it reads neither.
    FakeProcessor cpu;
    // Brand() sets the highest extended leaf to 0x80000004, which is why the three brand leaves
    // are expected. Leaf 0x80000001 is not in the table and reads as zeros, but it is asked for
    // all the same.
    cpu.Vendor("AuthenticAMD", 7).Leaf1(Signature(6, 3), 0, STD_MMX).Brand("Athlon");
    // Must follow Leaf1(), which replaces the whole entry and sets ECX to 0.
    cpu.leaves[1].ecx = (1u << 27) | (1u << 28);
    cpu.leaves[7] = {0, (1u << 5) | (1u << 16) | (1u << 30), 0, 0};
    cpu.xcr0 = 0xE7;
    CpuProbe probe(cpu);
    const std::vector<DWORD> expected = {0,           1,           0x80000000u, 0x80000001u,
                                         0x80000002u, 0x80000003u, 0x80000004u};
    EXPECT_EQ(cpu.cpuidCalls, expected);
    EXPECT_EQ(cpu.xcr0Reads, 0);

    FakeProcessor bare;
    // With a highest standard leaf of 0, leaf 1 must not be asked. Leaf 0x80000000 is absent and
    // reads as 0, so no extended leaf may follow it.
    bare.Vendor("SomeOtherCPU", 0);
    CpuProbe bareProbe(bare);
    EXPECT_EQ(bare.cpuidCalls, (std::vector<DWORD>{0, 0x80000000u}));
}

// A faulting CPUID ends the reading: fields read before it keep their
// values, later ones stay 0, and matching runs on what is there.
TEST(Identify, FaultingLeafKeepsWhatWasRead) {
    // Returns a fresh processor for each block, so the fault and the recorded calls of one block
    // cannot reach the next.
    auto intel = [] {
        FakeProcessor cpu;
        cpu.Vendor("GenuineIntel", 2).Leaf1(Signature(15, 2), Leaf1Ebx(9), STD_MMX);
        cpu.ExtLeaves(0x80000004u, 0, EXT_3DNOW).Brand("Own brand");
        return cpu;
    };
    {
        FakeProcessor cpu = intel();
        cpu.faultingLeaves = {0};
        CpuProbe probe(cpu);
        EXPECT_EQ(probe.vendorCode, 0u);
        EXPECT_STREQ(probe.vendorString, "");
        // The fake records a call before it faults, so the list ends with the faulting leaf and
        // shows that nothing was asked after it.
        EXPECT_EQ(cpu.cpuidCalls, std::vector<DWORD>{0});
    }
    {
        FakeProcessor cpu = intel();
        cpu.faultingLeaves = {1};
        CpuProbe probe(cpu);
        EXPECT_EQ(probe.vendorCode, VENDOR_INTEL);
        EXPECT_EQ(probe.maxStdLeaf, 2u);
        EXPECT_EQ(probe.signature, 0u);
        // Still 0 although the processor offers 0x80000004, because reading stopped at leaf 1,
        // before leaf 0x80000000.
        EXPECT_EQ(probe.maxExtLeaf, 0u);
        EXPECT_EQ(probe.intelLine, 0u); // family 0
        EXPECT_EQ(cpu.cpuidCalls, (std::vector<DWORD>{0, 1}));
    }
    {
        FakeProcessor cpu = intel();
        cpu.faultingLeaves = {0x80000001u};
        CpuProbe probe(cpu);
        // Leaf 1 was read before the fault, so signature 0xF20 still gives family 15 and its class
        // bit. Brand index 9 from the same leaf supplies the name checked below.
        EXPECT_EQ(probe.vendorCode, VENDOR_INTEL | INTEL_FAM15);
        EXPECT_EQ(probe.maxExtLeaf, 0x80000004u);
        EXPECT_EQ(probe.extFeatures, 0u);
        // No brand string was read, so the brand rules name it.
        EXPECT_STREQ(probe.brandString, "Intel(R) Pentium(R) 4 Processor");
    }
}

// The result works like that of strncmp, not like a yes or no: 0 means equal. In both unequal rows
// the first string sorts lower, so they fix -1 for that direction only.
TEST(Identify, VendorEquals) {
    struct Case {
        const char* first;
        const char* second;
        // The most characters to compare. The two Intel spellings differ only in the twelfth, so
        // 12 tells them apart and 11 does not; 0 compares nothing and counts as equal.
        int count;
        int expected;
    } cases[] = {
        {"GenuineIntel", "GenuineIntel", 12, 0},
        {"GenuineIntel", "GenuineIntex", 12, -1},
        {"GenuineIntel", "GenuineIntex", 11, 0},   // only the first `count` count
        {"Genuine\0xxxx", "Genuine\0yyyy", 12, 0}, // a shared NUL ends the comparison
        {"Genuine", "GenuineIntel", 12, -1},
        {"", "", 12, 0},
        {"abc", "xyz", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CpuProbe::VendorEquals(c.first, c.second, c.count), c.expected)
            << c.first << " / " << c.second << " over " << c.count;
}

// Calls IntelBrandName directly, to reach pairs of signature and index that the processor table
// does not cover. Exact signatures come before the index: 0x6B1 is a Celeron even with index 40,
// while 0x6B2 with index 3 is a Pentium III Xeon.
TEST(Identify, BrandRules) {
    struct Case {
        // Raw leaf 1 value: 0xF24 is family 15, model 2, stepping 4. Indexes 14 and 15 mean the
        // mobile Pentium 4 only for model 2; 0xF30 with 14 and 0xF1F with 15 are both Xeons.
        DWORD signature;
        // The rows with 16, 21, 23 and 255 test the gaps around the known indexes: 22 has a name,
        // its neighbours fall back to "Future Processor".
        DWORD index;
        const char* name;
    } cases[] = {
        {0xF20, 14, "Mobile Intel(r) Pentium(r) 4 Processor-M"},
        {0xF2F, 15, "Mobile Intel(r) Pentium(r) 4 Processor-M"},
        {0x10F24, 15, "Mobile Intel(r) Pentium(r) 4 Processor-M"}, // bits 11:0 only
        {0xF24, 13, "Future Processor"},
        {0xF30, 14, "Intel(R) Xeon(tm) Processor"},
        {0xF1F, 15, "Intel(R) Xeon(tm) Processor"},
        {0x6B1, 40, "Intel(R) Celeron(R) Processor"},
        {0x6B2, 3, "Intel(R) Pentium(R) III Xeon Processor"},
        {0x6B0, 22, "Banias Mobile Processor"},
        {0x680, 4, "Intel(R) Pentium(R) III Processor"},
        {0x680, 11, "Intel(R) Xeon(tm) Processor"},
        {0x680, 16, "Future Processor"},
        {0x680, 21, "Future Processor"},
        {0x680, 23, "Future Processor"},
        {0x680, 255, "Future Processor"},
    };
    // The failure message prints the signature in hex, then switches back to decimal, because
    // std::hex would otherwise stay in force for the index.
    for (const Case& c : cases)
        EXPECT_STREQ(IntelBrandName(c.signature, c.index), c.name)
            << std::hex << c.signature << " index " << std::dec << c.index;
}

} // namespace
} // namespace lumisect
