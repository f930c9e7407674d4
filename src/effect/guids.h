// The module's own identifiers: its class, the property page class it names,
// its interfaces, type library and component category, declared once in the
// public header that C++ hosts use; they must agree with
// resources/Lumisect.idl and the registry scripts.
#pragma once

#include "lumisect/lumisect.hpp"
#include "platform/com.h"
// Nearly every user of these also needs the published ones.
#include "platform/published_ids.h"
