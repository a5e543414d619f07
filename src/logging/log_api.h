// The flat interface of the logging library: plain records, levels, output flags, result codes
// and the m_log functions. Text is narrow UTF-8; memory that crosses the interface is allocated
// with log_malloc and released with log_free. Every function acts on the one process-wide logging
// manager and may be called at any time, also before log_initialize and after log_shutdown.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Levels -------------------------------------------------------------------------------------
// A channel passes a record whose level is at least the channel's level. Level 0 is accepted only
// by log_check_level, where it stands for any level.
enum : int32_t {
    DEBUG_TRACE = 1,
    INFORMATION = 2,
    WARNING = 3,
    ERROR_TRACE = 4,
    CRITICAL_ERROR = 5,
    BLOCKED = 6,
};

// ---- Result codes -------------------------------------------------------------------------------
enum : uint32_t {
    LOGGING_RC_NOERROR = 0,
    LOGGING_RC_INTERNAL = 1,
    LOGGING_RC_INVALID_PARAM = 2,
    LOGGING_RC_REMOVE_CONSOLIDATED = 3,
    LOGGING_RC_ENDLESS_LOOP = 4,
    LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS = 5,
    LOGGING_RC_CHANNEL_DOES_NOT_EXIST = 6,
    LOGGING_RC_UNSUPPORTED_BACKEND_TYPE = 7,
    LOGGING_RC_NO_SUCH_PROPERTY = 8,
    LOGGING_RC_PROPERTY_TYPE_MISMATCH = 9,
    LOGGING_RC_NO_ACCESS = 10,
    LOGGING_RC_READ_ONLY = 11,
    LOGGING_RC_NOT_SUPPORTED = 12,
    LOGGING_RC_NOT_OPEN = 13,
};

// ---- Output flags -------------------------------------------------------------------------------
// The mask of a channel that selects the pieces of its lines.
enum : uint32_t {
    OF_NATIVE_EOL = 0x4,     // lines end with CR LF
    OF_DEBUG = 0x8,          // a log-scope channel's own diagnostic lines
    OF_TIMESTAMP = 0x10,     // local date and time in front of the line
    OF_TID = 0x20,           // thread id in front of the line
    OF_SIGNATURE = 0x40,     // level letter and module/code number
    OF_DUMPERROR = 0x80,     // error chains written in full
    OF_NOLF = 0x100,         // no end of line
    OF_DUMPLINE = 0x200,     // source file and line appended
    OF_DUMPFUNCTION = 0x400, // function name appended
    OF_HIGHLIGHT = 0x800,    // console level colours
    OF_PID = 0x1000,         // process id in front of the line
    OF_PNAME = 0x2000,       // process name in front of the line
    OF_TZD = 0x100000,       // ISO form of the time with the zone offset
    OF_NOSTDERR = 0x200000,  // console warnings and errors stay on standard output
};

// Bits a configuration may carry; the rest are set by the backend kinds only.
inline constexpr uint32_t LOG_CONFIG_FLAGS_MASK = 0x303FFC;
// The common default: OF_TZD, OF_DUMPERROR, OF_SIGNATURE, OF_TID, OF_TIMESTAMP, OF_NATIVE_EOL.
inline constexpr uint32_t LOG_DEFAULT_FLAGS = 0x1000F4;

// Bits that only a backend kind sets.
inline constexpr uint32_t LOG_KIND_KEEP_ANSI = 0x0001;       // message keeps its colour sequences
inline constexpr uint32_t LOG_KIND_PREFIX_EXPANDED = 0x4000; // message prefix fully expanded
inline constexpr uint32_t LOG_KIND_OWN_LOCK = 0x8000;        // writes serialised by the backend's lock

// Channel kinds (type ids of the configuration records). Ids 3 and 5 name no kind.
enum : uint32_t {
    LOG_TYPE_NULL = 0,
    LOG_TYPE_DEBUGGER = 1,
    LOG_TYPE_CONSOLE = 2,
    LOG_TYPE_FILE = 4,
    LOG_TYPE_CUSTOM = 6,
    LOG_TYPE_LOGSCOPE = 7,
    LOG_TYPE_GATE = 8,
    LOG_TYPE_FILEFOLDER = 9,
    LOG_TYPE_SHAREDFILE = 10,
};

// The channel pointer whose every bit is set is reserved: records addressed to it are dropped,
// every other operation treats it as an invalid parameter.
inline const char* const LOG_RESERVED_CHANNEL = reinterpret_cast<const char*>(~uintptr_t(0));

// ---- Records ------------------------------------------------------------------------------------

// The source location of one log call; read only during the call.
struct _log_location {
    const char* File = nullptr;
    const char* Function = nullptr;
    int32_t Line = 0;

    _log_location() = default;
    _log_location(const char* file, const char* function, int32_t line)
        : File(file), Function(function), Line(line) {}
};

// The state of one timed scope, owned by the caller.
struct _log_scope {
    uint64_t Id = 0;
    int64_t StartSeconds = 0;
    int32_t StartMilliseconds = 0;
};

// One named value attached to a trace event. Tags: 0 int32, 1 uint32, 2 and 3 double,
// 4 wide text pointer, 5 int64, 6 uint64, 7 narrow text pointer, 8 bool.
struct _log_field {
    const char* Name;
    int32_t Type;
    union {
        int32_t Int32;
        uint32_t UInt32;
        double Double;
        const char16_t* WideText;
        int64_t Int64;
        uint64_t UInt64;
        const char* Text;
        bool Bool;
        unsigned char Bytes[8];
    } Value;
};
static_assert(sizeof(_log_field) == 24);

// An error chain of the program, opaque to the library (a pointer to a Common::Error).
using log_error_ref = const void*;

// A table of five operations through which trace events reach a sink; each operation receives the
// table itself first, so an implementation keeps its state behind the table.
struct _log_trace_logic {
    void (*AddRef)(_log_trace_logic* me);
    int32_t (*Release)(_log_trace_logic* me);
    void (*Trace)(_log_trace_logic* me, const char* channel, int32_t level, uint16_t module, uint16_t code,
                  const char16_t* text);
    void (*TraceWithFields)(_log_trace_logic* me, const char* channel, int32_t level, uint16_t module,
                            uint16_t code, const char16_t* text, const _log_field* fields, int32_t count);
    void (*TraceError)(_log_trace_logic* me, const char* channel, int32_t level, log_error_ref error);
};

// Flat channel configuration records. Every kind starts with the same 32-byte header.
#define LOG_CHANNEL_CONFIG_HEADER                                                                            \
    uint32_t size;                                                                                           \
    uint32_t type;                                                                                           \
    bool enabled;                                                                                            \
    int32_t level;                                                                                           \
    uint32_t flags;                                                                                          \
    const char* msgprefix

struct _log_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
};
struct _log_null_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
};
struct _log_debugger_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
};
struct _log_console_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
};

struct _log_file_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
    bool append;
    bool oneday;
    uint32_t maxSize;
    const char* file;
};

struct _log_custom_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
    _log_trace_logic* tracer;
};

struct _log_logscope_config {
    LOG_CHANNEL_CONFIG_HEADER;
    const char* folder;
    const char* prefix;
    const char* extension;
    uint32_t maxSize;
    uint32_t maxFiles;
    uint32_t compress;
    bool oneday;
};

struct _log_gate_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
    const char* server;
    uint32_t port;
    bool filter;
};

struct _log_file_folder_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
    uint32_t maxSize;
    uint32_t maxFiles;
    uint32_t maxAge;
    uint32_t scanPeriod;
    const char* folder;
    const char* file;
    const char* prefix;
    const char* extension;
};

struct _log_shared_file_channel_config {
    LOG_CHANNEL_CONFIG_HEADER;
    uint32_t maxSize;
    uint32_t timeout;
    const char* file;
    bool oneday;
};

#undef LOG_CHANNEL_CONFIG_HEADER

// The start record of log_initialize.
struct _log_init_config {
    const char* LogFolder;    // folder of relative log file names; null or empty: none
    const char* ConfigFolder; // folder of configuration files; null or empty: the program's
    const char* ConfigFile;   // the one file read in configuration mode 3
    bool ControlPipe;         // serve the control endpoint
    bool Listener;            // serve the loopback listener and start the trace redirector
    int32_t MinPort;          // UDP port range; 0 keeps the default range
    int32_t MaxPort;          // exclusive upper end; 0 keeps the default range
    int32_t ConfigMode;       // 0 none, 1 "<program>.config", 2 every "*.config", 3 ConfigFile
};

// Formatter callbacks installed by the program. Both write a UTF-8 text allocated with the process
// allocator (malloc); the library releases it with log_free.
using log_error_formatter = void (*)(const char* channel, int32_t level, log_error_ref error, char** text,
                                     bool brief, int16_t* module, int16_t* code);
using log_field_formatter = void (*)(const char16_t* message, const _log_field* fields, int32_t count,
                                     char** text);

// ---- Functions ----------------------------------------------------------------------------------
extern "C" {

void log_vprint(const char* channel, int32_t level, const _log_location* location, const char* format,
                va_list args);
void log_write_raw(const char* channel, int32_t level, const void* data, uint32_t size);
void log_scope_enter(const _log_location* location, int32_t level, const char* channel, _log_scope* scope,
                     const char* format, va_list args);
void log_scope_leave(const _log_location* location, int32_t level, const char* channel, _log_scope* scope,
                     bool exception);
bool log_check_level(const char* channel, int32_t level);
int32_t log_initialize(const _log_init_config* config, _log_trace_logic* panic);
bool log_shutdown(int32_t cookie);
void log_flush();
int32_t log_get_channel_config(const char* channel, void** config);
// A number property of a channel's output (such as a file channel's "open-error"): 0 and the
// value, or the library's code when the channel or the property does not exist.
int32_t log_get_dword_property(const char* channel, const char* property, uint32_t* value);
void log_get_default_channel(char** channel);
_log_trace_logic* log_get_trace_logic();
int32_t log_link_channel(const char* from, const char* to);
int32_t log_set_default_channel(const char* channel);
int32_t log_tune_channel(const char* channel, const void* config);
void log_set_error_formatter(log_error_formatter formatter);
void log_set_field_formatter(log_field_formatter formatter);
void* log_malloc(uint32_t size);
void log_free(void* block);

} // extern "C"
