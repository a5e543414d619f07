// The message catalogue: every user-visible error text and the labels of the error report.
//
// A catalogue is one little-endian byte block: the total size (32 bits), the stamp of the
// program's message keys (32 bits), one 32-bit slot per message (the distance from the slot to
// its text), then the texts, as a rule UTF-16LE ended by a 16-bit zero, a few 8-bit texts ended
// by one zero byte. A message key's identifier is the byte offset of its slot.
//
// The catalogue is loaded on the first lookup and lives until the process ends, so texts are
// referenced in place and never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/message_key.h"
#include "core/types.h"

namespace Common {

// Per-program constants, defined once by each program (and by the test support), so that the
// core library is built once: the name of the catalogue member in the program's module archive
// ("kestrin_tool.msg", "kestrin_packed.msg") and the stamp of its message keys (1664, 452).
extern const char kMessageCatalogueName[];
extern const uint32_t kMessageCatalogueStamp;

// Where the program's catalogue member comes from: a function that answers the whole member
// named `name` in a new array and its size, or null when it cannot be read. A program installs
// the reader of its module archive (ReadModuleResource) before the first lookup; without a
// reader only the built-in catalogue is there. The reader may throw std::bad_alloc.
using MessageCatalogueReader = std::unique_ptr<uint8_t[]> (*)(const char* name, uint32_t& size);
void SetMessageCatalogueReader(MessageCatalogueReader reader);

// The wide text of `key` in the current catalogue, or null when there is no catalogue. Loads
// the catalogue on first use (a missing or mismatched catalogue aborts the process; when memory
// runs out during the load, the lookup answers the built-in catalogue's text or null and the
// next lookup loads again); the calling thread's last error and errno are the same after the
// call as before it. Never throws.
const WChar* GetMessageText(MessageKey key) noexcept;

// The same lookup for a key whose message is an 8-bit text: its bytes, ended by one zero byte.
const char* GetNarrowMessageText(MessageKey key) noexcept;

// Reads the program's catalogue member through the installed reader, checks it and keeps it
// until exit; null when there is no reader or the member cannot be read or fails the checks.
const void* LoadMessageCatalogue();

// Checks the bytes of a catalogue member (size word equal to `size`, the program's stamp, every
// slot pointing at a text inside the block), keeps a copy until exit and answers it; null when
// the member fails a check. The first success registers FreeMessageCatalogues as exit handler.
const void* LoadMessageCatalogue(const void* member, size_t size);

// Exit handler: makes the built-in catalogue the current one and deletes every loaded block.
void FreeMessageCatalogues();

// The catalogue a program falls back on when its module archive holds none (both programs have
// none; test executables install the tool's catalogue here before main). Set it before the first
// lookup; the block is not copied and must live until exit.
void SetBuiltinCatalogue(const void* catalogue, size_t size);

// The start of the current catalogue (its first word is its size), or null. Lookups do not load
// the catalogue through this.
const void* GetCurrentMessageCatalogue();

// True when `text` lies inside the current catalogue, so it can be referenced rather than copied.
bool IsMessageCatalogueText(const void* text);

} // namespace Common
