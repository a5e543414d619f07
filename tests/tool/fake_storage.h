// An in-memory storage for the speed test and the listing: a root with an optional folder "1"
// whose files keep only their length (reads deliver zeros), a clock that the files move on, and
// failures on demand.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/thread/stop_request.h"
#include "file/dir.h"
#include "file/file_errors.h"
#include "storage/environment.h"
#include "tool/cloud_speed.h"
#include "tool/interrupt.h"

namespace ToolTest {

class FakeClock : public Tool::SpeedTestClock {
public:
    int64_t Milliseconds() override { return now; }
    // The time passes at once; a stop ends the pause.
    bool Pause(int64_t milliseconds) override {
        ++pauses;
        if (Common::IsStopRequested()) return false;
        now += milliseconds;
        return true;
    }
    int64_t now = 1000;
    int pauses = 0;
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
    bool FailDriveSize = false; // the space query fails (the root's last error set)
    bool FailRemove = false;    // removals fail (the folder's last error set), the entry stays
    int RemovesHeld = 0;        // the next removals refused as the storage holds the file for another handle
    // Called at each space query (a test file made by another check meanwhile).
    std::function<void()> OnDriveSize;
    // The creation of a file: refused (nothing made, no file object), or the file made and its
    // object failing at once (as a size query or lock refused right after the creation leaves it).
    // Held: the file is there, held for another handle (its lock refused, nothing made).
    enum class CreateFault { None, Refused, FailsWhenMade, Held } FailCreate = CreateFault::None;
    int Creates = 0;
    std::map<std::u16string, FakeEntry> Root;
    std::map<std::u16string, FakeEntry> FolderOne;
    int FailWriteAt = -1;  // the write call (from 0) that fails
    int ThrowWriteAt = -1; // the write call (from 0) that throws std::bad_alloc
    int StopAtWrite = -1;  // the write call (from 0) during which a stop of the run is asked for
    int StopAtRead = -1;   // the same for a read call
    int Writes = 0, Reads = 0, Flushes = 0;
    int OpenFiles = 0;                                   // file objects alive
    std::vector<std::pair<std::u16string, int>> Removed; // name, files open at the time
    // The descriptor that would end each removal's storage call (-1: a clean-up call, which a stop
    // does not end).
    std::vector<int> RemoveCancelDescriptors;
    // What an ending that cannot wait would write (reason "") during each removal.
    std::vector<std::vector<std::string>> LeftAtRemove;
    // And when each file was closed.
    std::vector<std::vector<std::string>> LeftAtClose;
    // The test's progress output, when the case gives it, and how much of it was written at each
    // removal.
    FILE* Progress = nullptr;
    std::vector<long> ProgressAtRemove;
    // Whether an ending that cannot wait would take standard output to stand in the middle of a
    // line, at each write call and at each removal.
    std::vector<bool> MidLineAtWrite;
    std::vector<bool> MidLineAtRemove;
    int OpenFolders = 0;
    int OpenIterators = 0;
};

inline Common::Error FakeError(uint32_t code) { return Common::Error(TRACE_LOCATION, code); }

class FakeFile : public rio_file {
public:
    FakeFile(FakeState& state, FakeEntry& entry) : m_state(state), m_entry(entry) { ++m_state.OpenFiles; }
    void Fail(Common::Error error) { SetLastError(std::move(error)); }
    ~FakeFile() override {
        --m_state.OpenFiles;
        m_state.LeftAtClose.push_back(Tool::Testing::LeftLines(""));
    }
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError()) return;
        if (m_state.Reads++ == m_state.StopAtRead) Tool::Testing::RequestStop();
        m_state.Clock.now += m_state.ReadCostMs;
        read = m_position < m_entry.Size ? std::min(size, m_entry.Size - m_position) : 0;
        std::memset(buffer, 0, read);
        m_position += read;
    }
    void Write(const void*, uint64_t size, uint64_t& written) override {
        written = 0;
        if (HasError()) return;
        m_state.MidLineAtWrite.push_back(Tool::Testing::StdoutMidLine());
        if (m_state.Writes == m_state.ThrowWriteAt) throw std::bad_alloc();
        if (m_state.Writes == m_state.StopAtWrite) Tool::Testing::RequestStop();
        if (m_state.Writes++ == m_state.FailWriteAt) {
            SetLastError(FakeError(0x40003));
            return;
        }
        m_state.Clock.now += m_state.WriteCostMs;
        m_position += size;
        m_entry.Size = std::max(m_entry.Size, m_position);
        written = size;
    }
    void Flush() override { ++m_state.Flushes; }
    void Rewind() override { m_position = 0; }
    uint64_t Size() override { return m_entry.Size; }
    int64_t Seek(int64_t position) override {
        return static_cast<int64_t>(m_position = static_cast<uint64_t>(position));
    }
    int64_t SeekRel(int64_t delta) override { return Seek(static_cast<int64_t>(m_position) + delta); }
    int64_t SeekEnd(int64_t delta) override { return Seek(static_cast<int64_t>(m_entry.Size) + delta); }
    void Truncate(uint64_t size) override { m_entry.Size = size; }

private:
    FakeState& m_state;
    FakeEntry& m_entry;
    uint64_t m_position = 0;
};

class FakeIterator : public i_dir::iterator {
public:
    FakeIterator(FakeState& state, std::vector<std::pair<std::u16string, FakeEntry>> entries)
        : m_state(state), m_entries(std::move(entries)) {
        ++m_state.OpenIterators;
        if (m_entries.empty()) SetLastError(FakeError(0x40002));
    }
    ~FakeIterator() override { --m_state.OpenIterators; }
    void Next() override {
        if (++m_index >= m_entries.size()) SetLastError(FakeError(0x40002));
    }
    file_identifier* GetIdentifier() override { return nullptr; }
    const Common::WChar* FileName() override {
        return m_index < m_entries.size() ? m_entries[m_index].first.c_str() : nullptr;
    }
    uint64_t Size() override { return m_index < m_entries.size() ? m_entries[m_index].second.Size : 0; }
    uint32_t FileType() override { return m_index < m_entries.size() ? m_entries[m_index].second.Type : 0; }

private:
    FakeState& m_state;
    std::vector<std::pair<std::u16string, FakeEntry>> m_entries;
    std::size_t m_index = 0;
};

class FakeDir : public rio_dir {
public:
    FakeDir(FakeState& state, bool isRoot) : m_state(state), m_isRoot(isRoot) { ++m_state.OpenFolders; }
    ~FakeDir() override { --m_state.OpenFolders; }

    std::map<std::u16string, FakeEntry>& Entries() { return m_isRoot ? m_state.Root : m_state.FolderOne; }

    rio_dir* OpenDir(const Common::WChar* name) override {
        if (m_isRoot && std::u16string(name) == u"1" && m_state.HasFolderOne)
            return new FakeDir(m_state, false);
        SetLastError(FakeError(0x40006));
        return nullptr;
    }
    iterator* GetIterator(const Common::WChar* name) override {
        auto found = Entries().find(name);
        if (found == Entries().end()) {
            SetLastError(FakeError(0x40006));
            return nullptr;
        }
        return new FakeIterator(m_state, {*found});
    }
    iterator* GetIterator() override {
        return new FakeIterator(m_state, {Entries().begin(), Entries().end()});
    }
    const Common::WChar* GetPath() override { return m_isRoot ? u"/" : u"/1/"; }
    void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override {
        if (m_state.OnDriveSize) m_state.OnDriveSize();
        if (m_state.FailDriveSize) {
            total = free = available = 0;
            SetLastError(FakeError(0x40003));
            return;
        }
        total = m_state.Total;
        free = m_state.Free;
        available = m_state.Available;
    }
    rio_file* CreateIO(const Common::WChar* name, bool, security_attributes_source*) override {
        ++m_state.Creates;
        if (m_state.FailCreate == FakeState::CreateFault::Refused) {
            SetLastError(FakeError(0x40007));
            return nullptr;
        }
        if (m_state.FailCreate == FakeState::CreateFault::Held) {
            SetLastError(FakeError(FileError::LockFailed));
            return nullptr;
        }
        FakeEntry& entry = Entries()[name];
        entry = FakeEntry{};
        auto* file = new FakeFile(m_state, entry);
        if (m_state.FailCreate == FakeState::CreateFault::FailsWhenMade) file->Fail(FakeError(0x40001));
        return file;
    }
    // Removing an entry that is not there fails as "not found".
    void Remove(const Common::WChar* name) override {
        m_state.Removed.emplace_back(name, m_state.OpenFiles);
        m_state.RemoveCancelDescriptors.push_back(Vessa3::CallCancelDescriptor());
        m_state.LeftAtRemove.push_back(Tool::Testing::LeftLines(""));
        if (m_state.Progress != nullptr) m_state.ProgressAtRemove.push_back(std::ftell(m_state.Progress));
        m_state.MidLineAtRemove.push_back(Tool::Testing::StdoutMidLine());
        if (m_state.FailRemove) {
            SetLastError(FakeError(0x40014));
            return;
        }
        if (m_state.RemovesHeld > 0 && Entries().count(name) != 0) {
            --m_state.RemovesHeld;
            SetLastError(FakeError(FileError::LockFailed));
            return;
        }
        if (Entries().erase(name) == 0) SetLastError(FakeError(FileError::NotFound));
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
    FakeState& m_state;
    bool m_isRoot;
};

} // namespace ToolTest
