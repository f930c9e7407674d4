// The built DLL as the loader sees it: an image of this build's machine,
// the four entry points by name and ordinal, and imports from the system
// alone (a host has no toolchain runtime DLLs).
#include <gtest/gtest.h>

#if defined(_WIN32)

#include "platform/win32/windows_support.h"

#include <cstring>
#include <set>
#include <string>

namespace lumisect {
namespace {

#if defined(_WIN64)
// The expected values follow the bitness of the test program, because a process can load only a
// DLL of its own machine type.
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC; // PE32+
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

// Maps the module afresh for each test and finds its headers in memory. The loader has already
// placed the sections, so a relative virtual address is simply added to m_base, with no
// translation to file offsets.
class ModuleImage : public ::testing::Test {
protected:
    void SetUp() override {
        m_module = LoadLibraryA(LUMISECT_MODULE_PATH);
        ASSERT_NE(m_module, nullptr);
        m_base = reinterpret_cast<const BYTE*>(m_module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(m_base);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        m_nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(m_base + dos->e_lfanew);
        ASSERT_EQ(m_nt->Signature, IMAGE_NT_SIGNATURE);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when the handle may still
        // be null.
        if (m_module)
            FreeLibrary(m_module);
    }

    // A directory that the image lacks has a zero address and gives null. Without that case the
    // result would point at the DOS header.
    template <typename T> const T* Directory(int entry) const {
        const IMAGE_DATA_DIRECTORY& dir = m_nt->OptionalHeader.DataDirectory[entry];
        return dir.VirtualAddress ? reinterpret_cast<const T*>(m_base + dir.VirtualAddress)
                                  : nullptr;
    }
    const char* Text(DWORD rva) const { return reinterpret_cast<const char*>(m_base + rva); }

    HMODULE m_module = nullptr;
    const BYTE* m_base = nullptr;
    const IMAGE_NT_HEADERS* m_nt = nullptr;
};

TEST_F(ModuleImage, IsADllOfThisBuildsMachine) {
    EXPECT_EQ(m_nt->FileHeader.Machine, kMachine);
    EXPECT_EQ(m_nt->OptionalHeader.Magic, kOptionalMagic);
    EXPECT_TRUE(m_nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(ModuleImage, ExportsTheFourEntryPointsByNameAndOrdinal) {
    const auto* exports = Directory<IMAGE_EXPORT_DIRECTORY>(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ(exports->Base, 1u);
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
    ASSERT_EQ(exports->NumberOfNames, 4u);
    struct Export {
        const char* name;
        WORD ordinal;
    } const expected[] = {{"DllCanUnloadNow", 1},
                          {"DllGetClassObject", 2},
                          {"DllRegisterServer", 3},
                          {"DllUnregisterServer", 4}};
    // The name table and the ordinal table run in parallel: entry i of one belongs to entry i of
    // the other.
    const auto* names = reinterpret_cast<const DWORD*>(m_base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(m_base + exports->AddressOfNameOrdinals);
    for (const Export& want : expected) {
        SCOPED_TRACE(want.name);
        DWORD i = 0;
        // Stops with i equal to NumberOfNames when the name is missing, which the assertion below
        // catches before ordinals[i] is read.
        while (i < exports->NumberOfNames && std::strcmp(Text(names[i]), want.name) != 0)
            ++i;
        ASSERT_LT(i, exports->NumberOfNames) << "not exported by name";
        // The table stores ordinals less the base, so a stored 0 with base 1 is ordinal 1.
        EXPECT_EQ(exports->Base + ordinals[i], want.ordinal);
        // Undecorated, and the name and the ordinal reach the same code.
        const FARPROC byName = GetProcAddress(m_module, want.name);
        EXPECT_NE(byName, nullptr);
        EXPECT_EQ(GetProcAddress(m_module, MAKEINTRESOURCEA(want.ordinal)), byName);
    }
}

TEST_F(ModuleImage, ImportsOnlySystemDlls) {
    const std::set<std::string> system = {"advapi32.dll", "kernel32.dll", "msdmo.dll", "msvcrt.dll",
                                          "ole32.dll",    "oleaut32.dll", "user32.dll"};
    const auto* import = Directory<IMAGE_IMPORT_DESCRIPTOR>(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(import, nullptr);
    int count = 0;
    // The import table carries no count; a descriptor with a zero Name ends it.
    for (; import->Name != 0; ++import, ++count) {
        std::string name = Text(import->Name);
        // DLL names ignore case but the set does not, so KERNEL32.dll has to become kernel32.dll
        // before the lookup.
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        EXPECT_TRUE(system.count(name)) << name << " is not a system DLL";
    }
    // An empty table would pass the loop without checking anything.
    EXPECT_GT(count, 0);
}

} // namespace
} // namespace lumisect

#endif
