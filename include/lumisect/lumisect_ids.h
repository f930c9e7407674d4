/* The values of the effect's own identifiers, as brace initialisers of a
 * GUID. The one place they are written: lumisect.h and the module itself
 * both take them from here. */
#ifndef LUMISECT_LUMISECT_IDS_H
#define LUMISECT_LUMISECT_IDS_H

/* Spells eight GUIDs as plain macro text, so the header needs no include and defines no object;
   each use supplies the type it initialises. The outer braces hold the 32-bit and the two 16-bit
   fields, the inner ones the eight single bytes. In text form the first reads
   CD5E2918-D0B6-4B12-9C35-CF8B64FCD137. An expansion is an initialiser and not an expression, so
   it cannot stand in a comparison, and its bare commas split it when one function-like macro hands
   it on to another. */
#define LUMISECT_CLSID_LUMISECT                                                                    \
    {                                                                                              \
        0xCD5E2918, 0xD0B6, 0x4B12, {                                                              \
            0x9C, 0x35, 0xCF, 0x8B, 0x64, 0xFC, 0xD1, 0x37                                         \
        }                                                                                          \
    }
/* COM finds a class by its CLSID, so a registration written under an old value no longer leads to
   the class once this one changes. */
#define LUMISECT_CLSID_LUMISECTPROPPAGE                                                            \
    {                                                                                              \
        0xC6500C31, 0x69B0, 0x4656, {                                                              \
            0x81, 0x0E, 0xBE, 0x29, 0x4E, 0xDA, 0x2C, 0x42                                         \
        }                                                                                          \
    }
/* A type library is looked up in the registry by its LIBID together with a version number, so a
   new version of the same library can keep this value. */
#define LUMISECT_LIBID_ILUMISECTLIB                                                                \
    {                                                                                              \
        0x6211078C, 0xCBB9, 0x4DE8, {                                                              \
            0xA2, 0x0E, 0x76, 0x33, 0xEA, 0x68, 0xE5, 0x47                                         \
        }                                                                                          \
    }
#define LUMISECT_CATID_LUMISECTEFFECT                                                              \
    {                                                                                              \
        0xB4550858, 0x0EF7, 0x40C6, {                                                              \
            0xBA, 0x73, 0x8D, 0xFB, 0x4B, 0x01, 0x83, 0x41                                         \
        }                                                                                          \
    }
/* An IID stands for one fixed set of methods in one order. If that set changes, the interface
   needs a new value, or callers built against the old one go through the wrong vtable slots. */
#define LUMISECT_IID_ILUMISECT                                                                     \
    {                                                                                              \
        0x613120CF, 0xB486, 0x4AE0, {                                                              \
            0x8F, 0xFE, 0x21, 0xEE, 0x51, 0x19, 0x51, 0x89                                         \
        }                                                                                          \
    }
/* QueryInterface is given an IID and no name, so a wrong digit here shows up at run time as a
   refused interface, not as a compile error. */
#define LUMISECT_IID_IEFFECTENABLE                                                                 \
    {                                                                                              \
        0x5FCA444C, 0x7AD1, 0x479D, {                                                              \
            0xA4, 0xEF, 0x40, 0x56, 0x6A, 0x53, 0x09, 0xD6                                         \
        }                                                                                          \
    }
/* Two interfaces must not share a value, or a caller asking for one could be handed the vtable of
   the other. */
#define LUMISECT_IID_IEFFECTMERIT                                                                  \
    {                                                                                              \
        0xA62F72DF, 0xB6FF, 0x403C, {                                                              \
            0x91, 0x70, 0xCA, 0xC5, 0xE0, 0xCA, 0xB4, 0x45                                         \
        }                                                                                          \
    }
#define LUMISECT_IID_IEFFECTCHALLENGE                                                              \
    {                                                                                              \
        0xFB7A9D19, 0xE583, 0x45B5, {                                                              \
            0xA9, 0x2A, 0x9C, 0xF1, 0xF8, 0xE0, 0x51, 0xB9                                         \
        }                                                                                          \
    }

#endif
