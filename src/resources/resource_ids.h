/* Identifiers and texts of the module's resources, shared by Lumisect.rc and
   the native build, which compiles the same table into the library. */
#ifndef LUMISECT_RESOURCE_IDS_H
#define LUMISECT_RESOURCE_IDS_H

#define IDR_LUMISECT 101
#define IDR_LUMISECTPROPPAGE 107
#define IDD_LUMISECTPROPPAGE 108
#define IDC_SCALE 202
#define IDC_INTENSITY 205

/* The string table: X(id, text) for each entry. */
#define LUMISECT_STRING_TABLE(X)                                                                   \
    X(100, "Lumisect")                                                                             \
    X(102, "Quorvane Abstract")                                                                    \
    X(103, "Description of Lumisect plugin.")                                                      \
    X(104, "Lumisect Plug-in Sample")                                                              \
    X(105, "Help File Name")                                                                       \
    X(106, "Lumisect Settings")

#endif
