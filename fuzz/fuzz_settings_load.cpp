// The effect's settings load on arbitrary stored values: "Scale",
// "Intensity", "Merit" and "CPUCHECK" with any type and size, in the user's
// and the machine-wide key, under any system class; or a store file of
// arbitrary text. An object is made from it, given a picture and run over a
// frame: Scale must stay within 0..100, the processed stretch within the line,
// and a store file that does not parse must come out byte for byte as it went
// in.
#include "harness/counted.h"
#include "harness/effect_object.h"
#include "platform/posix/registry_text.h"
#include "support/video_type.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace lumisect::fuzz {
namespace {

using registry::Hive;
using registry::Model;

constexpr const char* kRoot = "Software\\LumisectFuzz";
constexpr const char* kVersions[] = {"2.10.0", "2.4.0",  "2.5.0", "1.4.10",
                                     "1.4.0",  "2.3.51", "0.3.11"};

std::string StoreFile() {
    return std::getenv("LUMISECT_REGISTRY");
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

registry::Path Split(const std::string& path) {
    registry::Path out;
    std::stringstream s(path);
    for (std::string part; std::getline(s, part, '\\');)
        out.push_back(part);
    return out;
}

void StoreValue(FuzzedDataProvider& in, Model& model, Hive hive, const std::string& key,
                const char* name) {
    DWORD type;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
    case 1:
        type = REG_DWORD;
        break;
    case 2:
        type = REG_SZ;
        break;
    case 3:
        type = REG_BINARY;
        break;
    default:
        type = in.ConsumeIntegral<DWORD>();
    }
    const std::size_t size = in.ConsumeBool() ? 4 : in.ConsumeIntegralInRange<std::size_t>(0, 12);
    const auto bytes = in.ConsumeBytes<BYTE>(size);
    model.Create(hive, Split(key), nullptr).SetValue(name, type, bytes.data(), bytes.size());
}

// A store written from values the input chooses.
std::string ChosenStore(FuzzedDataProvider& in) {
    Model model;
    const std::string effectKey = std::string(kRoot) + "\\Lumisect";
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
        for (const char* name : {"Scale", "Intensity", "Merit"})
            if (in.ConsumeBool())
                StoreValue(in, model, hive, effectKey, name);
        if (in.ConsumeBool())
            StoreValue(in, model, hive, kRoot, "CPUCHECK");
    }
    return registry::FormatRegistryText(model);
}

void CheckFrame(EffectObject& effect) {
    lumisect::Lumisect& e = effect.Object();
    if (e.m_scale < 0 || e.m_scale > 100)
        Fail("stored Scale reached the object outside 0..100");
    // A small YUY2 picture, then one frame in place against a guard page.
    constexpr LONG kWidth = 36, kHeight = 3;
    const testing::VideoType type({.width = kWidth, .height = kHeight});
    if (effect.MediaObject()->SetOutputType(0, type.get(), 0) != S_OK ||
        effect.MediaObject()->SetInputType(0, type.get(), 0) != S_OK)
        Fail("a plain YUY2 type refused");
    if (std::uint64_t{e.m_processStart} + e.m_processLength > 2 * kWidth)
        Fail("processed stretch outside the line");
    testing::GuardedBytes frame(type.FrameBytes());
    if (!frame.data())
        Fail("no memory for a frame");
    std::memset(frame.data(), 0x5A, frame.size());
    effect.InPlace()->Process(static_cast<ULONG>(frame.size()), frame.data(), 0, 0);
}

} // namespace
} // namespace lumisect::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lumisect::testing::UseScratchSettings();
    setenv("__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4", lumisect::fuzz::kRoot, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumisect::fuzz;
    FuzzedDataProvider in(data, size);
    setenv("LUMISECT_WINDOWS_VERSION",
           kVersions[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kVersions) - 1)], 1);
    const bool raw = in.ConsumeProbability<float>() < 0.25f;
    const bool mmx = in.ConsumeBool();
    const std::string text = raw ? in.ConsumeRemainingBytesAsString() : ChosenStore(in);
    const std::string file = StoreFile();
    WriteFile(file, text);
    lumisect::registry::Model model;
    const bool parses = lumisect::registry::ParseRegistryText(text, model);
    {
        EffectObject effect(mmx, 0);
        CheckFrame(effect);
    }
    if (!parses && ReadFile(file) != text)
        Fail("a store file that does not parse was changed");
    return 0;
}
