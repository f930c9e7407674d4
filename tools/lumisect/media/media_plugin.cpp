// The entry of liblumisect_media.so. It is linked so that its own functions
// bind inside it: the program's forwarders of the same names (media_loader.cpp)
// must not stand in for them.
#include "lumisect/media_functions.h"
#include "lumisect/preview.h"

extern "C" __attribute__((visibility("default"))) const lumisect::host::MediaFunctions*
lumisect_media_functions() {
    using namespace lumisect::host;
    static const MediaFunctions functions{kMediaFunctionsVersion, &OpenMediaSource,
                                          &CreateMediaSink,       &ConvertYuy2ToRgb,
                                          &WriteRgbPng,           &RunMediaJob};
    return &functions;
}
