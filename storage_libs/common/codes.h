// Texts of the storage libraries' result codes, shared by the three libraries (each links its
// own copy; the directory library links neither of the others).
#pragma once

#include <cstdint>

namespace storage_libs {

// Text of a positive runtime code (1 to 4095); a general text for codes without one.
const char* RuntimeCodeText(int32_t code);
// Text of a negative code of the directory library (-5001 and below).
const char* Vessa3CodeText(int32_t code);

} // namespace storage_libs
