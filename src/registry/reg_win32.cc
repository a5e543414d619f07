/*
 * Implements registry keys, values and iterators as light objects that hold a path and a shared
 * Windows::Registry, and hand both to the registry on each operation. MakeRootRegKey makes the
 * registry object for a root and view; the keys, values and iterators derived from that key share
 * it, so they stay in the same view and may outlive the key they came from. Key objects are made
 * in MakeRegKey, which decides between opening, creating and failing. Values are read by their
 * stored type and written by the alternative held in RegData. Failures become errors through
 * RegError.
 */
#include "registry/reg_win32.h"

#include <cstring>
#include <utility>

#include "core/strings.h"
#include "formats/check.h"
#include "messages/message_keys.h"
#include "platform/last_error.h"

namespace Common {
namespace {

namespace E = RegistryError;

// The key path and the entry's name travel as separate fields, so callers pass the parent key and
// the name below it, not the joined path.
Error RegError(const TraceLocation& location, uint32_t code, MessageKey text, const WString& path,
               const WString& name) {
    return MakeFieldError(
        location, code, text,
        {ErrorField::WideString("path", path.c_str()), ErrorField::WideString("name", name.c_str())});
}

// View codes of Windows::Registry for the view selectors of the root opener.
uint32_t ViewCode(uint32_t selector) {
    // Selectors 0 and 1 trade places, 0 giving code 1 and 1 giving code 0; 2, 3 and any other
    // number pass unchanged.
    switch (selector) {
    case 0: return 1;
    case 1: return 0;
    default: return selector;
    }
}

// Puts the lowest byte first whatever the byte order of the machine: 0x0102 in 8 bytes gives 02 01
// and six zeros. `bytes` must not exceed 8, since a shift by 64 or more is undefined.
std::vector<uint8_t> LittleEndian(uint64_t value, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// Writes each alternative of a typed value with its registry type.
class SetValueVisitor : public boost::static_visitor<Error> {
public:
    // Keeps a bare pointer and references to the caller's strings, so a visitor must not outlive
    // them; SetValue uses it as a temporary within one expression.
    SetValueVisitor(const Windows::Registry* registry, const WString& keyPath, const WString& name,
                    bool expand)
        : m_registry(registry), m_keyPath(keyPath), m_name(name), m_expand(expand) {
        // SetValue has already answered kNotInitialized for a missing registry, so this only
        // guards other uses of the visitor.
        if (!registry) FORMATS_ASSERT_TEXT("WinRegWorker");
    }

    Error operator()(const WString& text) const {
        // The only place where `expand` matters; the other alternatives ignore it.
        const uint32_t type = m_expand ? Platform::REG_EXPAND_SZ : Platform::REG_SZ;
        if (m_registry->SetStringValue(m_keyPath, m_name, text, type)) return Error();
        return Fail(TRACE_LOCATION_NAMED("Common::RegValue::SetValue"), E::kWriteString,
                    Msg::RegWriteStringError);
    }
    Error operator()(const std::vector<WString>& list) const {
        // Every entry with its zero, then the list's own zero as the string's terminator.
        if (m_registry->SetStringValue(m_keyPath, m_name, JoinMultiString(list), Platform::REG_MULTI_SZ))
            return Error();
        return Fail(TRACE_LOCATION_NAMED("Common::RegValue::SetValue"), E::kWriteMultiString,
                    Msg::RegWriteMultiStringError);
    }
    Error operator()(uint32_t number) const {
        if (m_registry->SetDwordValue(m_keyPath, m_name, number)) return Error();
        return Fail(TRACE_LOCATION_NAMED("Common::RegValue::SetValue"), E::kWriteDword,
                    Msg::RegWriteDwordError);
    }
    Error operator()(uint64_t number) const {
        // Laid out by hand because the number goes through the untyped SetValue; GetValue puts it
        // together again in the same order.
        const std::vector<uint8_t> bytes = LittleEndian(number, 8);
        if (m_registry->SetValue(m_keyPath, m_name, bytes.data(), 8, Platform::REG_QWORD)) return Error();
        return Fail(TRACE_LOCATION_NAMED("Common::RegValue::SetValue"), E::kWriteQword,
                    Msg::RegWriteQwordError);
    }
    Error operator()(const std::vector<uint8_t>& bytes) const {
        return WriteBytes(bytes, Platform::REG_BINARY);
    }
    // The type is written as given. A raw value whose Type is REG_DWORD, say, therefore comes back
    // from GetValue as a 32-bit number, not as RegRawData.
    Error operator()(const RegRawData& raw) const { return WriteBytes(raw.Data, raw.Type); }

private:
    Error WriteBytes(const std::vector<uint8_t>& bytes, uint32_t type) const {
        // data() of an empty vector may or may not be null, so an empty value is passed uniformly
        // as null with size 0.
        if (m_registry->SetValue(m_keyPath, m_name, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<uint32_t>(bytes.size()), type))
            return Error();
        return Fail(TRACE_LOCATION_NAMED("Common::RegValue::SetValue"), E::kWriteBinary,
                    Msg::RegWriteBinaryError);
    }
    Error Fail(const TraceLocation& location, uint32_t code, MessageKey text) const {
        return RegError(location, code, text, m_keyPath, m_name);
    }

    const Windows::Registry* m_registry;
    const WString& m_keyPath;
    const WString& m_name;
    bool m_expand;
};

} // namespace

// An empty name below "Software" gives "Software\", so a stored path may end with a backslash;
// GetName allows for that.
WString JoinRegPath(const WString& base, const WString& name) {
    if (base.empty() || base.back() == u'\\') return base + name;
    return base + u'\\' + name;
}

Error MakeRootRegKey(Windows::HKEY root, const WString* path, bool readOnly, uint32_t viewSelector,
                     std::unique_ptr<RegKey>& key) {
    std::shared_ptr<Windows::Registry> registry;
    try {
        registry = std::make_shared<Windows::Registry>(root, ViewCode(viewSelector));
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError();
    }
    // The whole path goes in as the name with an empty base, so an error from here has an empty
    // "path" field and the full path in "name". With no path the joined path is empty, which
    // MakeRegKey takes as the root.
    return WinRegKey::MakeRegKey(registry, path ? *path : WString(), WString(), readOnly, false, key);
}

Error MakeRootRegKey(Windows::HKEY root, bool readOnly, std::unique_ptr<RegKey>& key) {
    return MakeRootRegKey(root, nullptr, readOnly, 0, key);
}

Error OpenRegSubkeyIterator(Windows::HKEY root, const WString& path,
                            std::unique_ptr<RegKey::KeyIterator>& iterator, bool readOnly) {
    std::unique_ptr<RegKey> rootKey;
    Error error = MakeRootRegKey(root, readOnly, rootKey);
    if (!error.IsSuccess()) return error;
    std::unique_ptr<RegKey> key;
    // An empty path joins to an empty path again, so this then yields the root itself and the
    // iterator walks the root's subkeys.
    error = rootKey->OpenSubkey(path, key);
    if (!error.IsSuccess()) return error;
    // Assigned only after both steps have succeeded, which keeps the caller's iterator on failure.
    // The two local keys end with this function; the iterator has its own share of the registry
    // and its own path.
    iterator = key->GetKeyIterator();
    return Error();
}

// ---- WinRegKey ---------------------------------------------------------------------------------

WinRegKey::WinRegKey(std::shared_ptr<Windows::Registry> registry, WString path, bool readOnly)
    : m_registry(std::move(registry)), m_path(std::move(path)), m_readOnly(readOnly) {}

// Opens the key at `basePath`\`name`, or creates it when `create` is set and `readOnly` is not.
// `key` is assigned only on success, so on an error the caller's pointer keeps what it held.
Error WinRegKey::MakeRegKey(const std::shared_ptr<Windows::Registry>& registry, const WString& name,
                            const WString& basePath, bool readOnly, bool create,
                            std::unique_ptr<RegKey>& key) {
    const WString fullPath = JoinRegPath(basePath, name);
    try {
        // The root is taken to exist and is not looked up, so making a root key does not show
        // whether the root can be read.
        if (fullPath.empty()) {
            key = std::make_unique<WinRegKey>(registry, fullPath, readOnly);
            return Error();
        }
        uint32_t systemError = 0;
        if (registry->KeyExists(fullPath, 0, readOnly, &systemError)) {
            key = std::make_unique<WinRegKey>(registry, fullPath, readOnly);
            return Error();
        }
        // Read-only wins over `create`: CreateSubkey on a read-only key opens an existing subkey,
        // but answers an error for a missing one.
        if (readOnly || !create) {
            // Only a missing key gets the not-found code, which callers can tell apart. Any other
            // cause, such as denied access, is an open error that carries the system error.
            if (systemError == Platform::kErrorFileNotFound)
                return RegError(TRACE_LOCATION, E::kSubkeyNotFound, Msg::RegSubkeyNotFound, basePath, name);
            return RegError(TRACE_LOCATION, E::kOpenSubkey, Msg::RegOpenSubkeyError, basePath, name)
                .AddWindowsError(systemError);
        }
        // Reached after any failed lookup, not just for a missing key. The error reported is then
        // the one from creating, since the same variable is passed again.
        if (!registry->CreateKey(fullPath, 0, nullptr, &systemError)) {
            return RegError(TRACE_LOCATION, E::kCreateSubkey, Msg::RegCreateSubkeyError, basePath, name)
                .AddWindowsError(systemError);
        }
        // A read-only request has already returned above, so a created key is always writable.
        key = std::make_unique<WinRegKey>(registry, fullPath, false);
        return Error();
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError();
    }
}

Error WinRegKey::GetName(WString& name) {
    WString path = m_path;
    // "Software\App\" loses its last backslash first and gives "App"; without this step the name
    // would be empty. A path with no backslash left is itself the name, and the root's empty path
    // gives an empty name.
    if (!path.empty() && path.back() == u'\\') path.pop_back();
    const size_t slash = path.rfind(u'\\');
    name = slash == WString::npos ? path : path.substr(slash + 1);
    return Error();
}

std::unique_ptr<RegKey::ValueIterator> WinRegKey::GetValueIterator() {
    return std::make_unique<WinRegKey::ValueIterator>(m_registry, m_path);
}

std::unique_ptr<RegKey::KeyIterator> WinRegKey::GetKeyIterator() {
    // The read-only mark goes along so that keys obtained from the iterator are opened the same
    // way as this one.
    return std::make_unique<WinRegKey::KeyIterator>(m_registry, m_path, m_readOnly);
}

Error WinRegKey::CreateValue(const WString& name, std::unique_ptr<RegValue>& value) {
    // The registry is not asked, so a missing value first shows when GetValue is called on the
    // object.
    value = std::make_unique<WinRegValue>(m_registry, m_path, name);
    return Error();
}

Error WinRegKey::OpenValue(const WString& name, std::unique_ptr<RegValue>& value) {
    uint32_t size = 0, type = 0;
    bool notFound = false;
    // Queried only to learn whether the value exists; size and type are dropped, and GetValue asks
    // for them again, as the value may have changed by then.
    if (!m_registry->QueryValue(m_path, name, &size, &type, &notFound)) {
        if (notFound)
            return RegError(TRACE_LOCATION_NAMED("Common::RegKey::OpenValue"), E::kValueNotFound,
                            Msg::RegValueNotFound, m_path, name);
        return RegError(TRACE_LOCATION_NAMED("Common::RegKey::OpenValue"), E::kValueSize,
                        Msg::RegValueSizeError, m_path, name);
    }
    value = std::make_unique<WinRegValue>(m_registry, m_path, name);
    return Error();
}

Error WinRegKey::DeleteValue(const WString& name) {
    bool notFound = false;
    // The flag separates a value that was not there from one that could not be deleted, so a
    // caller may treat the first as already done.
    if (m_registry->DeleteValue(m_path, name, &notFound)) return Error();
    if (notFound)
        return RegError(TRACE_LOCATION_NAMED("Common::RegKey::DeleteValue"), E::kValueNotFound,
                        Msg::RegValueNotFound, m_path, name);
    return RegError(TRACE_LOCATION_NAMED("Common::RegKey::DeleteValue"), E::kDeleteEntry,
                    Msg::RegDeleteEntryError, m_path, name);
}

Error WinRegKey::CreateSubkey(const WString& name, std::unique_ptr<RegKey>& key) {
    return MakeRegKey(m_registry, name, m_path, m_readOnly, true, key);
}

Error WinRegKey::OpenSubkey(const WString& name, std::unique_ptr<RegKey>& key) {
    return MakeRegKey(m_registry, name, m_path, m_readOnly, false, key);
}

Error WinRegKey::DeleteSubkey(const WString& name) {
    bool notFound = false;
    if (m_registry->DeleteKey(JoinRegPath(m_path, name), &notFound)) return Error();
    if (notFound)
        return RegError(TRACE_LOCATION_NAMED("Common::RegKey::DeleteSubkey"), E::kSubkeyNotFound,
                        Msg::RegSubkeyNotFound, m_path, name);
    return RegError(TRACE_LOCATION_NAMED("Common::RegKey::DeleteSubkey"), E::kDeleteSubkey,
                    Msg::RegDeleteSubkeyError, m_path, name);
}

Error WinRegKey::DeleteSubkeyForced(const WString& name, uint32_t extraAccess) {
    // Goes past the shared registry object: the helper gets the root handle and the full path, and
    // opens keys itself with `extraAccess`. It answers a system error instead of a not-found flag,
    // so any nonzero result becomes kDeleteSubkeyForced with that error attached, whatever the
    // cause.
    const uint32_t systemError = Windows::ForceDeleteRegistryKey(
        m_registry->Root(), m_registry->GetFullPath(JoinRegPath(m_path, name)), extraAccess);
    if (systemError == 0) return Error();
    return RegError(TRACE_LOCATION_NAMED("Common::RegKey::DeleteSubkeyForced"), E::kDeleteSubkeyForced,
                    Msg::RegDeleteSubkeyError, m_path, name)
        .AddWindowsError(systemError);
}

// ---- WinRegValue -------------------------------------------------------------------------------

WinRegValue::WinRegValue(std::shared_ptr<Windows::Registry> registry, WString keyPath, WString name)
    : m_registry(std::move(registry)), m_keyPath(std::move(keyPath)), m_name(std::move(name)) {}

Error WinRegValue::GetName(WString& name) {
    name = m_name;
    return Error();
}

// Works in two steps: a query finds the type and size, then the read that fits the type fills the
// matching alternative. An error found on the way returns before `value` is assigned.
Error WinRegValue::GetValue(RegData& value, bool expand) {
    if (!m_registry)
        return Error(TRACE_LOCATION_NAMED("Common::RegValue::GetValue"), E::kNotInitialized,
                     Msg::RegNotInitialized);
    const Windows::Registry& registry = *m_registry;
    uint32_t size = 0, type = 0;
    bool notFound = false;
    if (!registry.QueryValue(m_keyPath, m_name, &size, &type, &notFound)) {
        if (notFound)
            return RegError(TRACE_LOCATION_NAMED("Common::RegValue::GetValue"), E::kValueNotFound,
                            Msg::RegValueNotFound, m_keyPath, m_name);
        return RegError(TRACE_LOCATION_NAMED("Common::RegValue::GetValue"), E::kValueSize,
                        Msg::RegValueSizeError, m_keyPath, m_name);
    }
    try {
        switch (type) {
        case Platform::REG_SZ: {
            WString text = registry.GetRawStringValue(m_keyPath, m_name, WString());
            // A terminator stored with the text would otherwise count as a character and spoil
            // comparisons. One zero is dropped, and any others stay.
            if (!text.empty() && text.back() == 0) text.pop_back();
            value = std::move(text);
            break;
        }
        case Platform::REG_EXPAND_SZ:
            value = expand ? registry.GetStringValue(m_keyPath, m_name, WString())
                           : registry.GetRawStringValue(m_keyPath, m_name, WString());
            break;
        case Platform::REG_DWORD: value = registry.GetDwordValue(m_keyPath, m_name, 0); break;
        case Platform::REG_MULTI_SZ:
            value = SplitMultiString(registry.GetRawStringValue(m_keyPath, m_name, WString()));
            break;
        case Platform::REG_QWORD: {
            // Zeroed so that, should fewer than 8 bytes be read, the missing high bytes count as
            // 0.
            uint8_t bytes[8] = {};
            uint32_t read = sizeof bytes, readType = 0;
            if (!registry.ReadValue(m_keyPath, m_name, bytes, &read, &readType))
                return RegError(TRACE_LOCATION_NAMED("Common::RegValue::GetValue"), E::kReadQword,
                                Msg::RegReadQwordError, m_keyPath, m_name);
            uint64_t number = 0;
            // Starts at the highest byte and shifts it up: bytes 02 01 followed by zeros give
            // 0x0102. `number` is 64 bits wide so that the assignment picks the REG_QWORD
            // alternative.
            for (int i = 7; i >= 0; --i) number = number << 8 | bytes[i];
            value = number;
            break;
        }
        default: {
            std::vector<uint8_t> bytes(size);
            // An empty value is not read at all and gives an empty vector. Otherwise the count
            // must equal the size queried before, so a value that came out shorter is an error and
            // not a partly filled buffer.
            if (size != 0 && registry.ReadBinary(m_keyPath, m_name, bytes.data(), size) != size)
                return RegError(TRACE_LOCATION_NAMED("Common::RegValue::GetValue"), E::kReadBinary,
                                Msg::RegReadBinaryError, m_keyPath, m_name);
            if (type == Platform::REG_BINARY)
                value = std::move(bytes);
            else
                value = RegRawData{type, std::move(bytes)};
            break;
        }
        }
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError();
    }
    return Error();
}

Error WinRegValue::SetValue(const RegData& value, bool expand) {
    if (!m_registry)
        return Error(TRACE_LOCATION_NAMED("Common::RegValue::SetValue"), E::kNotInitialized,
                     Msg::RegNotInitialized);
    try {
        // The type now stored under the name is not looked at: writing a 32-bit number over a
        // string asks for REG_DWORD. The conversions inside the visitor allocate, hence the
        // handler below.
        return boost::apply_visitor(SetValueVisitor(m_registry.get(), m_keyPath, m_name, expand), value);
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError();
    }
}

// ---- iterators ---------------------------------------------------------------------------------

WinRegKey::KeyIterator::KeyIterator(std::shared_ptr<Windows::Registry> registry, WString keyPath,
                                    bool readOnly)
    : m_registry(std::move(registry)), m_keyPath(std::move(keyPath)), m_readOnly(readOnly) {
    // Reads the first entry at once, so a new iterator already stands on it and a loop tests
    // IsValid before its first Next.
    Read();
}

void WinRegKey::KeyIterator::Read() {
    // The empty name is the end mark that IsValid tests, so a failed read must clear the name left
    // from the previous entry. Any failure of EnumKey ends the walk without an error, not just
    // running out of subkeys.
    if (!m_registry->EnumKey(m_keyPath, m_index, &m_name)) m_name.clear();
}

void WinRegKey::KeyIterator::Next() {
    // The position is a plain index into the key's present subkeys. Deleting or adding subkeys
    // during a walk may shift the others, so collect the names first when the loop changes the
    // key.
    ++m_index;
    Read();
}

bool WinRegKey::KeyIterator::IsValid() { return !m_name.empty(); }

std::unique_ptr<RegKey> WinRegKey::KeyIterator::GetKey() {
    if (!IsValid()) return nullptr;
    std::unique_ptr<RegKey> key;
    // A subkey deleted since it was listed, or one the user may not open, gives null while IsValid
    // stays true. A loop must therefore test the result and go on with Next, not take null for the
    // end.
    if (!MakeRegKey(m_registry, m_name, m_keyPath, m_readOnly, false, key).IsSuccess()) return nullptr;
    return key;
}

std::unique_ptr<NonCopyable> WinRegKey::KeyIterator::Get() { return GetKey(); }

WinRegKey::ValueIterator::ValueIterator(std::shared_ptr<Windows::Registry> registry, WString keyPath)
    : m_registry(std::move(registry)), m_keyPath(std::move(keyPath)) {
    Read();
}

void WinRegKey::ValueIterator::Read() {
    // Validity is a flag of its own here because a key's default value has an empty name, which
    // the end mark of KeyIterator would mistake for the end.
    m_valid = m_registry->EnumValue(m_keyPath, m_index, &m_name, nullptr, nullptr);
}

void WinRegKey::ValueIterator::Next() {
    // Past the end the index stays put and nothing is read again, so an ended iterator stays ended
    // even if values are added later.
    if (!m_valid) return;
    ++m_index;
    Read();
}

bool WinRegKey::ValueIterator::IsValid() { return m_valid; }

std::unique_ptr<RegValue> WinRegKey::ValueIterator::GetValue() {
    if (!m_valid) return nullptr;
    // The object gets its own copies of path and name, so it keeps referring to this value after
    // Next.
    return std::make_unique<WinRegValue>(m_registry, m_keyPath, m_name);
}

std::unique_ptr<NonCopyable> WinRegKey::ValueIterator::Get() { return GetValue(); }

} // namespace Common
