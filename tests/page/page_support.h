// What the settings page's tests share: the two modules loaded as a host
// loads them, effect objects and pages made through their class objects,
// a page site that records its calls, stand-in objects, a parent window and
// the page's trackbars.
#pragma once

#include "platform/com_ptr.h"
#include "platform/dmo.h"

#include "lumisect/lumisect.hpp"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumisect::page_test {

// Loads a module once for the program's life and hands out its exports.
class LoadedModule {
public:
    explicit LoadedModule(const wchar_t* path);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HMODULE Handle() const { return m_module; }
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) const;
    HRESULT CanUnloadNow() const { return Call("DllCanUnloadNow"); }
    HRESULT Register() const { return Call("DllRegisterServer"); }
    HRESULT Unregister() const { return Call("DllUnregisterServer"); }

private:
    HRESULT Call(const char* name) const;
    HMODULE m_module;
};

const LoadedModule& PageModule();
const LoadedModule& EffectModule();

// A new object of the module's class, asked for `iid`.
ComPtr<IPropertyPage> MakePage();
ComPtr<IUnknown> MakeEffect();

// Scale and Intensity through ILumisect.
struct Values {
    LONG scale;
    LONG intensity;
    bool operator==(const Values&) const = default;
};
void PrintTo(const Values& values, std::ostream* out);
Values ReadValues(IUnknown* object);
void WriteValues(IUnknown* object, const Values& values);

// The object's count of references, found by adding one and taking it away.
ULONG References(IUnknown* object);

// Records OnStatusChange; answers nothing else but IUnknown.
class RecordingSite final : public IPropertyPageSite {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE OnStatusChange(DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* locale) override;
    HRESULT STDMETHODCALLTYPE GetPageContainer(IUnknown** container) override;
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* message) override;

    LONG refs = 1;
    std::vector<DWORD> statusChanges;
};

// An object with the effect's parameters through IMediaParams only, passed
// on to an effect; its writes can be made to fail.
class ParamsOnly final : public IMediaParams {
public:
    explicit ParamsOnly(IUnknown* effect);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE GetParam(DWORD index, MP_DATA* value) override;
    HRESULT STDMETHODCALLTYPE SetParam(DWORD index, MP_DATA value) override;
    HRESULT STDMETHODCALLTYPE AddEnvelope(DWORD, DWORD, MP_ENVELOPE_SEGMENT*) override;
    HRESULT STDMETHODCALLTYPE FlushEnvelope(DWORD, REFERENCE_TIME, REFERENCE_TIME) override;
    HRESULT STDMETHODCALLTYPE SetTimeFormat(GUID, MP_TIMEDATA) override;

    LONG refs = 1;
    HRESULT writeResult = S_OK; // a failure here is returned, nothing written

private:
    ComPtr<IMediaParams> m_effect;
};

// Answers IUnknown and nothing else.
class Stranger final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    LONG refs = 1;
};

// A visible top-level window to hold an activated page.
class ParentWindow {
public:
    ParentWindow();
    ~ParentWindow();
    ParentWindow(const ParentWindow&) = delete;
    ParentWindow& operator=(const ParentWindow&) = delete;
    HWND Get() const { return m_window; }

private:
    HWND m_window;
};

// One window for the whole program: Wine takes a moment over each top-level
// window that goes away while no window manager runs.
const ParentWindow& SharedParent();

// Runs the thread's messages for a moment (the windows paint).
void PumpMessages(DWORD milliseconds = 50);

// The page's dialog: the one child of `parent` that holds the trackbars.
HWND PageDialog(HWND parent);
HWND Trackbar(HWND dialog, int id);
LONG Position(HWND trackbar);
// The user moves the trackbar: its new position, then the notification the
// control sends its parent.
void MoveTrackbar(HWND trackbar, LONG position, WORD code = TB_THUMBPOSITION);

// The pixels of a window (with its frame) as 24-bit rows, bottom-up.
struct Picture {
    LONG width = 0;
    LONG height = 0;
    std::vector<BYTE> rows;
    size_t DistinctColours() const;
};
Picture Capture(HWND window);
bool WriteBmp(const Picture& picture, const std::string& path);

// The settings root of this program's effect objects, removed at its end.
inline constexpr char kSettingsRoot[] = "Software\\LumisectTest\\page";

} // namespace lumisect::page_test
