// The effect's settings page: a property page over the dialog template the
// effect module carries, two trackbars (Scale, Intensity) from 0 to 100.
// Moving one marks the page dirty; Apply writes both values to every
// object the page was given.
#pragma once

#include "page/edited_object.h"

#include <vector>

namespace lumisect::page {

class SettingsPage final : public IPropertyPage {
public:
    static HRESULT Create(REFIID riid, void** ppv);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* site) override;
    HRESULT STDMETHODCALLTYPE Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    HRESULT STDMETHODCALLTYPE Deactivate() override;
    HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* info) override;
    HRESULT STDMETHODCALLTYPE SetObjects(ULONG count, IUnknown** objects) override;
    HRESULT STDMETHODCALLTYPE Show(UINT command) override;
    HRESULT STDMETHODCALLTYPE Move(LPCRECT rect) override;
    HRESULT STDMETHODCALLTYPE IsPageDirty() override;
    HRESULT STDMETHODCALLTYPE Apply() override;
    HRESULT STDMETHODCALLTYPE Help(LPCOLESTR helpDir) override;
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* message) override;

private:
    SettingsPage();
    ~SettingsPage();

    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void InitDialog(HWND dialog);
    void ShowValues() const;
    void OnScroll(HWND control);
    HRESULT ReadFirstObject();

    LONG m_refCount = 1;
    ComPtr<IPropertyPageSite> m_site;
    std::vector<EditedObject> m_objects;
    HWND m_dialog = nullptr;
    PageValues m_values;
    bool m_dirty = false;
};

} // namespace lumisect::page
