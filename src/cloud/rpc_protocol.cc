/*
 * Implements the behaviour behind the call model: type names, visitor dispatch, structure members
 * and the making of empty values. A value begins empty in the factory, chosen by its type name,
 * and is then filled through a visitor or its setters. The error for an unexpected format is built
 * here too, for the factory and for the registration client.
 */
#include "cloud/rpc_protocol.h"

#include "cloud/reg_server_errors.h"
#include "core/catalogue.h"
#include "core/markup/markup.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"

namespace Vaultix {

std::string RpcPrimitiveField::TypeName() const {
    switch (Kind) {
    case kVoid: return "void";
    case kBool: return "bool";
    case kInt: return "int";
    case kDouble: return "double";
    case kString: return "string";
    case kBase64: return "base64";
    case kDateTime: return "dateTime.iso8601";
    default: return "invalid";
    }
}

// In each override `*this` has the concrete class, so a visitor gets the right type without a
// cast.
void RpcPrimitiveField::Accept(RpcFieldVisitor& visitor) { visitor.VisitPrimitive(*this); }
void RpcArrayField::Accept(RpcFieldVisitor& visitor) { visitor.VisitArray(*this); }
void RpcStructField::Accept(RpcFieldVisitor& visitor) { visitor.VisitStruct(*this); }

void RpcStructField::SetMember(const Common::WString& name, RpcFieldPtr value) {
    // When the name is taken, try_emplace does not move from `value`, which is then destroyed with
    // the parameter.
    MemberMap.try_emplace(name, std::move(value));
}

Common::WString RpcStructField::GetMemberText(const Common::WString& name) const {
    const auto found = MemberMap.find(name);
    if (found == MemberMap.end()) return {};
    // A null member or an array or structure gives a null cast, so the caller sees the same empty
    // text as for a missing name.
    const auto* primitive = dynamic_cast<const RpcPrimitiveField*>(found->second.get());
    return primitive ? primitive->GetValue() : Common::WString();
}

RpcFieldPtr RpcFieldFactory::MakeField(const std::string& typeName) {
    static const struct {
        const char* Name;
        int32_t Kind;
    } kPrimitives[] = {
        {"void", RpcPrimitiveField::kVoid},     {"bool", RpcPrimitiveField::kBool},
        {"int", RpcPrimitiveField::kInt},       {"i4", RpcPrimitiveField::kInt},
        {"double", RpcPrimitiveField::kDouble}, {"string", RpcPrimitiveField::kString},
        {"base64", RpcPrimitiveField::kBase64}, {"dateTime.iso8601", RpcPrimitiveField::kDateTime},
    };
    // Names must match exactly, case included. A value made from "i4" reports "int" as its
    // TypeName.
    for (const auto& entry : kPrimitives)
        if (typeName == entry.Name) return std::make_unique<RpcPrimitiveField>(entry.Kind, Common::WString());
    if (typeName == "array") return std::make_unique<RpcArrayField>();
    if (typeName == "struct") return std::make_unique<RpcStructField>();
    throw RegServer::MakeUnexpectedFormatError(TRACE_LOCATION, "MakeField");
}

namespace RegServer {

Common::Error MakeUnexpectedFormatError(const Common::TraceLocation& location, const std::string& name) {
    const Common::WChar* pattern = Common::GetMessageText(Msg::RegServerUnexpectedFormat);
    // Without a catalogue text the pattern is empty, yet the error still carries its code.
    Korvid::Markup markup(pattern ? Common::WString(pattern) : Common::WString());
    markup.ApplyArgument(Common::WidenBytes(name.data(), name.size()));
    return Common::Error(location, kUnexpectedFormat, markup.GetText());
}

} // namespace RegServer
} // namespace Vaultix
