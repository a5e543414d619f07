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

#include <cstdint>
#include <memory>
#include <vector>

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

// Change notification of the shell directories. Each callback object (sink) gets an entry with a
// message number, the lowest free one from 1024 up; a change of a registered folder queues the
// folder for the sink once, and the sink is called with a temporary directory for it, one call at
// a time over the process; the folder is queued again only after a directory of that folder and
// sink has acknowledged the change (RearmNotification). File-system folders are watched for
// changes of their entries, the computer for mounts and unmounts.
inline constexpr uint32_t kShellFirstMessage = 1024;

// Change events and the folder each one changes.
enum : uint32_t {
    kShellRenameItem = 0x1,
    kShellCreate = 0x2,
    kShellDelete = 0x4,
    kShellMakeDir = 0x8,
    kShellRemoveDir = 0x10,
    kShellMediaInserted = 0x20,
    kShellMediaRemoved = 0x40,
    kShellDriveRemoved = 0x80,
    kShellDriveAdd = 0x100,
    kShellUpdateDir = 0x1000,
    kShellUpdateItem = 0x2000,
    kShellDriveAddGui = 0x10000,
    kShellRenameFolder = 0x20000,
};
// The changed folder of `event` on the item `list`: the folder holding the item for creations,
// renames, updates of an item and added drives; the item itself for deletions, media changes,
// removed drives and folder updates. False for any other event.
bool ChangedFolder(uint32_t event, const ItemIdList::Bytes& list, ItemIdList::Bytes& folder);

// The message numbers in use, in order (for diagnostics).
std::vector<uint32_t> GetShellNotificationMessages();
