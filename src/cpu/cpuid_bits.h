// CPUID and XCR0 bits as the processor makers publish them.
#pragma once

#include "platform/com.h"

namespace lumisect {

// Leaf 1 EDX.
constexpr DWORD LEAF1_EDX_TSC = 1u << 4;
constexpr DWORD LEAF1_EDX_CMOV = 1u << 15;
constexpr DWORD LEAF1_EDX_MMX = 1u << 23;
constexpr DWORD LEAF1_EDX_SSE = 1u << 25;
constexpr DWORD LEAF1_EDX_SSE2 = 1u << 26;
constexpr DWORD LEAF1_EDX_HTT = 1u << 28;

// Leaf 1 ECX.
constexpr DWORD LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr DWORD LEAF1_ECX_AVX = 1u << 28;

// Leaf 7 (subleaf 0) EBX.
constexpr DWORD LEAF7_EBX_AVX2 = 1u << 5;
constexpr DWORD LEAF7_EBX_AVX512F = 1u << 16;
constexpr DWORD LEAF7_EBX_AVX512BW = 1u << 30;

// Leaf 0x80000001 EDX.
constexpr DWORD EXT1_EDX_CMOV = 1u << 15;
constexpr DWORD EXT1_EDX_MMXEXT = 1u << 22;
constexpr DWORD EXT1_EDX_3DNOWEXT = 1u << 30;
constexpr DWORD EXT1_EDX_3DNOW = 1u << 31;

// XCR0: the register state the operating system saves and restores.
constexpr DWORD XCR0_SSE = 1u << 1;
constexpr DWORD XCR0_AVX = 1u << 2;
constexpr DWORD XCR0_OPMASK = 1u << 5;
constexpr DWORD XCR0_ZMM_HI256 = 1u << 6;
constexpr DWORD XCR0_HI16_ZMM = 1u << 7;

} // namespace lumisect
