// The in-memory model of a remote procedure call to the registration server, independent of its
// wire form: typed values (primitives, arrays, structures), the request and response messages,
// the factory that makes an empty value from its type name, the visitor through which the wire
// code reads and fills values, and the executor that carries a call.
//
// Every primitive value is held as its text exactly as written or read: no number, boolean,
// date or Base64 conversion takes place here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"

namespace Vaultix {

class RpcFieldVisitor;
class RpcStructField;
class RpcArrayField;
class RpcPrimitiveField;

// An abstract value.
class RpcField {
public:
    virtual ~RpcField() = default;
    // The type name: that of a primitive's kind, "array" or "struct".
    virtual std::string TypeName() const = 0;
    // Calls the visitor's operation for this value's class with this value.
    virtual void Accept(RpcFieldVisitor& visitor) = 0;

protected:
    RpcField() = default;
    RpcField(const RpcField&) = delete;
    RpcField& operator=(const RpcField&) = delete;
};

using RpcFieldPtr = std::unique_ptr<RpcField>;

class RpcPrimitiveField final : public RpcField {
public:
    // Kinds of primitive values; any other number is "invalid".
    static constexpr int32_t kVoid = 0;
    static constexpr int32_t kBool = 1;
    static constexpr int32_t kInt = 2;
    static constexpr int32_t kDouble = 3;
    static constexpr int32_t kString = 4;
    static constexpr int32_t kBase64 = 5;
    static constexpr int32_t kDateTime = 6;

    RpcPrimitiveField(int32_t kind, Common::WString value) : Kind(kind), Value(std::move(value)) {}

    // "void", "bool", "int", "double", "string", "base64", "dateTime.iso8601", else "invalid".
    std::string TypeName() const override;
    void Accept(RpcFieldVisitor& visitor) override;

    int32_t GetType() const { return Kind; }
    Common::WString GetValue() const { return Value; }
    void SetValue(const Common::WString& value) { Value = value; }

private:
    int32_t Kind;
    Common::WString Value;
};

class RpcArrayField final : public RpcField {
public:
    RpcArrayField() = default;
    std::string TypeName() const override { return "array"; }
    void Accept(RpcFieldVisitor& visitor) override;

    // Appends the value (a null value is kept in the list too).
    void Add(RpcFieldPtr element) { Elements.push_back(std::move(element)); }
    const std::vector<RpcFieldPtr>& GetElements() const { return Elements; }

private:
    std::vector<RpcFieldPtr> Elements;
};

class RpcStructField final : public RpcField {
public:
    // Members ordered by name as a plain comparison of 16-bit code units.
    using Members = std::map<Common::WString, RpcFieldPtr>;

    RpcStructField() = default;
    std::string TypeName() const override { return "struct"; }
    void Accept(RpcFieldVisitor& visitor) override;

    // Inserts the member; when the name is present already, the existing member stays and
    // `value` is destroyed.
    void SetMember(const Common::WString& name, RpcFieldPtr value);
    // The text of the named member when it exists and is a primitive value, else empty.
    Common::WString GetMemberText(const Common::WString& name) const;
    const Members& GetMembers() const { return MemberMap; }

private:
    Members MemberMap;
};

class RpcRequestMessage : public Common::NonCopyable {
public:
    explicit RpcRequestMessage(Common::WString methodName) : MethodName(std::move(methodName)) {}

    // Appends the parameter; a null value also takes a place (the writer skips it).
    void AddParam(RpcFieldPtr param) { Params.push_back(std::move(param)); }
    const Common::WString& GetMethodName() const { return MethodName; }
    const std::vector<RpcFieldPtr>& GetParams() const { return Params; }

private:
    Common::WString MethodName;
    std::vector<RpcFieldPtr> Params;
};

class RpcResponseMessage : public Common::NonCopyable {
public:
    RpcResponseMessage() = default;

    void SetFault(const Common::WString& code, const Common::WString& text) {
        FaultCode = code;
        FaultString = text;
    }
    // Appends the parameter; a null value is not appended.
    void AddParam(RpcFieldPtr param) {
        if (param) Params.push_back(std::move(param));
    }
    const Common::WString& GetFaultCode() const { return FaultCode; }
    const Common::WString& GetFaultString() const { return FaultString; }
    const std::vector<RpcFieldPtr>& GetParams() const { return Params; }

private:
    Common::WString FaultCode;
    Common::WString FaultString;
    std::vector<RpcFieldPtr> Params;
};

class RpcFieldVisitor {
public:
    virtual ~RpcFieldVisitor() = default;
    virtual void VisitStruct(RpcStructField& field) = 0;
    virtual void VisitArray(RpcArrayField& field) = 0;
    virtual void VisitPrimitive(RpcPrimitiveField& field) = 0;
};

class RpcFieldFactory {
public:
    // A new empty value of the type name ("i4" is a synonym of "int"). Any other name throws
    // 0x2720137 "...remote call 'MakeField' has unexpected format.".
    static RpcFieldPtr MakeField(const std::string& typeName);
};

// Carries one call: fills `response` from the server's answer. False when the answer is not a
// response document; transport failures are thrown.
class RpcExecutor {
public:
    virtual ~RpcExecutor() = default;
    virtual bool Execute(const RpcRequestMessage& request, RpcResponseMessage& response) = 0;
};

// Makes the executors of the registration-server client; the executor is bound to the server.
class RpcExecutorFactory {
public:
    virtual ~RpcExecutorFactory() = default;
    virtual std::shared_ptr<RpcExecutor> CreateExecutor() = 0;
};

} // namespace Vaultix
