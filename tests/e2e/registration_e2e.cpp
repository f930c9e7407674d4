// End to end under Wine, as an installer and a host use the DLL: regsvr32
// registers it, a host finds it by category, creates it and runs a frame
// through it, finds its type library, and regsvr32 /u removes it.
//   registration_e2e.exe <path of Lumisect.dll>
#include "effect/guids.h"
#include "host_support.h"
#include "params/plugin_interfaces.h"
#include "platform/dmo_registry.h"
#include "support/media_buffer.h"
#include "support/video_type.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace lumisect;
using namespace lumisect::e2e;

// The effect must already be at Scale and Intensity 100, which CheckHost sees to. YUY2 takes two
// bytes a pixel, so 16 x 4 pixels fill 128 bytes, and both streams get the same type.
void CheckFrame(IMediaObject* effect) {
    constexpr LONG kWidth = 16, kHeight = 4;
    constexpr DWORD kSize = kWidth * kHeight * 2;
    const testing::VideoType type({.width = kWidth, .height = kHeight});
    Check(effect->SetInputType(0, type.get(), 0) == S_OK, "SetInputType YUY2");
    Check(effect->SetOutputType(0, type.get(), 0) == S_OK, "SetOutputType YUY2");

    testing::TestBuffer in(kSize), out(kSize);
    // Steps of 7, wrapped to a byte, give 3, 10, 17 and so on with no value twice in 128 bytes, so
    // a chroma byte that lands in the wrong place shows. The luma values lie on both sides of
    // 0x80.
    for (DWORD i = 0; i < kSize; ++i)
        in.data()[i] = static_cast<BYTE>(i * 7 + 3);
    in.SetLength(kSize);
    Check(effect->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, 1000, 0) == S_OK,
          "ProcessInput");
    DMO_OUTPUT_DATA_BUFFER output = {};
    output.pBuffer = &out;
    DWORD status = 0;
    Check(effect->ProcessOutput(0, 1, &output, &status) == S_OK, "ProcessOutput");
    Check(out.length() == kSize, "whole frame out");
    Check((output.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) && output.rtTimestamp == 1000,
          "time stamp carried");
    // Chroma passes; luma keeps its top bit and loses the same low bits
    // everywhere (Scale and Intensity 100).
    bool chroma = true, luma = true;
    const BYTE* got = out.data();
    const BYTE* given = in.data();
    // The low bits depend on the kernel: 0x00 without MMX, 0x3F with it. They are therefore read
    // from the first luma byte, and every other luma byte is held to that.
    const BYTE low = got[0] & 0x7F;
    for (DWORD i = 0; i < kSize; ++i) {
        if (i % 2)
            chroma = chroma && got[i] == given[i];
        else
            luma = luma && (got[i] & 0x80) == (given[i] & 0x80) && (got[i] & 0x7F) == low;
    }
    Check(chroma, "chroma unchanged");
    Check(luma, "luma posterized");
}

void CheckHost() {
    IMediaObject* effect = nullptr;
    HRESULT hr = CoCreateInstance(ids::CLSID_Lumisect, nullptr, CLSCTX_INPROC_SERVER,
                                  ids::IID_IMediaObject, reinterpret_cast<void**>(&effect));
    Check(hr == S_OK && effect, "CoCreateInstance gives IMediaObject");
    if (!effect)
        return;
    ILumisect* control = nullptr;
    // Scale 100 makes the whole line the processed stretch, which the luma check relies on. The
    // control pointer is released here so that the last Release below can bring the count to zero.
    if (SUCCEEDED(effect->QueryInterface(ids::IID_ILumisect, reinterpret_cast<void**>(&control)))) {
        control->put_scale(100);
        control->put_Intensity(100);
        control->Release();
    }
    CheckFrame(effect);
    Check(effect->Release() == 0, "released");
}

} // namespace

// The steps depend on each other: the lookups and the frame need the registration, and the removal
// checks come last. The exit code is 2 for wrong arguments, 1 when a check failed and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: registration_e2e <Lumisect.dll>\n");
        return 2;
    }
    // Settings of this run stay under a root of its own.
    RegistrationTurn turn("Software\\LumisectTest\\e2e");
    // An apartment thread matches the ThreadingModel the class registers, so COM creates the
    // object on this thread and calls reach it without a proxy.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    const std::string dll = argv[1];
    const std::string classKey = "CLSID\\{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}";
    const std::string inproc = classKey + "\\InprocServer32";
    // The DMO key holds the class id without braces, unlike the CLSID key. Registry key names
    // ignore case, so 4b12 and 4B12 name the same class.
    const char* dmoKey = "DirectShow\\MediaObjects\\CD5E2918-D0B6-4B12-9C35-CF8B64FCD137";
    const auto text = [](const std::string& path, const char* name = nullptr) {
        return ReadText(HKEY_CLASSES_ROOT, path, name);
    };
    const auto exists = [](const std::string& path) { return KeyExists(HKEY_CLASSES_ROOT, path); };

    Check(RunRegsvr32("/s \"" + dll + "\"") == 0, "regsvr32 /s succeeds");
    Check(text(classKey) == "Lumisect Class", "class name");
    // The argument may be a relative path, so its full form is compared, and without regard to
    // case, as Windows treats paths.
    Check(_stricmp(text(inproc).c_str(), FullPath(dll).c_str()) == 0, "InprocServer32 is the DLL");
    Check(text(inproc, "ThreadingModel") == "Apartment", "ThreadingModel");
    Check(text(classKey + "\\TypeLib") == "{6211078C-CBB9-4de8-A20E-7633EA68E547}", "TypeLib");
    Check(text(classKey + "\\Version") == "1.0", "Version");
    Check(exists(classKey + "\\Implemented Categories\\{B4550858-0EF7-40C6-BA73-8DFB4B018341}"),
          "implemented category");
    Check(!exists("CLSID\\{C6500C31-69B0-4656-810E-BE294EDA2C42}"),
          "property page class not registered");

    Check(FoundByCategory(), "DMOEnum finds the effect");
    WCHAR name[80] = {};
    Check(DMOGetName(ids::CLSID_Lumisect, name) == S_OK &&
              std::wcscmp(name, L"Quorvane Abstract") == 0,
          "DMOGetName");
    // Room for four types each way lets a surplus type show in the counts. The first entries are
    // read only after both counts are known to be 1.
    DMO_PARTIAL_MEDIATYPE in[4], out[4];
    ULONG inCount = 0, outCount = 0;
    Check(DMOGetTypes(ids::CLSID_Lumisect, 4, &inCount, in, 4, &outCount, out) == S_OK &&
              inCount == 1 && outCount == 1 && GuidEquals(in[0].type, ids::MEDIATYPE_Video) &&
              GuidEquals(in[0].subtype, ids::MEDIASUBTYPE_YUY2) &&
              GuidEquals(out[0].type, ids::MEDIATYPE_Video) &&
              GuidEquals(out[0].subtype, ids::MEDIASUBTYPE_YUY2),
          "DMOGetTypes: one video/YUY2 pair each way");

    CheckHost();

    ITypeLib* library = nullptr;
    Check(LoadRegTypeLib(ids::LIBID_ILumisectLib, 1, 0, 0, &library) == S_OK,
          "LoadRegTypeLib finds the type library");
    if (library)
        library->Release();

    // The effect and the type library have been released by now, so COM can let go of the DLL
    // before it is unregistered.
    CoFreeUnusedLibraries();
    Check(RunRegsvr32("/s /u \"" + dll + "\"") == 0, "regsvr32 /u succeeds");
    Check(!exists(dmoKey) && !FoundByCategory(), "DMO entry removed");
    Check(!exists(classKey), "class key removed");

    CoUninitialize();
    std::printf("%d failure(s)\n", Failures());
    return Failures() ? 1 : 0;
}
