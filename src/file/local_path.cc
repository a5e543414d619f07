/*
 * Resolves names to absolute local paths purely as text, without asking the file system, so links
 * are not followed and nothing has to exist. Both name checks measure a component through
 * WideToNativePath, because the 255 limit counts native bytes, not UTF-16 units.
 */
#include "file/local_path.h"

#include "file/path_codec.h"
#include "platform/volume.h"

namespace {

using Common::WChar;
using Common::WString;
using Common::WStringView;

} // namespace

bool IsSeparator(WChar c) { return c == u'/'; }

// On success the result ends with "/", even when the name is a file's. `base` is copied as it
// stands, and neither view may point into `result`, which is cleared first.
bool ComposePath(WStringView base, WStringView name, WString& result) {
    result.clear();
    if (name.empty()) return false;
    size_t i = 0;
    if (IsSeparator(name[0])) {
        result = u"/";
    } else {
        if (base.empty()) return false;
        result.assign(base);
        if (result.back() != u'/') result += u'/';
    }
    while (i < name.size()) {
        while (i < name.size() && IsSeparator(name[i])) ++i;
        if (i >= name.size()) break;
        size_t end = i;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        const WStringView component = name.substr(i, end - i);
        i = end;
        if (component == u".") continue;
        if (component == u"..") {
            if (result.size() > 1) {
                // The search starts before the trailing slash: "/a/b/" has size 5, so it begins at
                // index 3, finds index 2 and leaves "/a/".
                const size_t cut = result.rfind(u'/', result.size() - 2);
                result.resize(cut + 1);
            }
            continue;
        }
        std::string native;
        // A NUL would end the path early in a system call. 128 letters of two bytes make 256 and
        // are refused.
        if (component.find(u'\0') != WStringView::npos || !WideToNativePath(component, native) ||
            native.size() > 255) {
            result.clear();
            return false;
        }
        result.append(component);
        result += u'/';
    }
    return true;
}

bool IsValidEntryName(WStringView name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (WChar c : name) {
        if (c == 0 || IsSeparator(c)) return false;
    }
    std::string native;
    return WideToNativePath(name, native) && native.size() <= 255;
}

uint32_t MapDriveType(uint32_t windowsDriveType) {
    switch (windowsDriveType) {
    case Platform::kDriveRemovable: return file_type::RemovableDrive;
    case Platform::kDriveFixed: return file_type::FixedDrive;
    case Platform::kDriveRemote: return file_type::RemoteDrive;
    case Platform::kDriveCdrom: return file_type::CdromDrive;
    case Platform::kDriveRamDisk: return file_type::RamDisk;
    default: return file_type::UnknownDrive;
    }
}
