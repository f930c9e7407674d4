/*
 * Implements the property page that edits Scale and Intensity with two trackbars. SetObjects takes
 * the objects and reads the first one, Activate builds the dialog from the current values,
 * OnScroll records a user's change and marks the page dirty, and Apply writes the values to the
 * objects. The values and the dirty mark live in the page rather than in the window, so pending
 * changes outlast Deactivate and a later Activate. A live page holds one module lock.
 */
#include "page/settings_page.h"

#include "page/page_module.h"
#include "platform/abi_edge.h"
#include "platform/published_ids.h"
#include "resources/resource_ids.h"

#include <commctrl.h>

#include <cwchar>
#include <new>
#include <utility>

namespace lumisect::page {
namespace {

constexpr UINT IDS_PAGE_TITLE = 106; // "Lumisect Settings"
constexpr int kTickSpacing = 10;

// The dialog template cannot be created while the trackbar window class is unknown, so both places
// that create the dialog call this first.
bool TrackbarsRegistered() {
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_BAR_CLASSES};
    return InitCommonControlsEx(&classes) != FALSE;
}

HRESULT LastError() {
    // An error code of 0 would turn into S_OK and make a failed call look successful, hence E_FAIL
    // for that case.
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The measured copy gets this empty procedure instead of DialogProc, which would expect a page in
// lParam and store the temporary window in it.
INT_PTR CALLBACK MeasureProc(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// The template's size in pixels, as the dialog manager lays it out with its
// font: a hidden copy is made and measured.
HRESULT TemplateSize(SIZE* size) {
    if (!TrackbarsRegistered())
        return E_FAIL;
    HWND dialog = CreateDialogParamW(Instance(), MAKEINTRESOURCEW(IDD_LUMISECTPROPPAGE),
                                     GetDesktopWindow(), MeasureProc, 0);
    if (!dialog)
        return LastError();
    RECT rect = {};
    GetWindowRect(dialog, &rect);
    DestroyWindow(dialog);
    *size = {rect.right - rect.left, rect.bottom - rect.top};
    return S_OK;
}

// The caller of GetPageInfo frees the title with CoTaskMemFree, so it must come from the COM
// allocator. The size includes the terminator: 17 characters take 18 x 2 = 36 bytes. Returns null
// when the allocation fails.
LPOLESTR TaskString(const wchar_t* text) {
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (copy)
        std::memcpy(copy, text, bytes);
    return copy;
}

void SetUpTrackbar(HWND trackbar, LONG value) {
    // The range goes in before the position, because the control limits a position to its range.
    SendMessageW(trackbar, TBM_SETRANGE, FALSE, MAKELPARAM(0, 100));
    SendMessageW(trackbar, TBM_SETTICFREQ, kTickSpacing, 0);
    SendMessageW(trackbar, TBM_SETPAGESIZE, 0, kTickSpacing);
    SendMessageW(trackbar, TBM_SETPOS, TRUE, value);
}

} // namespace

SettingsPage::SettingsPage() {
    LockModule();
}

SettingsPage::~SettingsPage() {
    // The window goes before the module lock is given up, because DialogProc, which is code of
    // this module, still runs for WM_DESTROY.
    if (m_dialog)
        DestroyWindow(m_dialog);
    UnlockModule();
}

HRESULT SettingsPage::Create(REFIID riid, void** ppv) {
    auto* page = new (std::nothrow) SettingsPage();
    if (!page)
        return E_OUTOFMEMORY;
    const HRESULT hr = page->QueryInterface(riid, ppv);
    // Drops the reference held since creation. After a successful QueryInterface the caller's
    // reference remains; after a failed one this deletes the page.
    page->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE SettingsPage::QueryInterface(REFIID riid, void** ppv) {
    return AnswerOnly(static_cast<IPropertyPage*>(this), IID_IPropertyPage, riid, ppv);
}

ULONG STDMETHODCALLTYPE SettingsPage::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG STDMETHODCALLTYPE SettingsPage::Release() {
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        m_refCount = 1; // releases during teardown must not bring it to 0 again
        delete this;
    }
    return static_cast<ULONG>(count);
}

// A second site is refused until the first one is given back with null.
HRESULT STDMETHODCALLTYPE SettingsPage::SetPageSite(IPropertyPageSite* site) {
    if (site && m_site)
        return E_UNEXPECTED;
    m_site.Reset();
    if (site) {
        site->AddRef();
        m_site = ComPtr<IPropertyPageSite>(site);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SettingsPage::Activate(HWND parent, LPCRECT rect, BOOL) {
    if (!rect)
        return E_POINTER;
    if (m_dialog)
        return E_UNEXPECTED;
    // A clean page reads the first object again, so values set elsewhere while no window was open
    // show up; a dirty page keeps the user's pending values. This must precede the dialog's
    // creation, which runs InitDialog and uses m_values before it returns.
    if (!m_dirty && !m_objects.empty() && FAILED(ReadFirstObject()))
        m_values = {};
    if (!TrackbarsRegistered())
        return E_FAIL;
    HWND dialog = CreateDialogParamW(Instance(), MAKEINTRESOURCEW(IDD_LUMISECTPROPPAGE), parent,
                                     DialogProc, reinterpret_cast<LPARAM>(this));
    if (!dialog)
        return LastError();
    // The frame's own dialog navigation then walks into the page's controls,
    // in the template's order.
    SetWindowLongPtrW(dialog, GWL_EXSTYLE,
                      GetWindowLongPtrW(dialog, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
    MoveWindow(dialog, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               TRUE);
    return S_OK;
}

// Giving back a window that is already gone does nothing.
HRESULT STDMETHODCALLTYPE SettingsPage::Deactivate() {
    if (m_dialog) {
        HWND dialog = m_dialog;
        // Cleared before DestroyWindow, so a call that reaches the page while the window is going
        // finds no dialog to use or destroy a second time.
        m_dialog = nullptr;
        DestroyWindow(dialog);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SettingsPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info)
        return E_POINTER;
    wchar_t title[128];
    if (LoadStringW(Instance(), IDS_PAGE_TITLE, title, 128) == 0)
        return LastError();
    SIZE size;
    const HRESULT hr = TemplateSize(&size);
    if (FAILED(hr))
        return hr;
    // The title is copied after the other steps that can fail, so none of them can leak it, and
    // info is filled only once everything has succeeded.
    LPOLESTR copy = TaskString(title);
    if (!copy)
        return E_OUTOFMEMORY;
    *info = {};
    info->cb = sizeof *info;
    info->pszTitle = copy;
    info->size = size;
    return S_OK;
}

// Every object must be one the page can edit; otherwise nothing changes.
HRESULT STDMETHODCALLTYPE SettingsPage::SetObjects(ULONG count, IUnknown** objects) {
    // An empty set also discards pending changes; ShowValues then sets both trackbars to 0 and
    // disables them.
    if (count == 0) {
        m_objects.clear();
        m_dirty = false;
        m_values = {};
        ShowValues();
        return S_OK;
    }
    if (!objects)
        return E_POINTER;
    return ResultFromException([&] {
        // The new set is built aside. If the third of three objects is refused, the page still has
        // its old objects, values and dirty mark.
        std::vector<EditedObject> edited(count);
        for (ULONG i = 0; i < count; ++i) {
            if (!objects[i])
                return E_INVALIDARG;
            const HRESULT hr = EditedObject::From(objects[i], &edited[i]);
            if (FAILED(hr))
                return hr;
        }
        m_objects = std::move(edited);
        m_dirty = false;
        const HRESULT hr = ReadFirstObject();
        ShowValues();
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE SettingsPage::Show(UINT command) {
    if (!m_dialog)
        return E_UNEXPECTED;
    ShowWindow(m_dialog, static_cast<int>(command));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SettingsPage::Move(LPCRECT rect) {
    if (!rect)
        return E_POINTER;
    if (!m_dialog)
        return E_UNEXPECTED;
    MoveWindow(m_dialog, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               TRUE);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SettingsPage::IsPageDirty() {
    return m_dirty ? S_OK : S_FALSE;
}

// Only a changed page writes, so values set elsewhere since the page read
// them are not overwritten by an unchanged page. A failed write keeps the
// page dirty.
HRESULT STDMETHODCALLTYPE SettingsPage::Apply() {
    if (!m_dirty)
        return S_OK;
    // Stops at the first failure without undoing earlier writes. If the second of three objects
    // fails, the first has the new values and the third the old ones; the next Apply writes all
    // three again.
    for (const EditedObject& object : m_objects) {
        const HRESULT hr = object.Write(m_values);
        if (FAILED(hr))
            return hr;
    }
    m_dirty = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SettingsPage::Help(LPCOLESTR) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE SettingsPage::TranslateAccelerator(MSG* message) {
    if (!message)
        return E_POINTER;
    if (!m_dialog)
        return S_FALSE;
    // S_FALSE tells the frame that the message was not used here and is still its own to handle.
    return IsDialogMessageW(m_dialog, message) ? S_OK : S_FALSE;
}

INT_PTR CALLBACK SettingsPage::DialogProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* page = reinterpret_cast<SettingsPage*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        page->InitDialog(dialog);
        return FALSE; // the focus stays where the frame has it
    }
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG has stored the page, and
    // others after WM_DESTROY has cleared it; both find null here.
    auto* page = reinterpret_cast<SettingsPage*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!page)
        return FALSE;
    // lParam names the trackbar that sent the message; it is null when a window's own scroll bar
    // is the source.
    if (message == WM_HSCROLL && lParam) {
        page->OnScroll(reinterpret_cast<HWND>(lParam));
        return TRUE;
    }
    if (message == WM_DESTROY)
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
    return FALSE;
}

void SettingsPage::InitDialog(HWND dialog) {
    // Must be set before ShowValues, which does nothing without a dialog.
    m_dialog = dialog;
    SetUpTrackbar(GetDlgItem(dialog, IDC_SCALE), m_values.scale);
    SetUpTrackbar(GetDlgItem(dialog, IDC_INTENSITY), m_values.intensity);
    ShowValues();
}

void SettingsPage::ShowValues() const {
    if (!m_dialog)
        return;
    const BOOL editable = m_objects.empty() ? FALSE : TRUE;
    for (const auto& [id, value] :
         {std::pair{IDC_SCALE, m_values.scale}, std::pair{IDC_INTENSITY, m_values.intensity}}) {
        HWND trackbar = GetDlgItem(m_dialog, id);
        // TBM_SETPOS sends no WM_HSCROLL, so showing values does not come back through OnScroll as
        // a user's change.
        SendMessageW(trackbar, TBM_SETPOS, TRUE, value);
        EnableWindow(trackbar, editable);
    }
}

void SettingsPage::OnScroll(HWND control) {
    if (m_objects.empty())
        return; // nothing to edit
    const LONG position = static_cast<LONG>(SendMessageW(control, TBM_GETPOS, 0, 0));
    LONG* value = nullptr;
    switch (GetDlgCtrlID(control)) {
    case IDC_SCALE:
        value = &m_values.scale;
        break;
    case IDC_INTENSITY:
        value = &m_values.intensity;
        break;
    default:
        return;
    }
    // A trackbar also reports the end of a drag. After a move from 40 to 45 that last message
    // finds 45 already stored and must not count as another change.
    if (*value == position)
        return;
    *value = position;
    m_dirty = true;
    if (m_site)
        m_site->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// Needs at least one object; both callers make sure of it. With several objects the others may
// hold different values, which stay unseen until Apply gives all of them the same pair.
HRESULT SettingsPage::ReadFirstObject() {
    return m_objects.front().Read(&m_values);
}

} // namespace lumisect::page
