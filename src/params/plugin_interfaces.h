// The module's own interfaces: ILumisect and the host product's plug-in
// interfaces, declared once in the public header that C++ hosts use.
#pragma once

#include "lumisect/lumisect.hpp"
