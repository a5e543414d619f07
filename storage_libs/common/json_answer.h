// The one reader of the server's JSON answers. Whatever the server sends (nested too deep, too
// long, not JSON, cut short), reading never throws: a failure is a plain false, which the callers
// answer as an unreadable answer (-6).
#pragma once

#include <cstddef>
#include <json/json.h>
#include <string>

namespace storage_libs {

// The longest JSON answer read; longer ones are unreadable.
constexpr size_t kMaxJsonAnswer = 64u << 20;
// The deepest nesting read; the protocol's answers nest four levels at most.
constexpr unsigned kMaxJsonDepth = 32;

// Parses `length` bytes at `text` into `out`; false (with `out` null) when they are no JSON value
// within the bounds above, or when reading fails for any other reason (memory included).
bool ReadJsonAnswer(const char* text, size_t length, Json::Value* out) noexcept;

// As ReadJsonAnswer, and the value must be a JSON object.
bool ReadJsonObject(const char* text, size_t length, Json::Value* out) noexcept;

} // namespace storage_libs
