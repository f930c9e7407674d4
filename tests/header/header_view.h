/* What header_view.c tells about the public header, for the C++ test. */
#ifndef LUMISECT_TESTS_HEADER_VIEW_H
#define LUMISECT_TESTS_HEADER_VIEW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct HeaderId {
    const char* name;
    const void* guid; /* 16 bytes in the platform's GUID layout */
};
struct HeaderSlot {
    const char* interfaceName;
    const char* method;
    int slot;
};

extern const struct HeaderId kHeaderIds[];
extern const struct HeaderSlot kHeaderSlots[];
/* Method counts of ILumisect, IEffectEnable, IEffectMerit, IEffectChallenge. */
extern const int kHeaderTableSizes[4];

/* Calls through the header's tables on an object given as void*. */
int32_t HeaderPutThenGet(void* lumisect, int32_t scale, int32_t intensity, int32_t got[2]);
int32_t HeaderSetThenGetEnable(void* enable, uint32_t value, uint32_t* got);
int32_t HeaderQueryILumisect(void* unknown, void** out);
uint32_t HeaderRelease(void* object);
/* Calls every method of each table once, in the order of the table's slots,
 * on objects given as void*. */
void HeaderCallEverySlot(void* lumisect, void* enable, void* merit, void* challenge);

#ifdef __cplusplus
}
#endif

#endif
