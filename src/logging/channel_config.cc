/*
 * Turns channel settings between three forms: configuration objects, flat C records and a tagged
 * byte stream. MakeChannelConfig picks the kind from a flat record's header, and that kind's
 * constructor copies the texts and values out. On the way back, ToCStruct allocates a record and
 * calls the kind's FillKind, while ToSelfContainedCStruct also moves the texts into the block
 * through KindTexts. Serialize and Deserialize pass the base items first, then the kind's own, and
 * both must keep the same item order. A field added to a kind therefore has to appear in its
 * constructor, Serialize, Deserialize, CopyFrom and FillKind, and in KindTexts if it is text.
 */
#include "logging/channel_config.h"

#include <cstddef>
#include <cstring>

#include "logging/check.h"

namespace Logging {

// The flat records are a layout shared with callers: natural 64-bit layout.
static_assert(offsetof(_log_channel_config, size) == 0);
static_assert(offsetof(_log_channel_config, type) == 4);
static_assert(offsetof(_log_channel_config, enabled) == 8);
static_assert(offsetof(_log_channel_config, level) == 12);
static_assert(offsetof(_log_channel_config, flags) == 16);
static_assert(offsetof(_log_channel_config, msgprefix) == 24);
// These three kinds add nothing to the common 32-byte header. The other kinds place their first
// own field at offset 32, which fits the casts to _log_channel_config that their constructors use
// to read the header.
static_assert(sizeof(_log_null_channel_config) == 32);
static_assert(sizeof(_log_debugger_channel_config) == 32);
static_assert(sizeof(_log_console_channel_config) == 32);
// Two one-byte flags sit at 32 and 33, then two bytes of padding bring maxSize to the four-byte
// boundary at 36. Reordering or widening a field breaks the build here instead of silently
// shifting what callers read.
static_assert(offsetof(_log_file_channel_config, append) == 32);
static_assert(offsetof(_log_file_channel_config, oneday) == 33);
static_assert(offsetof(_log_file_channel_config, maxSize) == 36);
static_assert(offsetof(_log_file_channel_config, file) == 40);
static_assert(sizeof(_log_file_channel_config) == 48);
static_assert(offsetof(_log_custom_channel_config, tracer) == 32);
static_assert(sizeof(_log_custom_channel_config) == 40);
static_assert(offsetof(_log_logscope_config, folder) == 32);
static_assert(offsetof(_log_logscope_config, prefix) == 40);
static_assert(offsetof(_log_logscope_config, extension) == 48);
static_assert(offsetof(_log_logscope_config, maxSize) == 56);
static_assert(offsetof(_log_logscope_config, maxFiles) == 60);
static_assert(offsetof(_log_logscope_config, compress) == 64);
static_assert(offsetof(_log_logscope_config, oneday) == 68);
// The last field starts at 68, but the record is rounded up to 72 so that its size stays a
// multiple of the eight-byte pointer alignment. FromFlat compares against this padded size.
static_assert(sizeof(_log_logscope_config) == 72);
static_assert(offsetof(_log_gate_channel_config, server) == 32);
static_assert(offsetof(_log_gate_channel_config, port) == 40);
static_assert(offsetof(_log_gate_channel_config, filter) == 44);
static_assert(sizeof(_log_gate_channel_config) == 48);
static_assert(offsetof(_log_file_folder_channel_config, maxSize) == 32);
static_assert(offsetof(_log_file_folder_channel_config, maxFiles) == 36);
static_assert(offsetof(_log_file_folder_channel_config, maxAge) == 40);
static_assert(offsetof(_log_file_folder_channel_config, scanPeriod) == 44);
static_assert(offsetof(_log_file_folder_channel_config, folder) == 48);
static_assert(offsetof(_log_file_folder_channel_config, file) == 56);
static_assert(offsetof(_log_file_folder_channel_config, prefix) == 64);
static_assert(offsetof(_log_file_folder_channel_config, extension) == 72);
static_assert(sizeof(_log_file_folder_channel_config) == 80);
static_assert(offsetof(_log_shared_file_channel_config, maxSize) == 32);
static_assert(offsetof(_log_shared_file_channel_config, timeout) == 36);
static_assert(offsetof(_log_shared_file_channel_config, file) == 40);
static_assert(offsetof(_log_shared_file_channel_config, oneday) == 48);
static_assert(sizeof(_log_shared_file_channel_config) == 56);

// ---- Typed items --------------------------------------------------------------------------------
namespace {

// Each typed item starts with one of these four-byte tags. They are char arrays without a
// terminating zero, so they must be handled by length, never as C strings; the string tag is
// padded with a space to reach four.
constexpr char kDword[4] = {'d', 'w', 'r', 'd'};
constexpr char kBool[4] = {'b', 'o', 'o', 'l'};
constexpr char kString[4] = {'s', 't', 'r', ' '};

void PutTag(std::vector<uint8_t>& out, const char (&tag)[4]) { out.insert(out.end(), tag, tag + 4); }

// Writes the lowest byte first whatever the byte order of the machine: 0x12345678 is appended as
// 78 56 34 12.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The bytes are widened to uint32_t before shifting. A plain uint8_t would be promoted to signed
// int, and a top byte of 0x80 or more shifted by 24 would run into the sign bit. The caller must
// have secured four bytes, which Take(4) does.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The position is saved before Take, so a wrong tag is reported at the start of the item and not
// after it. By then the reader has already moved past the four bytes; it is not rewound.
void ExpectTag(TypedReader& in, const char (&tag)[4]) {
    const size_t at = in.Position();
    const uint8_t* got = in.Take(4);
    if (std::memcmp(got, tag, 4) != 0) throw TypedReadError(at);
}

// Lets a null text in a flat record count as empty. Building a std::string from a null pointer, or
// calling strlen on one, would be undefined behaviour.
const char* Text(const char* p) { return p != nullptr ? p : ""; }

} // namespace

// Compares count with what is left instead of adding it to the position, so a huge count cannot
// wrap around. With 10 bytes and position 8, Take(4) finds 2 remaining and throws with position 8,
// leaving the reader where it was. The pointer returned looks into the caller's buffer and lives
// only as long as that buffer does.
const uint8_t* TypedReader::Take(size_t count) {
    if (count > Remaining()) throw TypedReadError(m_position);
    const uint8_t* p = m_data + m_position;
    m_position += count;
    return p;
}

void WriteTypedDword(std::vector<uint8_t>& out, uint32_t value) {
    PutTag(out, kDword);
    PutU32(out, value);
}

void WriteTypedBool(std::vector<uint8_t>& out, bool value) {
    PutTag(out, kBool);
    out.push_back(value ? 1 : 0);
}

// The length is a byte count and no terminator follows: "ab" becomes the tag, 02 00 00 00 and the
// two characters, 10 bytes in all.
void WriteTypedString(std::vector<uint8_t>& out, const std::string& value) {
    PutTag(out, kString);
    PutU32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

void ReadTypedDword(TypedReader& in, uint32_t& value) {
    ExpectTag(in, kDword);
    value = GetU32(in.Take(4));
}

void ReadTypedBool(TypedReader& in, bool& value) {
    ExpectTag(in, kBool);
    // Any non-zero byte reads as true, although WriteTypedBool only produces 0 or 1.
    value = *in.Take(1) != 0;
}

void ReadTypedString(TypedReader& in, std::string& value) {
    ExpectTag(in, kString);
    const uint32_t length = GetU32(in.Take(4));
    // The length comes from the stream, so Take checks it against the remaining bytes before the
    // string allocates anything. If it is too large, the error carries the position just after the
    // length field and value keeps its old content.
    const uint8_t* bytes = in.Take(length);
    value.assign(reinterpret_cast<const char*>(bytes), length);
}

// ---- Base ---------------------------------------------------------------------------------------

void ChannelConfig::Serialize(std::vector<uint8_t>& out) const {
    WriteTypedDword(out, type);
    WriteTypedBool(out, enabled);
    WriteTypedDword(out, static_cast<uint32_t>(level));
    WriteTypedDword(out, flags);
    WriteTypedString(out, msgprefix);
}

// Kinds that add no typed items of their own use this version as it is; the others override it and
// call DeserializeBase first.
void ChannelConfig::Deserialize(TypedReader& in) { DeserializeBase(in); }

void ChannelConfig::DeserializeBase(TypedReader& in) {
    const size_t at = in.Position();
    // The type is read into a local and only compared. The object's own type is fixed at
    // construction, so the stream cannot change it, and a mismatch throws before any field has
    // been altered.
    uint32_t readType = 0;
    ReadTypedDword(in, readType);
    if (readType != type) throw TypedReadError(at);
    ReadTypedBool(in, enabled);
    uint32_t readLevel = 0;
    ReadTypedDword(in, readLevel);
    // The level travels as an unsigned dword. The cast back restores negative values: -1 is
    // written as FF FF FF FF and reads as -1 again.
    level = static_cast<int32_t>(readLevel);
    ReadTypedDword(in, flags);
    ReadTypedString(in, msgprefix);
}

void ChannelConfig::CopyFrom(const ChannelConfig& source) {
    // This return leaves only the base method. Each override that calls it has to compare the
    // types again before casting the source to its own kind.
    if (!LOGGING_CHECK(GetType() == source.GetType(), "GetType() == source.GetType()")) return;
    enabled = source.enabled;
    level = source.level;
    flags = source.flags;
    msgprefix = source.msgprefix;
}

// Clone supplies an object of the right kind, so the type check in CopyFrom holds, and the virtual
// call then reaches the kind's own fields as well.
std::unique_ptr<ChannelConfig> ChannelConfig::Copy() const {
    std::unique_ptr<ChannelConfig> copy = Clone();
    copy->CopyFrom(*this);
    return copy;
}

// Runs in the constructor body, after the kind's defaults are set, so the record's flags replace
// the default flags. The record's size and type are not taken over: the type was already set by
// the constructor.
void ChannelConfig::TakeHeader(const _log_channel_config& flat) {
    enabled = flat.enabled;
    level = flat.level;
    flags = flat.flags;
    msgprefix = Text(flat.msgprefix);
}

void ChannelConfig::FillHeader(_log_channel_config& flat, uint32_t size) const {
    flat.size = size;
    flat.type = type;
    flat.enabled = enabled;
    flat.level = level;
    flat.flags = flags;
    // Only borrows the text. The pointer dangles once msgprefix is modified or this object is
    // destroyed; ToSelfContainedCStruct exists for records that must outlive that.
    flat.msgprefix = msgprefix.c_str();
}

// Builds the ordinary record first, then one block holding a copy of it followed by the texts,
// each with its terminator. A FileConfig with an empty prefix and file "a.log" needs 48 + 1 + 6 =
// 55 bytes; msgprefix then points at block + 48 and file at block + 49. Returns null if either
// allocation fails, and the temporary record is freed on both paths after it was obtained.
void* ChannelConfig::ToSelfContainedCStruct() const {
    void* flat = ToCStruct();
    if (flat == nullptr) return nullptr;
    const uint32_t recordSize = static_cast<const _log_channel_config*>(flat)->size;
    // These are addresses of the pointer fields inside flat, not the texts themselves, so flat
    // must stay allocated until the loop below has finished.
    std::vector<const char**> texts = FlatTexts(flat);
    size_t total = recordSize;
    for (const char** text : texts) total += std::strlen(Text(*text)) + 1;
    auto* block = static_cast<char*>(log_malloc(static_cast<uint32_t>(total)));
    if (block == nullptr) {
        log_free(flat);
        return nullptr;
    }
    // The copied record still points at this object's strings until the loop redirects each text
    // field. A field left out of KindTexts would keep its borrowed pointer.
    std::memcpy(block, flat, recordSize);
    char* cursor = block + recordSize;
    for (const char** text : texts) {
        // The same field inside the copied record.
        auto offset = reinterpret_cast<char*>(text) - static_cast<char*>(flat);
        // The text is found through the temporary record, while the new pointer is written at the
        // same offset in the block. For the file field of a FileConfig that offset is 40.
        const char* source = Text(*text);
        const size_t length = std::strlen(source) + 1;
        std::memcpy(cursor, source, length);
        *reinterpret_cast<const char**>(block + offset) = cursor;
        cursor += length;
    }
    log_free(flat);
    return block;
}

// ---- Kinds --------------------------------------------------------------------------------------

NullConfig::NullConfig(const _log_null_channel_config& flat) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

DebuggerConfig::DebuggerConfig(const _log_debugger_channel_config& flat) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

ConsoleConfig::ConsoleConfig(const _log_console_channel_config& flat) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

// File.
FileConfig::FileConfig(const _log_file_channel_config& flat)
    : append(flat.append), oneday(flat.oneday), maxSize(flat.maxSize), file(Text(flat.file)) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

// Sets only the file fields; enabled, level, flags and msgprefix keep their defaults.
FileConfig::FileConfig(std::string fileName, bool appendFlag, uint32_t maxSizeBytes, bool oneDay)
    : append(appendFlag), oneday(oneDay), maxSize(maxSizeBytes), file(std::move(fileName)) {}

void FileConfig::Serialize(std::vector<uint8_t>& out) const {
    ChannelConfig::Serialize(out);
    WriteTypedBool(out, append);
    WriteTypedBool(out, oneday);
    WriteTypedDword(out, maxSize);
    WriteTypedString(out, file);
}

void FileConfig::Deserialize(TypedReader& in) {
    DeserializeBase(in);
    ReadTypedBool(in, append);
    ReadTypedBool(in, oneday);
    ReadTypedDword(in, maxSize);
    ReadTypedString(in, file);
}

void FileConfig::CopyFrom(const ChannelConfig& source) {
    ChannelConfig::CopyFrom(source);
    // ChannelConfig::CopyFrom returns nothing, so a mismatch it found is not visible here. Without
    // this second test the static_cast below would treat another kind as a FileConfig.
    if (source.GetType() != GetType()) return;
    const auto& s = static_cast<const FileConfig&>(source);
    append = s.append;
    oneday = s.oneday;
    maxSize = s.maxSize;
    file = s.file;
}

void FileConfig::FillKind(_log_file_channel_config& flat) const {
    flat.append = append;
    flat.oneday = oneday;
    flat.maxSize = maxSize;
    flat.file = file.c_str();
}

// Hides the base template's version, which lists the prefix alone, so msgprefix has to be named
// again here.
std::vector<const char**> FileConfig::KindTexts(_log_file_channel_config& flat) const {
    return {&flat.msgprefix, &flat.file};
}

// Custom.
CustomConfig::CustomConfig(const _log_custom_channel_config& flat) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
    // m_tracer is still null at this point, so this only takes a reference. The object keeps its
    // own count, independent of the one who filled the record.
    SetTracer(flat.tracer);
}

// Setting null gives back the reference held, if there is one.
CustomConfig::~CustomConfig() { SetTracer(nullptr); }

// Takes the new reference before dropping the old one, and stores the new pointer before calling
// Release, so code run by Release already finds the new tracer in place. Going from A to B calls
// AddRef on B, then Release on A; setting the same tracer again changes no count. Tracers without
// AddRef or Release callbacks are accepted, and the missing call is skipped.
void CustomConfig::SetTracer(_log_trace_logic* tracer) {
    if (tracer == m_tracer) return;
    if (tracer != nullptr && tracer->AddRef != nullptr) tracer->AddRef(tracer);
    _log_trace_logic* old = m_tracer;
    m_tracer = tracer;
    if (old != nullptr && old->Release != nullptr) old->Release(old);
}

// After a copy both objects refer to the same tracer, each with its own reference. This is the way
// a tracer passes between objects: the kind uses the base Serialize, so the byte stream carries no
// tracer.
void CustomConfig::CopyFrom(const ChannelConfig& source) {
    ChannelConfig::CopyFrom(source);
    if (source.GetType() != GetType()) return;
    SetTracer(static_cast<const CustomConfig&>(source).m_tracer);
}

// Passes the bare pointer without AddRef. The record holds no count of its own, so the tracer must
// be kept alive by this object or by another holder while the record is in use.
void CustomConfig::FillKind(_log_custom_channel_config& flat) const { flat.tracer = m_tracer; }

// Log scope.
LogScopeConfig::LogScopeConfig(const _log_logscope_config& flat)
    : folder(Text(flat.folder)), prefix(Text(flat.prefix)), extension(Text(flat.extension)),
      maxSize(flat.maxSize), maxFiles(flat.maxFiles), compress(flat.compress), oneday(flat.oneday) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

// Texts come before the numbers here, whereas FileFolderConfig writes its numbers first. Each kind
// has its own item order, and a change has to be made in Deserialize as well.
void LogScopeConfig::Serialize(std::vector<uint8_t>& out) const {
    ChannelConfig::Serialize(out);
    WriteTypedString(out, folder);
    WriteTypedString(out, prefix);
    WriteTypedString(out, extension);
    WriteTypedDword(out, maxSize);
    WriteTypedDword(out, maxFiles);
    WriteTypedDword(out, compress);
    WriteTypedBool(out, oneday);
}

// Fields are assigned as they are read, so an error halfway leaves a mix: if maxFiles is damaged,
// the texts and maxSize are already new while the rest keeps its earlier values.
void LogScopeConfig::Deserialize(TypedReader& in) {
    DeserializeBase(in);
    ReadTypedString(in, folder);
    ReadTypedString(in, prefix);
    ReadTypedString(in, extension);
    ReadTypedDword(in, maxSize);
    ReadTypedDword(in, maxFiles);
    ReadTypedDword(in, compress);
    ReadTypedBool(in, oneday);
}

void LogScopeConfig::CopyFrom(const ChannelConfig& source) {
    ChannelConfig::CopyFrom(source);
    if (source.GetType() != GetType()) return;
    const auto& s = static_cast<const LogScopeConfig&>(source);
    folder = s.folder;
    prefix = s.prefix;
    extension = s.extension;
    maxSize = s.maxSize;
    maxFiles = s.maxFiles;
    compress = s.compress;
    oneday = s.oneday;
}

void LogScopeConfig::FillKind(_log_logscope_config& flat) const {
    flat.folder = folder.c_str();
    flat.prefix = prefix.c_str();
    flat.extension = extension.c_str();
    flat.maxSize = maxSize;
    flat.maxFiles = maxFiles;
    flat.compress = compress;
    flat.oneday = oneday;
}

// All four text pointers of the record must be listed. The order decides only where the texts land
// in the self-contained block.
std::vector<const char**> LogScopeConfig::KindTexts(_log_logscope_config& flat) const {
    return {&flat.msgprefix, &flat.folder, &flat.prefix, &flat.extension};
}

// Gate.
GateConfig::GateConfig(const _log_gate_channel_config& flat)
    : server(Text(flat.server)), port(flat.port), filter(flat.filter) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

void GateConfig::Serialize(std::vector<uint8_t>& out) const {
    ChannelConfig::Serialize(out);
    WriteTypedString(out, server);
    WriteTypedDword(out, port);
    WriteTypedBool(out, filter);
}

void GateConfig::Deserialize(TypedReader& in) {
    DeserializeBase(in);
    ReadTypedString(in, server);
    ReadTypedDword(in, port);
    ReadTypedBool(in, filter);
}

void GateConfig::CopyFrom(const ChannelConfig& source) {
    ChannelConfig::CopyFrom(source);
    if (source.GetType() != GetType()) return;
    const auto& s = static_cast<const GateConfig&>(source);
    server = s.server;
    port = s.port;
    filter = s.filter;
}

// The server text is borrowed from this object, like the prefix in FillHeader; the port and filter
// are plain copies.
void GateConfig::FillKind(_log_gate_channel_config& flat) const {
    flat.server = server.c_str();
    flat.port = port;
    flat.filter = filter;
}

std::vector<const char**> GateConfig::KindTexts(_log_gate_channel_config& flat) const {
    return {&flat.msgprefix, &flat.server};
}

// File folder.
FileFolderConfig::FileFolderConfig(const _log_file_folder_channel_config& flat)
    : maxSize(flat.maxSize), maxFiles(flat.maxFiles), maxAge(flat.maxAge), scanPeriod(flat.scanPeriod),
      folder(Text(flat.folder)), file(Text(flat.file)), prefix(Text(flat.prefix)),
      extension(Text(flat.extension)) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

void FileFolderConfig::Serialize(std::vector<uint8_t>& out) const {
    ChannelConfig::Serialize(out);
    WriteTypedDword(out, maxSize);
    WriteTypedDword(out, maxFiles);
    WriteTypedDword(out, maxAge);
    WriteTypedDword(out, scanPeriod);
    WriteTypedString(out, folder);
    WriteTypedString(out, file);
    WriteTypedString(out, prefix);
    WriteTypedString(out, extension);
}

// Numbers first, then the four texts. The texts share one tag, so swapping two of them here would
// raise no error and would simply exchange, say, folder and file.
void FileFolderConfig::Deserialize(TypedReader& in) {
    DeserializeBase(in);
    ReadTypedDword(in, maxSize);
    ReadTypedDword(in, maxFiles);
    ReadTypedDword(in, maxAge);
    ReadTypedDword(in, scanPeriod);
    ReadTypedString(in, folder);
    ReadTypedString(in, file);
    ReadTypedString(in, prefix);
    ReadTypedString(in, extension);
}

void FileFolderConfig::CopyFrom(const ChannelConfig& source) {
    ChannelConfig::CopyFrom(source);
    if (source.GetType() != GetType()) return;
    const auto& s = static_cast<const FileFolderConfig&>(source);
    maxSize = s.maxSize;
    maxFiles = s.maxFiles;
    maxAge = s.maxAge;
    scanPeriod = s.scanPeriod;
    folder = s.folder;
    file = s.file;
    prefix = s.prefix;
    extension = s.extension;
}

void FileFolderConfig::FillKind(_log_file_folder_channel_config& flat) const {
    flat.maxSize = maxSize;
    flat.maxFiles = maxFiles;
    flat.maxAge = maxAge;
    flat.scanPeriod = scanPeriod;
    flat.folder = folder.c_str();
    flat.file = file.c_str();
    flat.prefix = prefix.c_str();
    flat.extension = extension.c_str();
}

std::vector<const char**> FileFolderConfig::KindTexts(_log_file_folder_channel_config& flat) const {
    return {&flat.msgprefix, &flat.folder, &flat.file, &flat.prefix, &flat.extension};
}

// Shared file.
SharedFileConfig::SharedFileConfig(const _log_shared_file_channel_config& flat)
    : maxSize(flat.maxSize), timeout(flat.timeout), file(Text(flat.file)), oneday(flat.oneday) {
    TakeHeader(reinterpret_cast<const _log_channel_config&>(flat));
}

// As with the FileConfig counterpart, the header fields stay at the kind's defaults, including its
// own default flags.
SharedFileConfig::SharedFileConfig(std::string fileName, uint32_t maxSizeBytes, uint32_t timeoutMs,
                                   bool oneDay)
    : maxSize(maxSizeBytes), timeout(timeoutMs), file(std::move(fileName)), oneday(oneDay) {}

void SharedFileConfig::Serialize(std::vector<uint8_t>& out) const {
    ChannelConfig::Serialize(out);
    WriteTypedDword(out, maxSize);
    WriteTypedDword(out, timeout);
    WriteTypedString(out, file);
    WriteTypedBool(out, oneday);
}

void SharedFileConfig::Deserialize(TypedReader& in) {
    DeserializeBase(in);
    ReadTypedDword(in, maxSize);
    ReadTypedDword(in, timeout);
    ReadTypedString(in, file);
    ReadTypedBool(in, oneday);
}

void SharedFileConfig::CopyFrom(const ChannelConfig& source) {
    ChannelConfig::CopyFrom(source);
    if (source.GetType() != GetType()) return;
    const auto& s = static_cast<const SharedFileConfig&>(source);
    maxSize = s.maxSize;
    timeout = s.timeout;
    file = s.file;
    oneday = s.oneday;
}

void SharedFileConfig::FillKind(_log_shared_file_channel_config& flat) const {
    flat.maxSize = maxSize;
    flat.timeout = timeout;
    flat.file = file.c_str();
    flat.oneday = oneday;
}

// The file text is the only one besides the prefix; the fields around it are numbers and a flag
// and need no redirecting.
std::vector<const char**> SharedFileConfig::KindTexts(_log_shared_file_channel_config& flat) const {
    return {&flat.msgprefix, &flat.file};
}

// ---- Factories ----------------------------------------------------------------------------------
namespace {

// The stated size must match the kind exactly before the record is read as that kind, since the
// constructor reads fields beyond the header. A file record that states 32 is refused because 48
// is expected, and so is a larger one.
template <class Config>
std::unique_ptr<ChannelConfig> FromFlat(const void* flat, uint32_t size) {
    if (size != Config::kSize) return nullptr;
    return std::make_unique<Config>(*static_cast<const typename Config::FlatRecord*>(flat));
}

} // namespace

// The size is checked against the common header first, then the type selects the kind, and
// FromFlat checks the size for that kind. The size is the one the record states, so the caller
// must make sure that many bytes can really be read. The resulting object copies the texts and no
// longer depends on the record, apart from a custom kind's tracer, which it shares by reference.
std::unique_ptr<ChannelConfig> MakeChannelConfig(const void* flat) {
    if (flat == nullptr) return nullptr;
    const auto* header = static_cast<const _log_channel_config*>(flat);
    const uint32_t size = header->size;
    if (size < sizeof(_log_channel_config)) return nullptr;
    switch (header->type) {
    case LOG_TYPE_NULL: return FromFlat<NullConfig>(flat, size);
    case LOG_TYPE_DEBUGGER: return FromFlat<DebuggerConfig>(flat, size);
    case LOG_TYPE_CONSOLE: return FromFlat<ConsoleConfig>(flat, size);
    case LOG_TYPE_FILE: return FromFlat<FileConfig>(flat, size);
    case LOG_TYPE_CUSTOM: return FromFlat<CustomConfig>(flat, size);
    case LOG_TYPE_LOGSCOPE: return FromFlat<LogScopeConfig>(flat, size);
    case LOG_TYPE_GATE: return FromFlat<GateConfig>(flat, size);
    case LOG_TYPE_FILEFOLDER: return FromFlat<FileFolderConfig>(flat, size);
    case LOG_TYPE_SHAREDFILE: return FromFlat<SharedFileConfig>(flat, size);
    default: return nullptr;
    }
}

// An object to be filled by Deserialize has to be created for the right type beforehand, because
// DeserializeBase refuses a stream whose type item differs. A new kind needs a case both here and
// in MakeChannelConfig.
std::unique_ptr<ChannelConfig> MakeDefaultConfig(uint32_t type) {
    switch (type) {
    case LOG_TYPE_NULL: return std::make_unique<NullConfig>();
    case LOG_TYPE_DEBUGGER: return std::make_unique<DebuggerConfig>();
    case LOG_TYPE_CONSOLE: return std::make_unique<ConsoleConfig>();
    case LOG_TYPE_FILE: return std::make_unique<FileConfig>();
    case LOG_TYPE_CUSTOM: return std::make_unique<CustomConfig>();
    case LOG_TYPE_LOGSCOPE: return std::make_unique<LogScopeConfig>();
    case LOG_TYPE_GATE: return std::make_unique<GateConfig>();
    case LOG_TYPE_FILEFOLDER: return std::make_unique<FileFolderConfig>();
    case LOG_TYPE_SHAREDFILE: return std::make_unique<SharedFileConfig>();
    default: return nullptr;
    }
}

} // namespace Logging
