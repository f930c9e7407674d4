// The native registry's file: the text of a registry editor export, read into
// a model and written back. Pure functions, no I/O.
#pragma once

#include "platform/posix/registry_model.h"

#include <string>
#include <string_view>

namespace lumisect::registry {

inline constexpr std::string_view kRegistryHeader = "Windows Registry Editor Version 5.00";

// Reads `text` into `model` (which should start empty). An empty text is an
// empty registry. False when the text is not a registry file or names
// something the store cannot hold; `error` then says where, and the model is
// unspecified.
bool ParseRegistryText(std::string_view text, Model& model, std::string* error = nullptr);

// The file for `model`: a header, then one section per key, parents first.
// Parsing the result gives the same model.
std::string FormatRegistryText(const Model& model);

} // namespace lumisect::registry
