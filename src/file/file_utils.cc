/*
 * Copies streams and creates or removes directory trees, using only the file-object interfaces.
 * Since those objects store failures instead of throwing, nearly every step is followed by
 * TakeError, which fetches the outcome and leaves the object clear for the next call. Creation
 * climbs towards the root until a directory can be made and then works back down; removal walks
 * the tree with its own stack instead of recursion.
 */
#include "file/file_utils.h"

#include <memory>
#include <new>
#include <vector>

#include "file/file_errors.h"

Common::Error SimpleCopyFile(i_file* input, o_file* output, uint64_t& copied, uint32_t bufferSize) {
    copied = 0;
    if (input == nullptr) return MakeFileError(TRACE_LOCATION_NAMED("SimpleCopyFile"), FileError::Read);
    if (output == nullptr) return MakeFileError(TRACE_LOCATION_NAMED("SimpleCopyFile"), FileError::Write);
    if (bufferSize == 0) bufferSize = 0x10000;
    // The non-throwing new gives null when memory runs out, which becomes an error record below.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[bufferSize]);
    if (!buffer) return MakeFileError(TRACE_LOCATION_NAMED("SimpleCopyFile"), FileError::OutOfMemory);
    for (;;) {
        uint64_t read = 0;
        input->Read(buffer.get(), bufferSize, read);
        if (input->HasError()) return input->TakeError();
        // Only an empty read ends the input: a reader may deliver less than asked before its end.
        if (read == 0) return Common::Error();
        // This two-argument overload reports a short write as DiskFull, so no partial block passes
        // unnoticed.
        output->Write(buffer.get(), read);
        if (output->HasError()) return output->TakeError();
        // Counts whole blocks after they are written. With full reads, 150000 bytes go out as
        // 65536, 65536 and 18928; if the third write fails, `copied` stays at 131072.
        copied += read;
    }
}

Common::Error SimpleCopyFile(i_file* input, o_file* output, uint32_t bufferSize) {
    uint64_t copied = 0;
    return SimpleCopyFile(input, output, copied, bufferSize);
}

namespace {

// FindCode answering success is taken to mean that the code does not occur in the error.
bool HoldsAlreadyExists(const Common::Error& e) {
    return !Common::Error::FindCode(e, FileError::AlreadyExists).IsSuccess();
}

// True when the object's own entry exists; `isDirectory` tells whether it is a folder.
bool SelfExists(i_dir* dir, bool& isDirectory) {
    std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
    // Drops the outcome of the probe, so that a missing entry is not mistaken for a failure of a
    // later call.
    dir->TakeError();
    isDirectory = self && !self->HasError() && IsDirectoryType(self->FileType());
    return self && !self->HasError();
}

} // namespace

Common::Error CreateDirRecursive(rio_dir* dir) {
    if (dir == nullptr) return MakeFileError(TRACE_LOCATION_NAMED("CreateDirRecursive"), FileError::Create);
    bool isDirectory = false;
    if (SelfExists(dir, isDirectory)) {
        if (isDirectory) return Common::Error();
        // A file of that name is in the way.
        dir->CreateDir(u".", nullptr);
        // The file system's own refusal is preferred as the answer; the plain AlreadyExists serves
        // when the call reports none.
        Common::Error e = dir->TakeError();
        return e.IsSuccess()
                   ? MakeFileError(TRACE_LOCATION_NAMED("CreateDirRecursive"), FileError::AlreadyExists)
                   : e;
    }

    std::unique_ptr<rio_dir> parent(dir->OpenDir(u".."));
    dir->TakeError();
    // Tries the directory alone first, so the climb starts only when this fails for another reason
    // than AlreadyExists.
    dir->CreateDir(u".", nullptr);
    Common::Error e = dir->TakeError();
    if (e.IsSuccess() || HoldsAlreadyExists(e)) return Common::Error();

    // Directories still to create, nearest to the root first; owned ones are deleted at the end.
    std::vector<rio_dir*> pending{dir};
    std::vector<std::unique_ptr<rio_dir>> owned;
    // For a/b/c/d with only a present, d and c fail and `pending` becomes {c, d}; b then succeeds,
    // and c and d are created in that order.
    while (parent) {
        const Common::WChar* path = parent->GetPath();
        // Stops the climb when the opened parent is not related as expected or has no path; `e`
        // still holds the last creation failure, which is then answered.
        if (parent->GetRelation(pending.front()) != 1 || path == nullptr || *path == 0) break;
        parent->CreateDir(u".", nullptr);
        e = parent->TakeError();
        if (e.IsSuccess() || HoldsAlreadyExists(e)) {
            for (rio_dir* d : pending) {
                d->CreateDir(u".", nullptr);
                e = d->TakeError();
                // A directory that appeared in the meantime does not stop the descent; any other
                // failure does, and stays in `e`.
                if (!e.IsSuccess() && !HoldsAlreadyExists(e)) break;
            }
            break;
        }
        std::unique_ptr<rio_dir> next(parent->OpenDir(u".."));
        parent->TakeError();
        pending.insert(pending.begin(), parent.get());
        // `pending` holds bare pointers, so ownership moves here to keep the parent alive until
        // the function returns.
        owned.push_back(std::move(parent));
        parent = std::move(next);
    }
    if (e.IsSuccess() || HoldsAlreadyExists(e)) {
        // "Already exists" counts as success only for a folder.
        if (SelfExists(dir, isDirectory) && isDirectory) return Common::Error();
        return e.IsSuccess()
                   ? MakeFileError(TRACE_LOCATION_NAMED("CreateDirRecursive"), FileError::AlreadyExists)
                   : e;
    }
    return e;
}

Common::Error RemoveDirRecursive(rio_dir* dir, bool keepRoot) {
    if (dir == nullptr) return MakeFileError(TRACE_LOCATION_NAMED("RemoveDirRecursive"), FileError::Delete);
    Common::Error answer;
    // Only the first failure is kept; later ones are dropped while the removal goes on.
    auto keep = [&answer](Common::Error e) {
        if (answer.IsSuccess() && !e.IsSuccess()) answer = std::move(e);
    };

    bool rootIsLink = false;
    if (!keepRoot) {
        std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
        dir->TakeError();
        if (self && !self->HasError()) {
            const uint32_t type = self->FileType();
            rootIsLink = type == file_type::Junction || type == file_type::DirectorySymLink;
        }
    }

    // An entry is met twice: first to list it and push its subdirectories, then, with `done` set,
    // to remove it. Children lie above their parent on the stack, so they are gone before the
    // parent's turn.
    struct Entry {
        rio_dir* dir;
        bool done;
    };
    // A root that is a link starts as done, so it is removed without being listed.
    std::vector<Entry> stack{{dir, rootIsLink}};
    while (!stack.empty()) {
        Entry& top = stack.back();
        if (top.done) {
            rio_dir* d = top.dir;
            stack.pop_back();
            // The stack is empty here only once the root itself has been popped.
            if (stack.empty() && keepRoot) break;
            d->RemoveDir(u".");
            keep(d->TakeError());
            // Subdirectory objects came from OpenDir and are freed here; the root object belongs
            // to the caller.
            if (d != dir) delete d;
            continue;
        }
        top.done = true;
        // Copied out because pushing onto the stack below may invalidate `top`.
        rio_dir* current = top.dir;
        std::unique_ptr<i_dir::iterator> it(current->GetIterator());
        if (!it) {
            // The entry stays on the stack as done, so its removal is still tried.
            keep(current->TakeError());
            continue;
        }
        std::vector<Common::WString> files;
        std::vector<Entry> subdirs;
        while (!it->HasError()) {
            const uint32_t type = it->FileType();
            if (type == file_type::Directory || type == file_type::Junction ||
                type == file_type::DirectorySymLink) {
                rio_dir* sub = current->OpenDir(it.get());
                if (sub == nullptr) {
                    keep(current->TakeError());
                } else {
                    // Links and mount points are removed without being entered.
                    subdirs.push_back({sub, type != file_type::Directory});
                }
            } else if (type < file_type::Directory) {
                // Names are copied because they must outlive the iterator, which is released
                // before anything is removed.
                if (const Common::WChar* name = it->FileName()) files.emplace_back(name);
            }
            it->Next();
        }
        it.reset();
        for (const Common::WString& name : files) {
            current->Remove(name.c_str());
            keep(current->TakeError());
        }
        for (Entry& e : subdirs) stack.push_back(e);
    }
    return answer;
}
