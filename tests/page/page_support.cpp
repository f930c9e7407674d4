/*
 * Stands in for the host that shows a settings page: it makes the page and the effect, gives the
 * page a site and a parent window, works its trackbars and takes pictures of the result. Objects
 * come straight from the built modules' class factories, and each module is loaded on first use
 * and kept until the program ends. For the controls, PageDialog finds the window that Trackbar
 * then searches, and MoveTrackbar acts on what Trackbar returns. Capture, DistinctColours and
 * WriteBmp share one pixel layout: 24-bit rows, bottom row first, each padded to four bytes.
 */
#include "page_support.h"

#include "page/page_module.h"

#include "platform/library.h"
#include "platform/published_ids.h"
#include "resources/resource_ids.h"

#include <cstdio>
#include <set>

namespace lumisect::page_test {
namespace {

// The Windows form of the built modules' paths, given by the build.
const wchar_t kPagePath[] = LUMISECT_PAGE_PATH;
const wchar_t kEffectPath[] = LUMISECT_EFFECT_PATH;

const wchar_t kParentClass[] = L"LumisectPageTestParent";

// Asks the module itself for the factory, so the class need not be registered. A failure at either
// step shows as a null pointer, which callers have to check before use.
template <typename T> ComPtr<T> MakeFrom(const LoadedModule& module, REFCLSID clsid, REFIID iid) {
    ComPtr<IClassFactory> factory;
    ComPtr<T> object;
    if (SUCCEEDED(module.GetClassObject(clsid, ids::IID_IClassFactory, factory.PutVoid())))
        factory->CreateInstance(nullptr, iid, object.PutVoid());
    return object;
}

} // namespace

// A failed load leaves m_module null; GetClassObject and Call then answer E_FAIL, and the
// destructor has nothing to free.
LoadedModule::LoadedModule(const wchar_t* path) : m_module(LoadLibraryW(path)) {}

LoadedModule::~LoadedModule() {
    if (m_module)
        FreeLibrary(m_module);
}

// E_FAIL also covers a module without the export. In that case ppv is not written, so the caller's
// pointer should start out null.
HRESULT LoadedModule::GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) const {
    using Fn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto fn = m_module ? ProcAs<Fn>(m_module, "DllGetClassObject") : nullptr;
    return fn ? fn(clsid, iid, ppv) : E_FAIL;
}

// For exports that take no arguments and return an HRESULT; the cast fits no other kind.
HRESULT LoadedModule::Call(const char* name) const {
    auto fn = m_module ? ProcAs<HRESULT(WINAPI*)()>(m_module, name) : nullptr;
    return fn ? fn() : E_FAIL;
}

const LoadedModule& PageModule() {
    // Loaded at the first call and freed when the program's statics are destroyed. Objects made
    // from the module have to be released before that, as their code goes with it.
    static const LoadedModule module(kPagePath);
    return module;
}

const LoadedModule& EffectModule() {
    static const LoadedModule module(kEffectPath);
    return module;
}

ComPtr<IPropertyPage> MakePage() {
    return MakeFrom<IPropertyPage>(PageModule(), ids::CLSID_LumisectPropPage, IID_IPropertyPage);
}

ComPtr<IUnknown> MakeEffect() {
    return MakeFrom<IUnknown>(EffectModule(), ids::CLSID_Lumisect, ids::IID_IUnknown);
}

void PrintTo(const Values& values, std::ostream* out) {
    *out << "{scale " << values.scale << ", intensity " << values.intensity << "}";
}

Values ReadValues(IUnknown* object) {
    ComPtr<ILumisect> control;
    // The -1s remain when the object does not offer ILumisect, so a comparison with real settings
    // fails and shows that nothing was read.
    Values values = {-1, -1};
    if (control.QueryFrom(object, ids::IID_ILumisect)) {
        control->get_scale(&values.scale);
        control->get_Intensity(&values.intensity);
    }
    return values;
}

// A failed ASSERT leaves this function but not the test that called it; the failure is recorded
// and the caller goes on.
void WriteValues(IUnknown* object, const Values& values) {
    ComPtr<ILumisect> control;
    ASSERT_TRUE(control.QueryFrom(object, ids::IID_ILumisect));
    ASSERT_EQ(control->put_scale(values.scale), S_OK);
    ASSERT_EQ(control->put_Intensity(values.intensity), S_OK);
}

// Release returns the count that is left, so the pair reads it without changing it: a count of 2
// goes to 3 and back, and 2 is returned.
ULONG References(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

HRESULT STDMETHODCALLTYPE RecordingSite::QueryInterface(REFIID riid, void** ppv) {
    return page::AnswerOnly(static_cast<IPropertyPageSite*>(this), IID_IPropertyPageSite, riid,
                            ppv);
}

// Keeps the flags in order of arrival, so a test can check how often the page reported a change as
// well as what it reported.
HRESULT STDMETHODCALLTYPE RecordingSite::OnStatusChange(DWORD flags) {
    statusChanges.push_back(flags);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RecordingSite::GetLocaleID(LCID* locale) {
    if (!locale)
        return E_POINTER;
    *locale = 0x409;
    return S_OK;
}

// The out pointer is cleared even though the call fails, as COM callers expect.
HRESULT STDMETHODCALLTYPE RecordingSite::GetPageContainer(IUnknown** container) {
    if (container)
        *container = nullptr;
    return E_NOTIMPL;
}

// S_FALSE tells the page that its site did not use the key, so the page handles it itself.
HRESULT STDMETHODCALLTYPE RecordingSite::TranslateAccelerator(MSG*) {
    return S_FALSE;
}

// The effect has to offer IMediaParams: GetParam and SetParam go through m_effect without checking
// it.
ParamsOnly::ParamsOnly(IUnknown* effect) {
    m_effect.QueryFrom(effect, ids::IID_IMediaParams);
}

HRESULT STDMETHODCALLTYPE ParamsOnly::QueryInterface(REFIID riid, void** ppv) {
    return page::AnswerOnly(static_cast<IMediaParams*>(this), ids::IID_IMediaParams, riid, ppv);
}

HRESULT STDMETHODCALLTYPE ParamsOnly::GetParam(DWORD index, MP_DATA* value) {
    return m_effect->GetParam(index, value);
}

// A failure code in writeResult is returned without reaching the effect, so a test can make writes
// fail while the effect keeps its values. With a success code the call is passed on.
HRESULT STDMETHODCALLTYPE ParamsOnly::SetParam(DWORD index, MP_DATA value) {
    return FAILED(writeResult) ? writeResult : m_effect->SetParam(index, value);
}

// Envelopes and time formats are refused; parameters can be read and written through this object
// and nothing more.
HRESULT STDMETHODCALLTYPE ParamsOnly::AddEnvelope(DWORD, DWORD, MP_ENVELOPE_SEGMENT*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ParamsOnly::FlushEnvelope(DWORD, REFERENCE_TIME, REFERENCE_TIME) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ParamsOnly::SetTimeFormat(GUID, MP_TIMEDATA) {
    return E_NOTIMPL;
}

// Names IUnknown as its sole interface, for tests of an object that has neither ILumisect nor
// IMediaParams to offer.
HRESULT STDMETHODCALLTYPE Stranger::QueryInterface(REFIID riid, void** ppv) {
    return page::AnswerOnly(static_cast<IUnknown*>(this), ids::IID_IUnknown, riid, ppv);
}

ParentWindow::ParentWindow() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    // A window class takes a system colour as its index plus one.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kParentClass;
    RegisterClassW(&windowClass); // fails harmlessly once it exists
    // WS_EX_CONTROLPARENT lets the Tab key move into the controls of the page inside. The window
    // is visible from the start, since Capture copies what is on display.
    m_window = CreateWindowExW(WS_EX_CONTROLPARENT, kParentClass, L"Page test",
                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 420, 280, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    EXPECT_NE(m_window, nullptr);
}

ParentWindow::~ParentWindow() {
    if (m_window)
        DestroyWindow(m_window);
}

const ParentWindow& SharedParent() {
    // Created on the first caller's thread and destroyed at exit. Windows delivers a window's
    // messages to the thread that made it, so that thread must also be the one that pumps.
    static const ParentWindow window;
    return window;
}

void PumpMessages(DWORD milliseconds) {
    // The end time may wrap past zero, so the loop looks at the signed difference. With end at 5
    // and the clock at 0xFFFFFFFB, the difference is 10 and the loop goes on, where a plain
    // comparison would stop it. Even for 0 milliseconds the queue is emptied once.
    const DWORD end = GetTickCount() + milliseconds;
    do {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Gives up the processor between rounds; input that arrives meanwhile waits for the next
        // one.
        Sleep(5);
    } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

namespace {

// Recognises the page's dialog by its two trackbars, not by class or title. Returning FALSE ends
// the enumeration, so the first match is kept.
BOOL CALLBACK HoldsTheTrackbars(HWND child, LPARAM found) {
    if (GetDlgItem(child, IDC_SCALE) && GetDlgItem(child, IDC_INTENSITY)) {
        *reinterpret_cast<HWND*>(found) = child;
        return FALSE;
    }
    return TRUE;
}

} // namespace

HWND PageDialog(HWND parent) {
    HWND found = nullptr;
    // The enumeration also visits children of children, so the dialog is found however deep the
    // page put it. Without a match the result is null.
    EnumChildWindows(parent, HoldsTheTrackbars, reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND Trackbar(HWND dialog, int id) {
    return GetDlgItem(dialog, id);
}

LONG Position(HWND trackbar) {
    return static_cast<LONG>(SendMessageW(trackbar, TBM_GETPOS, 0, 0));
}

void MoveTrackbar(HWND trackbar, LONG position, WORD code) {
    // Setting the position does not notify the parent, so the scroll message a user's drag would
    // cause is sent by hand. The position comes first because the handler may read it from the
    // control. Both calls return after the page has dealt with them.
    SendMessageW(trackbar, TBM_SETPOS, TRUE, position);
    SendMessageW(GetParent(trackbar), WM_HSCROLL, MAKEWPARAM(code, position),
                 reinterpret_cast<LPARAM>(trackbar));
}

size_t Picture::DistinctColours() const {
    std::set<DWORD> colours;
    // Rows are padded to a multiple of four bytes: a width of 5 has 15 bytes of colour, 15 + 3 =
    // 18, and clearing the low two bits gives 16.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < width; ++x) {
            const BYTE* p = &rows[y * stride + x * 3];
            // Packs a pixel's three bytes into one number as the set's key; the padding at the
            // row's end is never looked at.
            colours.insert(p[0] | p[1] << 8 | p[2] << 16);
        }
    return colours.size();
}

Picture Capture(HWND window) {
    Picture picture;
    RECT rect;
    if (!GetWindowRect(window, &rect))
        return picture;
    picture.width = rect.right - rect.left;
    picture.height = rect.bottom - rect.top;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = picture.width;
    // A positive height means that the bottom row comes first, the order WriteBmp needs for its
    // file.
    info.bmiHeader.biHeight = picture.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    // The window's DC covers caption and borders as well, matching the rectangle the size was
    // taken from.
    HDC screen = GetWindowDC(window);
    HDC memory = CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, picture.width, picture.height, screen, 0, 0, SRCCOPY);
        // GDI may queue drawing calls; the bitmap's memory can be read once they have been carried
        // out.
        GdiFlush();
        const size_t stride = (static_cast<size_t>(picture.width) * 3 + 3) & ~size_t{3};
        const BYTE* first = static_cast<const BYTE*>(bits);
        picture.rows.assign(first, first + stride * picture.height);
        // A bitmap cannot be deleted while it is selected into a DC, so the previous one goes back
        // first.
        SelectObject(memory, previous);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(window, screen);
    return picture;
}

bool WriteBmp(const Picture& picture, const std::string& path) {
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = picture.width;
    header.biHeight = picture.height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    file.bfType = 0x4D42; // "BM"
    // The pixels follow the two headers directly: 14 + 40 = 54 bytes. A 100x50 picture has rows of
    // 300 bytes, so its file size is 54 + 15000 = 15054.
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + picture.rows.size());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    // Stops at the first write that falls short.
    const bool written =
        std::fwrite(&file, sizeof file, 1, out) == 1 &&
        std::fwrite(&header, sizeof header, 1, out) == 1 &&
        std::fwrite(picture.rows.data(), 1, picture.rows.size(), out) == picture.rows.size();
    // The close is evaluated first, so the file is closed even after a failed write. Its result
    // counts too, because buffered bytes may reach the disk only then.
    return std::fclose(out) == 0 && written;
}

} // namespace lumisect::page_test
