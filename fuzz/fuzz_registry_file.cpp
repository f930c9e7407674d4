// The native registry's file parser on arbitrary text, and a round trip:
// whatever parses, written back in its own form (and, when it can be, in the
// registry editor's UTF-16), must parse again to the same tree.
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

bool SameModel(const registry::Model& a, const registry::Model& b) {
    for (registry::Hive hive : registry::kHives)
        if (!SameKey(a.Root(hive), b.Root(hive)))
            return false;
    return true;
}

// `model` written in `encoding` parses again to the same tree, in the same form.
void CheckRoundTrip(const registry::Model& model, registry::FileEncoding encoding,
                    const std::string& written) {
    registry::Model reread;
    std::string error;
    registry::FileEncoding found;
    if (!registry::ParseRegistryText(written, reread, &error, &found))
        Fail("a written registry file does not parse");
    if (found != encoding)
        Fail("a written registry file reads back in another form");
    if (!SameModel(model, reread))
        Fail("the round trip changed the registry");
    std::string again;
    if (!registry::FormatRegistryText(reread, encoding, &again) || again != written)
        Fail("writing the same registry twice gave different files");
}

} // namespace
} // namespace lumisect::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumisect::registry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Model parsed;
    std::string error;
    FileEncoding encoding;
    if (!ParseRegistryText(text, parsed, &error, &encoding))
        return 0;
    // What was read can always be written back in the form it came in.
    std::string written;
    if (!FormatRegistryText(parsed, encoding, &written))
        lumisect::fuzz::Fail("a registry file cannot be written back in its own form");
    lumisect::fuzz::CheckRoundTrip(parsed, encoding, written);
    if (encoding == FileEncoding::EightBit &&
        FormatRegistryText(parsed, FileEncoding::Utf16Le, &written))
        lumisect::fuzz::CheckRoundTrip(parsed, FileEncoding::Utf16Le, written);
    return 0;
}
