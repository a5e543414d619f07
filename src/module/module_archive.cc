#include "module/module_archive.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/catalogue.h"
#include "core/languages.h"
#include "core/sync/mutex.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "file/local_dir.h"
#include "file/local_file.h"
#include "file/path_codec.h"
#include "file/zip_dir.h"
#include "messages/message_keys.h"
#include "platform/module_path.h"

namespace Common {
namespace {

std::atomic<si_dir*> g_archive{nullptr};

// Serializes the calls on an archive directory made here: the program's archive is one object
// shared by every thread, and a directory keeps the outcome of each call.
LightweightMutex g_archiveLock;

void FreeModuleArchive() { delete g_archive.exchange(nullptr); }

// Set on this thread when a read of the program's archive failed because memory ran out, so that
// the catalogue reader does not take the member for missing.
thread_local bool t_outOfMemory = false;

void NoteFailure(Error error) {
    for (; error.GetCode() != 0; error = error.GetReason()) {
        if (error.GetCode() == kOutOfMemoryErrorCode ||
            error.GetCode() == static_cast<uint32_t>(FileError::OutOfMemory)) {
            t_outOfMemory = true;
            return;
        }
    }
}

// "<base>.dat" for a program path: the extension starts at the last "." of the file name (a
// "." that starts the path is no extension; the walk ends at a "/").
WString DatPath(const WString& path) {
    size_t base = path.size();
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == u'/') break;
        if (path[i] == u'.') {
            if (i != 0) base = i;
            break;
        }
    }
    return path.substr(0, base) + u".dat";
}

// A ".dat" decides what the program trusts: a regular file owned by the user or root that
// nobody else may write.
bool IsTrustedArchiveFile(ri_file* file) {
    auto* local = dynamic_cast<win32_file*>(file);
    struct stat st;
    if (local == nullptr || ::fstat(local->Descriptor(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The member wrapper of OpenModuleResource: a copy of each error of the member it owns.
class SIFileWrapper final : public si_file {
public:
    explicit SIFileWrapper(std::unique_ptr<si_file> member) : m_member(std::move(member)) {}

    using i_file::Read;
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError()) return;
        m_member->Read(buffer, size, read);
        TakeMemberError();
    }
    void Rewind() override {
        if (HasError()) return;
        m_member->Rewind();
        TakeMemberError();
    }
    uint64_t Size() override {
        if (HasError()) return 0;
        const uint64_t size = m_member->Size();
        TakeMemberError();
        return size;
    }

private:
    // Moves the member's error out of it and keeps a copy made through the serialized form, so
    // the wrapper's error is independent of the member's records.
    void TakeMemberError() {
        if (!m_member->HasError()) return;
        const Error error = m_member->TakeError();
        uint32_t size = 0;
        unsigned char* bytes = Error::Serialize(error, size);
        SetLastError(bytes != nullptr ? Error::Deserialize(bytes, size) : error);
        delete[] bytes;
    }

    std::unique_ptr<si_file> m_member;
};

} // namespace

// Lossless: a folder name with bytes that are no UTF-8 still names the program's own file.
WString GetModulePath() { return NativeToWidePath(Platform::GetExecutablePath()); }

std::unique_ptr<si_dir> OpenModuleArchive(const WChar* path) {
    if (path == nullptr) {
        // Loads the catalogue, whose loader opens and installs the archive.
        GetMessageText(Msg::FILE_OPEN_ERROR);
        return nullptr;
    }
    const WString program(path);
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    if (!current) {
        t_outOfMemory = true; // it fails for nothing else
        return nullptr;
    }
    std::unique_ptr<ri_file> file(current->OpenI(DatPath(program).c_str(), false));
    if (!file) NoteFailure(current->TakeError());
    if (file && !IsTrustedArchiveFile(file.get())) file.reset();
    if (!file) {
        file.reset(current->OpenI(program.c_str(), false));
        if (!file) NoteFailure(current->TakeError());
    }
    current.reset();
    if (!file) return nullptr;
    Error error;
    std::unique_ptr<si_dir> archive = CreateZipDir(std::move(file), error);
    if (!archive) NoteFailure(std::move(error));
    return archive;
}

si_dir* GetModuleArchive() {
    if (si_dir* archive = g_archive.load(std::memory_order_acquire)) return archive;
    // The catalogue's loader reads its member through a nested call, which installs the archive.
    OpenModuleArchive(nullptr);
    if (si_dir* archive = g_archive.load(std::memory_order_acquire)) return archive;

    const WString path = GetModulePath();
    if (path.empty()) return nullptr;
    std::unique_ptr<si_dir> opened = OpenModuleArchive(path.c_str());
    if (!opened) return nullptr;
    si_dir* expected = nullptr;
    if (!g_archive.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel))
        return expected;
    static const bool exitHandler = (std::atexit(&FreeModuleArchive), true);
    (void)exitHandler;
    return opened.release();
}

std::unique_ptr<si_file> OpenResourceForLanguage(si_dir* archive, const char* name, const char* tag) {
    if (archive == nullptr || name == nullptr || tag == nullptr || tag[0] == '\0') return nullptr;
    std::string member = std::strcmp(tag, "en") == 0 ? std::string(name) : std::string(tag) + "/" + name;
    const WString wide = Utf8ToUnicode(member);
    LightweightMutexLock guard(g_archiveLock);
    std::unique_ptr<si_file> file(archive->OpenI(wide.c_str(), false));
    Error error = archive->TakeError();
    if (!file) NoteFailure(std::move(error));
    return file;
}

std::unique_ptr<si_file> OpenLocalizedResource(si_dir* archive, const char* name, char* language,
                                               uint32_t length) {
    auto answerTag = [language, length](const std::string& tag) {
        if (language == nullptr || length == 0) return;
        const size_t n = std::min<size_t>(tag.size(), length - 1);
        std::memcpy(language, tag.data(), n);
        language[n] = '\0';
    };
    for (const std::string& tag : LanguageSettings::Instance().GetLanguages()) {
        std::unique_ptr<si_file> file = OpenResourceForLanguage(archive, name, tag.c_str());
        if (file) {
            answerTag(tag);
            return file;
        }
    }
    answerTag("en");
    return OpenResourceForLanguage(archive, name, "en");
}

std::unique_ptr<si_file> OpenResource(si_dir* archive, const char* name, const char* language) {
    if (archive == nullptr) return nullptr;
    if (language != nullptr) return OpenResourceForLanguage(archive, name, language);
    return OpenLocalizedResource(archive, name);
}

std::unique_ptr<uint8_t[]> ReadResource(si_dir* archive, const char* name, const char* language,
                                        uint32_t& size) {
    size = 0;
    std::unique_ptr<si_file> member = OpenResource(archive, name, language);
    if (!member) return nullptr;
    const uint64_t memberSize = member->HasError() ? 0 : member->Size();
    if (member->HasError()) {
        NoteFailure(member->TakeError());
        return nullptr;
    }
    if (memberSize == 0 || memberSize > UINT32_MAX) return nullptr;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[memberSize]);
    if (!bytes) {
        t_outOfMemory = true;
        return nullptr;
    }
    member->Read(bytes.get(), memberSize);
    if (member->HasError()) {
        NoteFailure(member->TakeError());
        return nullptr;
    }
    size = static_cast<uint32_t>(memberSize);
    return bytes;
}

std::unique_ptr<uint8_t[]> ReadModuleResource(const char* name, uint32_t& size) {
    t_outOfMemory = false;
    std::unique_ptr<uint8_t[]> bytes = ReadResource(GetModuleArchive(), name, nullptr, size);
    // A member that could not be read for want of memory is not missing: the catalogue's loader
    // answers without a catalogue this time and loads at the next lookup.
    if (!bytes && std::exchange(t_outOfMemory, false)) throw std::bad_alloc();
    return bytes;
}

std::unique_ptr<si_file> OpenModuleResource(const WChar* name) {
    if (name == nullptr) return nullptr;
    std::string narrow;
    for (const WChar* p = name; *p != 0; ++p) narrow.push_back(static_cast<char>(*p & 0xFF));
    return WrapResourceMember(OpenLocalizedResource(GetModuleArchive(), narrow.c_str()));
}

std::unique_ptr<si_file> WrapResourceMember(std::unique_ptr<si_file> member) {
    if (!member) return nullptr;
    return std::unique_ptr<si_file>(new (std::nothrow) SIFileWrapper(std::move(member)));
}

void RegisterResourceLoader(void (*loader)()) { LanguageSettings::Instance().Register(loader); }

void UnregisterResourceLoader(void (*loader)()) { LanguageSettings::Instance().Unregister(loader); }

} // namespace Common
