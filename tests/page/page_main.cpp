// The settings page's test program: one apartment-threaded thread, as a
// host's user interface has, and effect settings under a root of its own.
#include "page_support.h"

#include "e2e/host_support.h"

namespace {

// No window manager runs on the test's display, so Wine is told to draw the
// frames' captions and borders itself (this prefix is the program's own).
void DrawOwnDecorations() {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, "Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    RegCloseKey(key);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    DrawOwnDecorations();
    // Registration cases take the prefix's registration turn.
    lumisect::e2e::RegistrationTurn turn(lumisect::page_test::kSettingsRoot);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 1;
    const int result = RUN_ALL_TESTS();
    CoUninitialize();
    return result;
}
