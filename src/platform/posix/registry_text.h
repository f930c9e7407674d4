// The native registry's file: the text of a registry editor export, read into
// a model and written back. Pure functions, no I/O.
#pragma once

#include "platform/posix/registry_model.h"

#include <string>
#include <string_view>

namespace lumisect::registry {

inline constexpr std::string_view kRegistryHeader = "Windows Registry Editor Version 5.00";

// The two forms a file takes. The 8-bit form holds names and texts in the
// native code page (UTF-8) with LF line ends; a UTF-8 byte-order mark and CR LF
// are read as well. The registry editor writes UTF-16LE with a byte-order
// mark and CR LF line ends by default. A file is written back in the form it
// was read in, so that the editor still reads what it exported; a new file
// gets the 8-bit form.
enum class FileEncoding { EightBit, Utf16Le };

// Reads `text` (the bytes of a file, in either form) into `model`, which
// should start empty. An empty text is an empty registry. False when the text
// is not a registry file or names something the store cannot hold (in UTF-16,
// a character outside Unicode, such as half a surrogate pair, which the 8-bit
// form cannot hold); `error` then says where, and the model is unspecified.
// `encoding` receives the form found.
bool ParseRegistryText(std::string_view text, Model& model, std::string* error = nullptr,
                       FileEncoding* encoding = nullptr);

// The file for `model` in the 8-bit form: a header, then one section per key,
// parents first. Parsing the result gives the same model.
std::string FormatRegistryText(const Model& model);

// The same in `encoding`. In UTF-16 a text value that is not valid UTF-8 is
// written as hexadecimal bytes, so that it reads back unchanged; a key or
// value name that is not valid UTF-8 has no UTF-16 spelling, so the result is
// false (and `out` unspecified) rather than a file that would change the name.
bool FormatRegistryText(const Model& model, FileEncoding encoding, std::string* out);

} // namespace lumisect::registry
