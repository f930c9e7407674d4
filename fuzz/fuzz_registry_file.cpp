// The native registry's file parser on arbitrary text, and a round trip:
// whatever parses, written back, must parse again to the same tree.
#include "harness/counted.h"
#include "platform/posix/registry_text.h"

#include <string>
#include <string_view>

namespace lumisect::fuzz {
namespace {

using registry::Key;

bool SameKey(const Key& a, const Key& b) {
    if (a.Name() != b.Name() || a.Values().size() != b.Values().size() ||
        a.Subkeys().size() != b.Subkeys().size())
        return false;
    for (std::size_t i = 0; i < a.Values().size(); ++i) {
        const auto& x = a.Values()[i];
        const auto& y = b.Values()[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data)
            return false;
    }
    for (std::size_t i = 0; i < a.Subkeys().size(); ++i)
        if (!SameKey(*a.Subkeys()[i], *b.Subkeys()[i]))
            return false;
    return true;
}

} // namespace
} // namespace lumisect::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumisect::registry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Model parsed;
    std::string error;
    if (!ParseRegistryText(text, parsed, &error))
        return 0;
    const std::string written = FormatRegistryText(parsed);
    Model reread;
    if (!ParseRegistryText(written, reread, &error))
        lumisect::fuzz::Fail("a written registry file does not parse");
    for (Hive hive : kHives)
        if (!lumisect::fuzz::SameKey(parsed.Root(hive), reread.Root(hive)))
            lumisect::fuzz::Fail("the round trip changed the registry");
    if (FormatRegistryText(reread) != written)
        lumisect::fuzz::Fail("writing the same registry twice gave different files");
    return 0;
}
