#include "common/json_answer.h"

#include <memory>

namespace storage_libs {

bool ReadJsonAnswer(const char* text, size_t length, Json::Value* out) noexcept {
    try {
        *out = Json::Value();
        if (text == nullptr || length > kMaxJsonAnswer) return false;
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder.settings_["stackLimit"] = kMaxJsonDepth;
        builder.settings_["failIfExtra"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (reader->parse(text, text + length, out, &errors)) return true;
    } catch (...) {
        // Too deep (jsoncpp throws past its stack limit), out of memory: all unreadable.
    }
    try {
        *out = Json::Value();
    } catch (...) {
    }
    return false;
}

bool ReadJsonObject(const char* text, size_t length, Json::Value* out) noexcept {
    if (ReadJsonAnswer(text, length, out) && out->isObject()) return true;
    *out = Json::Value(); // a null value: nothing allocated, cannot throw
    return false;
}

} // namespace storage_libs
