// The registry-script interpreter with arbitrary scripts and module paths.
// Half the inputs run the module's own class script with an arbitrary module
// path: registering must write that path unchanged as the server's file name
// and unregistering must take the class key away again. The other half are
// arbitrary scripts, parsed and, when they parse, registered and unregistered
// against the native store in a scratch file; the store must stay readable.
#include "harness/counted.h"
#include "platform/posix/registry_text.h"
#include "server/registrar.h"
#include "support/scratch_settings.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fstream>
#include <iterator>
#include <string>

namespace lumisect::fuzz {
namespace {

constexpr const char* kClassKey = "CLSID\\{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}";

std::string g_classScript;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A path as the system could give it: no control characters, at most 259.
std::string ModulePath(FuzzedDataProvider& in) {
    std::string path = in.ConsumeRandomLengthString(259);
    for (char& c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    return path;
}

// The caller's side of the contract: the path becomes one quoted text.
std::string Quoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

bool ReadDefault(const std::string& key, std::string* text) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1, type = 0;
    const LSTATUS status =
        RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return false;
    *text = buffer;
    return true;
}

bool KeyExists(const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

void StoreStillReadable() {
    registry::Model model;
    if (!registry::ParseRegistryText(ReadFile(std::getenv("LUMISECT_REGISTRY")), model))
        Fail("the store file no longer parses");
}

void ClassScript(FuzzedDataProvider& in) {
    const std::string path = ModulePath(in);
    const std::string quoted = Quoted(path);
    const std::vector<registrar::Replacement> replacements = {{"Module", quoted}};
    if (registrar::RunScript(g_classScript, replacements, true) != S_OK)
        Fail("the class script did not register for a plain module path");
    std::string written;
    if (!ReadDefault(std::string(kClassKey) + "\\InprocServer32", &written) || written != path)
        Fail("the module path was not written unchanged");
    if (registrar::RunScript(g_classScript, replacements, false) != S_OK)
        Fail("the class script did not unregister");
    if (KeyExists(kClassKey))
        Fail("the class key is still there after unregistering");
}

void AnyScript(FuzzedDataProvider& in) {
    const std::string path = ModulePath(in);
    const std::string quoted = Quoted(path);
    const std::string script = in.ConsumeRemainingBytesAsString();
    const std::vector<registrar::Replacement> replacements = {{"Module", quoted}};
    std::string expanded;
    std::vector<registrar::HiveNode> tree;
    if (registrar::Expand(script, replacements, &expanded) != S_OK ||
        registrar::Parse(expanded, &tree) != S_OK)
        return;
    registrar::Apply(tree, true);
    registrar::Apply(tree, false);
    StoreStillReadable();
}

} // namespace
} // namespace lumisect::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lumisect::testing::UseScratchSettings();
    lumisect::fuzz::g_classScript =
        lumisect::fuzz::ReadFile(LUMISECT_SOURCE_DIR "/src/resources/Lumisect.rgs");
    if (lumisect::fuzz::g_classScript.empty())
        lumisect::fuzz::Fail("the class script is missing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        lumisect::fuzz::ClassScript(in);
    else
        lumisect::fuzz::AnyScript(in);
    return 0;
}
