/* The public header seen from plain C: its identifiers, the slot of every
 * method in its tables, and calls through those tables on objects that the
 * C++ side hands over. */
#include "lumisect/lumisect.h"

#include <stddef.h>

#include "header_view.h"

/* The entry with a null name ends the table; the C++ test's loops rely on it. Names must match the
   test's cases exactly, but their order is free. */
const struct HeaderId kHeaderIds[] = {
    {"CLSID_Lumisect", &CLSID_Lumisect},
    {"CLSID_LumisectPropPage", &CLSID_LumisectPropPage},
    {"LIBID_ILumisectLib", &LIBID_ILumisectLib},
    {"CATID_LumisectEffect", &CATID_LumisectEffect},
    {"IID_ILumisect", &IID_ILumisect},
    {"IID_IEffectEnable", &IID_IEffectEnable},
    {"IID_IEffectMerit", &IID_IEffectMerit},
    {"IID_IEffectChallenge", &IID_IEffectChallenge},
    {NULL, NULL},
};

/* Turns a member's byte offset into its index, which holds as long as a table consists of function
   pointers alone. With 8-byte pointers, a member at offset 24 is in slot 3. */
#define SLOT(table, method) (int)(offsetof(table, method) / sizeof(void (*)(void)))

/* ILumisect is listed in full because the test compares its whole list with the IDL. The other
   interfaces list only their own methods, and the test adds IUnknown's. The null entry ends the
   table. */
const struct HeaderSlot kHeaderSlots[] = {
    {"ILumisect", "QueryInterface", SLOT(ILumisectVtbl, QueryInterface)},
    {"ILumisect", "AddRef", SLOT(ILumisectVtbl, AddRef)},
    {"ILumisect", "Release", SLOT(ILumisectVtbl, Release)},
    {"ILumisect", "get_scale", SLOT(ILumisectVtbl, get_scale)},
    {"ILumisect", "put_scale", SLOT(ILumisectVtbl, put_scale)},
    {"ILumisect", "get_Intensity", SLOT(ILumisectVtbl, get_Intensity)},
    {"ILumisect", "put_Intensity", SLOT(ILumisectVtbl, put_Intensity)},
    {"IEffectEnable", "SetEnable", SLOT(IEffectEnableVtbl, SetEnable)},
    {"IEffectEnable", "GetEnable", SLOT(IEffectEnableVtbl, GetEnable)},
    {"IEffectMerit", "GetMerit", SLOT(IEffectMeritVtbl, GetMerit)},
    {"IEffectChallenge", "Respond", SLOT(IEffectChallengeVtbl, Respond)},
    {NULL, NULL, 0},
};
/* The test picks these by index, so the order of the four interfaces is fixed. */
const int kHeaderTableSizes[4] = {
    (int)(sizeof(ILumisectVtbl) / sizeof(void (*)(void))),
    (int)(sizeof(IEffectEnableVtbl) / sizeof(void (*)(void))),
    (int)(sizeof(IEffectMeritVtbl) / sizeof(void (*)(void))),
    (int)(sizeof(IEffectChallengeVtbl) / sizeof(void (*)(void))),
};

/* Both values are stored before either is read back, so a setter that disturbed the other property
   would show. The first failure is returned at once, leaving the entries of got not yet reached as
   the caller set them. */
int32_t HeaderPutThenGet(void* object, int32_t scale, int32_t intensity, int32_t got[2]) {
    ILumisect* p = (ILumisect*)object;
    LumisectResult hr = p->lpVtbl->put_scale(p, scale);
    /* Only negative results are failures by the HRESULT convention; a positive success code lets
       the sequence go on. */
    if (hr < 0)
        return hr;
    hr = p->lpVtbl->put_Intensity(p, intensity);
    if (hr < 0)
        return hr;
    hr = p->lpVtbl->get_scale(p, &got[0]);
    if (hr < 0)
        return hr;
    return p->lpVtbl->get_Intensity(p, &got[1]);
}

/* If SetEnable fails, its result is returned and got is left untouched. */
int32_t HeaderSetThenGetEnable(void* object, uint32_t value, uint32_t* got) {
    IEffectEnable* p = (IEffectEnable*)object;
    LumisectResult hr = p->lpVtbl->SetEnable(p, value);
    if (hr < 0)
        return hr;
    return p->lpVtbl->GetEnable(p, got);
}

int32_t HeaderQueryILumisect(void* unknown, void** out) {
    /* The object need not be an ILumisect yet: QueryInterface is slot 0 of every COM table, so
       this cast serves only to reach it. On success the caller owns a reference and returns it
       with HeaderRelease. */
    ILumisect* p = (ILumisect*)unknown;
    return p->lpVtbl->QueryInterface(p, &IID_ILumisect, out);
}

uint32_t HeaderRelease(void* object) {
    /* Works for any COM interface pointer, as Release is slot 2 in each. */
    ILumisect* p = (ILumisect*)object;
    return p->lpVtbl->Release(p);
}

/* The order of these calls is what the test checks against its log, so a method added to a table
   needs its call at the matching place. Results are ignored, and the variables are initialised
   since the logging objects do not write most of them. */
void HeaderCallEverySlot(void* lumisect, void* enable, void* merit, void* challenge) {
    void* none = NULL;
    LumisectLong value = 0;
    LumisectDword word = 0;
    LumisectDword answer1 = 0;
    LumisectDword answer2 = 0;
    ILumisect* l = (ILumisect*)lumisect;
    IEffectEnable* e = (IEffectEnable*)enable;
    IEffectMerit* m = (IEffectMerit*)merit;
    IEffectChallenge* c = (IEffectChallenge*)challenge;

    l->lpVtbl->QueryInterface(l, &IID_ILumisect, &none);
    l->lpVtbl->AddRef(l);
    l->lpVtbl->Release(l);
    l->lpVtbl->get_scale(l, &value);
    l->lpVtbl->put_scale(l, 1);
    l->lpVtbl->get_Intensity(l, &value);
    l->lpVtbl->put_Intensity(l, 1);

    e->lpVtbl->QueryInterface(e, &IID_IEffectEnable, &none);
    e->lpVtbl->AddRef(e);
    e->lpVtbl->Release(e);
    e->lpVtbl->SetEnable(e, 1);
    e->lpVtbl->GetEnable(e, &word);

    m->lpVtbl->QueryInterface(m, &IID_IEffectMerit, &none);
    m->lpVtbl->AddRef(m);
    m->lpVtbl->Release(m);
    m->lpVtbl->GetMerit(m, &word);

    c->lpVtbl->QueryInterface(c, &IID_IEffectChallenge, &none);
    c->lpVtbl->AddRef(c);
    c->lpVtbl->Release(c);
    c->lpVtbl->Respond(c, 1, &answer1, 2, &answer2);
}
