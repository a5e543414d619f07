// An in-memory storage for the speed test and the listing: a root with an optional folder "1"
// whose files keep only their length (reads deliver zeros), a clock that the files move on, and
// failures on demand.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file/dir.h"
#include "file/file_errors.h"
#include "tool/speed_test.h"

namespace ToolTest {

class FakeClock : public Tool::SpeedTestClock {
public:
    int64_t Milliseconds() override { return now; }
    int64_t now = 1000;
};

struct FakeEntry {
    uint32_t Type = file_type::File;
    uint64_t Size = 0;
};

struct FakeState {
    FakeClock Clock;
    int64_t WriteCostMs = 10; // clock advance per write call
    int64_t ReadCostMs = 10;  // clock advance per read call
    uint64_t Total = 0, Free = 0, Available = 0;
    bool HasFolderOne = true;
    std::map<std::u16string, FakeEntry> Root;
    std::map<std::u16string, FakeEntry> FolderOne;
    int FailWriteAt = -1;  // the write call (from 0) that fails
    int ThrowWriteAt = -1; // the write call (from 0) that throws std::bad_alloc
    int Writes = 0, Reads = 0, Flushes = 0;
    int OpenFiles = 0;                                   // file objects alive
    std::vector<std::pair<std::u16string, int>> Removed; // name, files open at the time
    int OpenFolders = 0;
    int OpenIterators = 0;
};

inline Common::Error FakeError(uint32_t code) {
    return Common::Error(TRACE_LOCATION, code);
}

class FakeFile : public rio_file {
public:
    FakeFile(FakeState& state, FakeEntry& entry) : state_(state), entry_(entry) { ++state_.OpenFiles; }
    ~FakeFile() override { --state_.OpenFiles; }
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError()) return;
        ++state_.Reads;
        state_.Clock.now += state_.ReadCostMs;
        read = position_ < entry_.Size ? std::min(size, entry_.Size - position_) : 0;
        std::memset(buffer, 0, read);
        position_ += read;
    }
    void Write(const void*, uint64_t size, uint64_t& written) override {
        written = 0;
        if (HasError()) return;
        if (state_.Writes == state_.ThrowWriteAt) throw std::bad_alloc();
        if (state_.Writes++ == state_.FailWriteAt) {
            SetLastError(FakeError(0x40003));
            return;
        }
        state_.Clock.now += state_.WriteCostMs;
        position_ += size;
        entry_.Size = std::max(entry_.Size, position_);
        written = size;
    }
    void Flush() override { ++state_.Flushes; }
    void Rewind() override { position_ = 0; }
    uint64_t Size() override { return entry_.Size; }
    int64_t Seek(int64_t position) override {
        return static_cast<int64_t>(position_ = static_cast<uint64_t>(position));
    }
    int64_t SeekRel(int64_t delta) override { return Seek(static_cast<int64_t>(position_) + delta); }
    int64_t SeekEnd(int64_t delta) override { return Seek(static_cast<int64_t>(entry_.Size) + delta); }
    void Truncate(uint64_t size) override { entry_.Size = size; }

private:
    FakeState& state_;
    FakeEntry& entry_;
    uint64_t position_ = 0;
};

class FakeIterator : public i_dir::iterator {
public:
    FakeIterator(FakeState& state, std::vector<std::pair<std::u16string, FakeEntry>> entries)
        : state_(state), entries_(std::move(entries)) {
        ++state_.OpenIterators;
        if (entries_.empty()) SetLastError(FakeError(0x40002));
    }
    ~FakeIterator() override { --state_.OpenIterators; }
    void Next() override {
        if (++index_ >= entries_.size()) SetLastError(FakeError(0x40002));
    }
    file_identifier* GetIdentifier() override { return nullptr; }
    const Common::WChar* FileName() override {
        return index_ < entries_.size() ? entries_[index_].first.c_str() : nullptr;
    }
    uint64_t Size() override { return index_ < entries_.size() ? entries_[index_].second.Size : 0; }
    uint32_t FileType() override { return index_ < entries_.size() ? entries_[index_].second.Type : 0; }

private:
    FakeState& state_;
    std::vector<std::pair<std::u16string, FakeEntry>> entries_;
    std::size_t index_ = 0;
};

class FakeDir : public rio_dir {
public:
    FakeDir(FakeState& state, bool isRoot) : state_(state), isRoot_(isRoot) { ++state_.OpenFolders; }
    ~FakeDir() override { --state_.OpenFolders; }

    std::map<std::u16string, FakeEntry>& Entries() { return isRoot_ ? state_.Root : state_.FolderOne; }

    rio_dir* OpenDir(const Common::WChar* name) override {
        if (isRoot_ && std::u16string(name) == u"1" && state_.HasFolderOne) return new FakeDir(state_, false);
        SetLastError(FakeError(0x40006));
        return nullptr;
    }
    iterator* GetIterator(const Common::WChar* name) override {
        auto found = Entries().find(name);
        if (found == Entries().end()) {
            SetLastError(FakeError(0x40006));
            return nullptr;
        }
        return new FakeIterator(state_, {*found});
    }
    iterator* GetIterator() override {
        return new FakeIterator(state_, {Entries().begin(), Entries().end()});
    }
    const Common::WChar* GetPath() override { return isRoot_ ? u"/" : u"/1/"; }
    void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override {
        total = state_.Total;
        free = state_.Free;
        available = state_.Available;
    }
    rio_file* CreateIO(const Common::WChar* name, bool, security_attributes_source*) override {
        FakeEntry& entry = Entries()[name];
        entry = FakeEntry{};
        return new FakeFile(state_, entry);
    }
    void Remove(const Common::WChar* name) override {
        state_.Removed.emplace_back(name, state_.OpenFiles);
        Entries().erase(name);
    }

    // Not used by the checks.
    ri_file* OpenI(const file_identifier*, bool) override { return nullptr; }
    ri_file* OpenI(const iterator*, bool) override { return nullptr; }
    ri_file* OpenI(const Common::WChar*, bool) override { return nullptr; }
    rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
    rio_dir* OpenDir(const iterator*) override { return nullptr; }
    rio_dir* OpenDirOfPath(const Common::WChar**) override { return nullptr; }
    iterator* GetIterator(const file_identifier*) override { return nullptr; }
    iterator* GetSelfIterator() override { return nullptr; }
    int GetRelation(i_dir*) override { return 2; }
    int CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
    ro_file* OpenO(const Common::WChar*, bool) override { return nullptr; }
    ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
    ro_file* OpenO(const iterator*, bool) override { return nullptr; }
    rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
    rio_file* OpenIO(const iterator*, bool) override { return nullptr; }
    rio_file* OpenIO(const Common::WChar*, bool) override { return nullptr; }
    void Rename(const Common::WChar*, const Common::WChar*) override {}
    void CreateDir(const Common::WChar*, security_attributes_source*) override {}
    void RemoveDir(const Common::WChar*) override {}

private:
    FakeState& state_;
    bool isRoot_;
};

} // namespace ToolTest
