/* Lumisect for hosts that load the effect module (liblumisect.so on Linux,
 * Lumisect.dll on Windows): the class and interface identifiers and the
 * effect's own interfaces, as C method tables that C and C++ share.
 *
 * The module is loaded at run time (dlopen / LoadLibrary); nothing links
 * against it. Its class object comes from DllGetClassObject; the media
 * interfaces (IMediaObject, IMediaObjectInPlace, IMediaParams) are the
 * published ones. Everything here is plain C, with no Windows headers needed
 * outside Windows. On Linux the types have the widths of 32-bit Windows:
 * LONG and HRESULT are 32-bit signed, DWORD and ULONG 32-bit unsigned.
 *
 * pkg-config --cflags lumisect; pkg-config --variable=module lumisect gives
 * the module's path.
 */
#ifndef LUMISECT_LUMISECT_H
#define LUMISECT_LUMISECT_H

#if defined(_WIN32)
#include <windows.h>
#define LUMISECT_METHOD STDMETHODCALLTYPE
#define LUMISECT_EXPORT_CALL STDAPICALLTYPE
typedef GUID LumisectGuid;
typedef HRESULT LumisectResult;
typedef LONG LumisectLong;
typedef ULONG LumisectUlong;
typedef DWORD LumisectDword;
#else
#include <stdint.h>
#define LUMISECT_METHOD
#define LUMISECT_EXPORT_CALL
typedef struct LumisectGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} LumisectGuid;
typedef int32_t LumisectResult;
typedef int32_t LumisectLong;
typedef uint32_t LumisectUlong;
typedef uint32_t LumisectDword;
#endif

#if defined(__GNUC__)
#define LUMISECT_UNUSED __attribute__((unused))
#else
#define LUMISECT_UNUSED
#endif

#include "lumisect_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The module's file name. */
#if defined(_WIN32)
#define LUMISECT_MODULE_NAME "Lumisect.dll"
#else
#define LUMISECT_MODULE_NAME "liblumisect.so"
#endif

/* The effect class, {CD5E2918-D0B6-4B12-9C35-CF8B64FCD137}. */
static const LumisectGuid CLSID_Lumisect LUMISECT_UNUSED = LUMISECT_CLSID_LUMISECT;
/* The property page class the effect names; not served by the module. */
static const LumisectGuid CLSID_LumisectPropPage LUMISECT_UNUSED = LUMISECT_CLSID_LUMISECTPROPPAGE;
/* The type library ILumisectLib, version 1.0. */
static const LumisectGuid LIBID_ILumisectLib LUMISECT_UNUSED = LUMISECT_LIBID_ILUMISECTLIB;
/* The component category the effect implements. */
static const LumisectGuid CATID_LumisectEffect LUMISECT_UNUSED = LUMISECT_CATID_LUMISECTEFFECT;

static const LumisectGuid IID_ILumisect LUMISECT_UNUSED = LUMISECT_IID_ILUMISECT;
static const LumisectGuid IID_IEffectEnable LUMISECT_UNUSED = LUMISECT_IID_IEFFECTENABLE;
static const LumisectGuid IID_IEffectMerit LUMISECT_UNUSED = LUMISECT_IID_IEFFECTMERIT;
static const LumisectGuid IID_IEffectChallenge LUMISECT_UNUSED = LUMISECT_IID_IEFFECTCHALLENGE;

/* ILumisect: Scale and Intensity as whole per-cent values, 0 to 100. */
typedef struct ILumisect ILumisect;
typedef struct ILumisectVtbl {
    LumisectResult(LUMISECT_METHOD* QueryInterface)(ILumisect* This, const LumisectGuid* riid,
                                                    void** ppv);
    LumisectUlong(LUMISECT_METHOD* AddRef)(ILumisect* This);
    LumisectUlong(LUMISECT_METHOD* Release)(ILumisect* This);
    LumisectResult(LUMISECT_METHOD* get_scale)(ILumisect* This, LumisectLong* pVal);
    LumisectResult(LUMISECT_METHOD* put_scale)(ILumisect* This, LumisectLong newVal);
    LumisectResult(LUMISECT_METHOD* get_Intensity)(ILumisect* This, LumisectLong* pVal);
    LumisectResult(LUMISECT_METHOD* put_Intensity)(ILumisect* This, LumisectLong newVal);
} ILumisectVtbl;
struct ILumisect {
    const ILumisectVtbl* lpVtbl;
};

/* IEffectEnable: 0 passes frames through unchanged, anything else applies
 * the effect. */
typedef struct IEffectEnable IEffectEnable;
typedef struct IEffectEnableVtbl {
    LumisectResult(LUMISECT_METHOD* QueryInterface)(IEffectEnable* This, const LumisectGuid* riid,
                                                    void** ppv);
    LumisectUlong(LUMISECT_METHOD* AddRef)(IEffectEnable* This);
    LumisectUlong(LUMISECT_METHOD* Release)(IEffectEnable* This);
    LumisectResult(LUMISECT_METHOD* SetEnable)(IEffectEnable* This, LumisectDword enable);
    LumisectResult(LUMISECT_METHOD* GetEnable)(IEffectEnable* This, LumisectDword* enable);
} IEffectEnableVtbl;
struct IEffectEnable {
    const IEffectEnableVtbl* lpVtbl;
};

/* IEffectMerit: the merit stored beside the effect's settings. */
typedef struct IEffectMerit IEffectMerit;
typedef struct IEffectMeritVtbl {
    LumisectResult(LUMISECT_METHOD* QueryInterface)(IEffectMerit* This, const LumisectGuid* riid,
                                                    void** ppv);
    LumisectUlong(LUMISECT_METHOD* AddRef)(IEffectMerit* This);
    LumisectUlong(LUMISECT_METHOD* Release)(IEffectMerit* This);
    LumisectResult(LUMISECT_METHOD* GetMerit)(IEffectMerit* This, LumisectDword* merit);
} IEffectMeritVtbl;
struct IEffectMerit {
    const IEffectMeritVtbl* lpVtbl;
};

/* IEffectChallenge: two challenge words in, two answer words out. */
typedef struct IEffectChallenge IEffectChallenge;
typedef struct IEffectChallengeVtbl {
    LumisectResult(LUMISECT_METHOD* QueryInterface)(IEffectChallenge* This,
                                                    const LumisectGuid* riid, void** ppv);
    LumisectUlong(LUMISECT_METHOD* AddRef)(IEffectChallenge* This);
    LumisectUlong(LUMISECT_METHOD* Release)(IEffectChallenge* This);
    LumisectResult(LUMISECT_METHOD* Respond)(IEffectChallenge* This, LumisectDword challenge1,
                                             LumisectDword* answer1, LumisectDword challenge2,
                                             LumisectDword* answer2);
} IEffectChallengeVtbl;
struct IEffectChallenge {
    const IEffectChallengeVtbl* lpVtbl;
};

/* The module's exports, for dlsym / GetProcAddress. */
typedef LumisectResult(LUMISECT_EXPORT_CALL* LumisectDllGetClassObjectFn)(
    const LumisectGuid* rclsid, const LumisectGuid* riid, void** ppv);
typedef LumisectResult(LUMISECT_EXPORT_CALL* LumisectDllCanUnloadNowFn)(void);
/* Frees what the module allocates for the caller (media type format blocks);
 * exported by liblumisect.so, ole32's CoTaskMemFree on Windows. */
typedef void(LUMISECT_EXPORT_CALL* LumisectCoTaskMemFreeFn)(void* p);

#ifdef __cplusplus
}
#endif

#endif /* LUMISECT_LUMISECT_H */
