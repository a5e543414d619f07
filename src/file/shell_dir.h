// The shell-namespace directory: well-known folders, the computer (the mounted file systems) and
// file-system folders as directory objects named by item-id lists (file/item_id_list.h).
//
// The namespace: the top (the empty list) holds the computer; the computer holds one volume item
// per mount point, named by its path; below a volume, entries by name. Parsing an absolute path
// gives the computer, the volume "/" and one entry per component, so a file system mounted
// below "/" has two names: its volume item and its path under "/" (as a folder that a volume is
// mounted on). The top and the computer are virtual: their path is empty. Virtual folders other
// than the computer and shell links do not exist here; special folders are the FHS and XDG
// places (platform/known_folders.h), looked up, never created.
#pragma once

#include <memory>

#include "file/dir.h"
#include "file/item_id_list.h"

// The parsing name of the computer folder.
inline constexpr Common::WChar kComputerParsingName[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

// A new directory for the top of the namespace, owned by the caller; null when it cannot be made.
std::unique_ptr<i_dir> CreateShellDir();

// The identifiers of the shell directories: no name, the item-id list as binary id.
class shell_item_identifier final : public the_identifier {
public:
    explicit shell_item_identifier(const ItemIdList::Bytes& list);
    file_identifier* Clone() const override;
    // The list, or the empty list when the payload could not be allocated.
    ItemIdList::Bytes List() const;

private:
    size_t m_size;
};
