// Channel configurations: the configuration objects of the nine channel kinds, their flat records
// (log_api.h) and their typed byte serialisation (used inside channel lists on the wire).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log_api.h"

namespace Logging {

// A typed read met a different tag or too few bytes; carries the read position.
class TypedReadError : public std::runtime_error {
public:
    explicit TypedReadError(uint64_t position)
        : std::runtime_error("damaged typed item"), m_position(position) {}
    uint64_t Position() const { return m_position; }

private:
    uint64_t m_position;
};

// A byte buffer and a read position for typed items.
class TypedReader {
public:
    TypedReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    explicit TypedReader(const std::vector<uint8_t>& bytes) : TypedReader(bytes.data(), bytes.size()) {}

    size_t Position() const { return m_position; }
    size_t Remaining() const { return m_size - m_position; }
    // Checks that `count` bytes remain (else throws), answers them and advances.
    const uint8_t* Take(size_t count);

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

void WriteTypedDword(std::vector<uint8_t>& out, uint32_t value);
void WriteTypedBool(std::vector<uint8_t>& out, bool value);
void WriteTypedString(std::vector<uint8_t>& out, const std::string& value);
void ReadTypedDword(TypedReader& in, uint32_t& value);
void ReadTypedBool(TypedReader& in, bool& value);
void ReadTypedString(TypedReader& in, std::string& value);

// The base of every configuration kind.
struct ChannelConfig {
    uint32_t type;
    bool enabled = true;
    int32_t level = INFORMATION;
    uint32_t flags = LOG_DEFAULT_FLAGS;
    std::string msgprefix;

    virtual ~ChannelConfig() = default;
    // Appends the typed items of this configuration; the base writes the base fields.
    virtual void Serialize(std::vector<uint8_t>& out) const;
    // Reads them back in the same order; throws TypedReadError on damage (fields already read stay).
    virtual void Deserialize(TypedReader& in);
    // Reads the base fields only (a type item of another kind is damage).
    virtual void DeserializeBase(TypedReader& in);
    // Copies every field but the type; a source of another kind is a programming error.
    virtual void CopyFrom(const ChannelConfig& source);
    // A flat record of the kind allocated with log_malloc, text fields pointing into this object.
    virtual void* ToCStruct() const = 0;
    // A new object of the same kind holding that kind's defaults (not a copy).
    virtual std::unique_ptr<ChannelConfig> Clone() const = 0;

    uint32_t GetType() const { return type; }
    // A full copy: Clone, then CopyFrom.
    std::unique_ptr<ChannelConfig> Copy() const;
    // Like ToCStruct, but the texts are copied into the same log_malloc block, so that the record
    // stays valid after this object changes; freed with one log_free.
    void* ToSelfContainedCStruct() const;

protected:
    ChannelConfig(uint32_t typeId, uint32_t defaultFlags) : type(typeId), flags(defaultFlags) {}
    ChannelConfig(const ChannelConfig&) = default;
    ChannelConfig& operator=(const ChannelConfig&) = default;

    // Header fields from a flat record (a null prefix reads as empty).
    void TakeHeader(const _log_channel_config& flat);
    // Fills the header of a flat record of `size` bytes.
    void FillHeader(_log_channel_config& flat, uint32_t size) const;
    // The text fields of the kind's flat record, in record order, for ToSelfContainedCStruct.
    virtual std::vector<const char**> FlatTexts(void* flat) const = 0;
};

// Binds a kind to its flat record and type id.
template <class Derived, class Flat, uint32_t TypeId, uint32_t DefaultFlags = LOG_DEFAULT_FLAGS>
struct BaseConfig : ChannelConfig {
    using FlatRecord = Flat;
    static constexpr uint32_t kType = TypeId;
    static constexpr uint32_t kSize = sizeof(Flat);

    BaseConfig() : ChannelConfig(TypeId, DefaultFlags) {}

    void* ToCStruct() const override {
        auto* flat = static_cast<Flat*>(log_malloc(sizeof(Flat)));
        if (flat == nullptr) return nullptr;
        *flat = Flat{};
        FillHeader(*reinterpret_cast<_log_channel_config*>(flat), sizeof(Flat));
        static_cast<const Derived*>(this)->FillKind(*flat);
        return flat;
    }
    std::unique_ptr<ChannelConfig> Clone() const override { return std::make_unique<Derived>(); }

    // Typed access to the flat record (owned by the caller, freed with log_free).
    Flat* ToFlat() const { return static_cast<Flat*>(ToCStruct()); }

    // Kinds with fields of their own hide these two.
    void FillKind(Flat&) const {}
    std::vector<const char**> KindTexts(Flat& flat) const { return {&flat.msgprefix}; }

protected:
    std::vector<const char**> FlatTexts(void* flat) const override {
        return static_cast<const Derived*>(this)->KindTexts(*static_cast<Flat*>(flat));
    }
};

struct NullConfig : BaseConfig<NullConfig, _log_null_channel_config, LOG_TYPE_NULL> {
    NullConfig() = default;
    explicit NullConfig(const _log_null_channel_config& flat);
};

struct DebuggerConfig : BaseConfig<DebuggerConfig, _log_debugger_channel_config, LOG_TYPE_DEBUGGER> {
    DebuggerConfig() = default;
    explicit DebuggerConfig(const _log_debugger_channel_config& flat);
};

struct ConsoleConfig : BaseConfig<ConsoleConfig, _log_console_channel_config, LOG_TYPE_CONSOLE, 0x1008F4> {
    ConsoleConfig() = default;
    explicit ConsoleConfig(const _log_console_channel_config& flat);
};

struct FileConfig : BaseConfig<FileConfig, _log_file_channel_config, LOG_TYPE_FILE> {
    bool append = true;
    bool oneday = false;
    uint32_t maxSize = 0x100000;
    std::string file;

    FileConfig() = default;
    explicit FileConfig(const _log_file_channel_config& flat);
    FileConfig(std::string fileName, bool appendFlag, uint32_t maxSizeBytes, bool oneDay);

    void Serialize(std::vector<uint8_t>& out) const override;
    void Deserialize(TypedReader& in) override;
    void CopyFrom(const ChannelConfig& source) override;
    void FillKind(_log_file_channel_config& flat) const;
    std::vector<const char**> KindTexts(_log_file_channel_config& flat) const;
};

struct CustomConfig : BaseConfig<CustomConfig, _log_custom_channel_config, LOG_TYPE_CUSTOM> {
    CustomConfig() = default;
    explicit CustomConfig(const _log_custom_channel_config& flat);
    ~CustomConfig() override;
    CustomConfig(const CustomConfig&) = delete;
    CustomConfig& operator=(const CustomConfig&) = delete;

    // Stores a counted reference: AddRef on the new tracer, Release on the one held.
    void SetTracer(_log_trace_logic* tracer);
    _log_trace_logic* Tracer() const { return m_tracer; }

    void CopyFrom(const ChannelConfig& source) override;
    void FillKind(_log_custom_channel_config& flat) const;

private:
    _log_trace_logic* m_tracer = nullptr;
};

struct LogScopeConfig : BaseConfig<LogScopeConfig, _log_logscope_config, LOG_TYPE_LOGSCOPE> {
    std::string folder;
    std::string prefix;
    std::string extension = "log";
    uint32_t maxSize = 0x100000;
    uint32_t maxFiles = 10;
    uint32_t compress = 1;
    bool oneday = false;

    LogScopeConfig() = default;
    explicit LogScopeConfig(const _log_logscope_config& flat);

    void Serialize(std::vector<uint8_t>& out) const override;
    void Deserialize(TypedReader& in) override;
    void CopyFrom(const ChannelConfig& source) override;
    void FillKind(_log_logscope_config& flat) const;
    std::vector<const char**> KindTexts(_log_logscope_config& flat) const;
};

struct GateConfig : BaseConfig<GateConfig, _log_gate_channel_config, LOG_TYPE_GATE> {
    std::string server;
    uint32_t port = 0;
    bool filter = true;

    GateConfig() = default;
    explicit GateConfig(const _log_gate_channel_config& flat);

    void Serialize(std::vector<uint8_t>& out) const override;
    void Deserialize(TypedReader& in) override;
    void CopyFrom(const ChannelConfig& source) override;
    void FillKind(_log_gate_channel_config& flat) const;
    std::vector<const char**> KindTexts(_log_gate_channel_config& flat) const;
};

struct FileFolderConfig : BaseConfig<FileFolderConfig, _log_file_folder_channel_config, LOG_TYPE_FILEFOLDER> {
    uint32_t maxSize = 0xFFFFFFFF;
    uint32_t maxFiles = 0xFFFFFFFF;
    uint32_t maxAge = 168;         // hours
    uint32_t scanPeriod = 1800000; // milliseconds
    std::string folder;
    std::string file;
    std::string prefix;
    std::string extension;

    FileFolderConfig() = default;
    explicit FileFolderConfig(const _log_file_folder_channel_config& flat);

    void Serialize(std::vector<uint8_t>& out) const override;
    void Deserialize(TypedReader& in) override;
    void CopyFrom(const ChannelConfig& source) override;
    void FillKind(_log_file_folder_channel_config& flat) const;
    std::vector<const char**> KindTexts(_log_file_folder_channel_config& flat) const;
};

struct SharedFileConfig
    : BaseConfig<SharedFileConfig, _log_shared_file_channel_config, LOG_TYPE_SHAREDFILE, 0x1030F4> {
    uint32_t maxSize = 0x2000000;
    uint32_t timeout = 3000; // milliseconds
    std::string file;
    bool oneday = false;

    SharedFileConfig() = default;
    explicit SharedFileConfig(const _log_shared_file_channel_config& flat);
    SharedFileConfig(std::string fileName, uint32_t maxSizeBytes, uint32_t timeoutMs, bool oneDay);

    void Serialize(std::vector<uint8_t>& out) const override;
    void Deserialize(TypedReader& in) override;
    void CopyFrom(const ChannelConfig& source) override;
    void FillKind(_log_shared_file_channel_config& flat) const;
    std::vector<const char**> KindTexts(_log_shared_file_channel_config& flat) const;
};

// A configuration object from a flat record, or null for a null record, a size below 32, a type id
// without a kind or a size that does not match the kind. The caller owns the object.
std::unique_ptr<ChannelConfig> MakeChannelConfig(const void* flat);

// A new configuration object of a type id holding its defaults, or null.
std::unique_ptr<ChannelConfig> MakeDefaultConfig(uint32_t type);

} // namespace Logging
