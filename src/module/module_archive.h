// The module archive: the program's read-only resources (its message catalogue, "resource.xml"
// and, for the tool, "cert_bundle.pem") in a ZIP archive of its own, a file beside the program
// named like it with ".dat" in place of its extension when there is one, else the archive
// appended to the program file. Members are picked in the user's language: the English member
// lies at the archive's root, another language's under a folder named by its tag ("de/...").
//
// A ".dat" file decides what the tool trusts (it carries the CA bundle), so one is used only
// when it is a regular file owned by the user running the program or by root and writable by
// nobody else; otherwise the archive appended to the program is read as if there were none.
#pragma once

#include <cstdint>
#include <memory>

#include "core/types.h"
#include "file/dir.h"

namespace Common {

// The full path of the running program's file (bytes that are no UTF-8 kept as the file layer
// keeps them); empty when it cannot be read.
WString GetModulePath();

// The archive for the program at `path`: "<path without extension>.dat" when it is there and
// trusted (see above), else the program file itself. Null when the file chosen holds no
// readable archive (a ".dat" that is no archive is not passed over for the program file). With
// a null path: loads the message catalogue (when it is not loaded yet) and answers null.
std::unique_ptr<si_dir> OpenModuleArchive(const WChar* path);

// The program's archive, opened once per process and kept until exit; null when it cannot be
// opened (then the next call tries again). The directory is shared: use it through the
// functions below, which serialize their calls on it.
si_dir* GetModuleArchive();

// A member of `archive` in the language `tag`: "en" is the root, another tag the folder of that
// name; an empty or null tag answers null. The member may hold an error of its own (a corrupt
// header): check it before reading.
std::unique_ptr<si_file> OpenResourceForLanguage(si_dir* archive, const char* name, const char* tag);

// The member in the first of the user's languages that has it, else the one at the root (or
// null). `language`, when given, receives the tag used (at most `length` - 1 characters).
std::unique_ptr<si_file> OpenLocalizedResource(si_dir* archive, const char* name, char* language = nullptr,
                                               uint32_t length = 0);

// With a language, OpenResourceForLanguage; without, OpenLocalizedResource. Null for a null archive.
std::unique_ptr<si_file> OpenResource(si_dir* archive, const char* name, const char* language);

// The whole member in a new array, or null when the member is missing, empty or unreadable.
std::unique_ptr<uint8_t[]> ReadResource(si_dir* archive, const char* name, const char* language,
                                        uint32_t& size);

// ReadResource on the program's archive in the user's language. A program installs it as its
// catalogue reader (SetMessageCatalogueReader) before the first lookup. Throws std::bad_alloc when
// the member could not be read because memory ran out (on opening the archive or the member, or
// reading it), so that this is not taken for a missing member.
std::unique_ptr<uint8_t[]> ReadModuleResource(const char* name, uint32_t& size);

// The localized member of the program's archive as a sized input file of its own, which copies
// the member's errors; null when there is no such member. `name` is ASCII.
std::unique_ptr<si_file> OpenModuleResource(const WChar* name);

// The wrapper that OpenModuleResource answers, over `member` (null for null): once the member
// reports an error, the wrapper holds a copy of it as its own and reads nothing more.
std::unique_ptr<si_file> WrapResourceMember(std::unique_ptr<si_file> member);

// Resource loaders: functions that load a localized resource. Registering runs the function at
// once, unless it is registered already (then nothing happens). A loader registered while
// another runs is placed before it. Calls are serialized by one process-wide recursive lock.
void RegisterResourceLoader(void (*loader)());
void UnregisterResourceLoader(void (*loader)());

} // namespace Common
