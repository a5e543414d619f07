// The manager's configuration calls and its queries: what the flat functions, the control
// commands and the configuration files ask of the channels (the rest of the manager is in
// manager.cc, its part in a fork in fork.cc).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "logging/check.h"
#include "logging/manager.h"
#include "logging/self_trace.h"

namespace Logging {
namespace {

// Finds a blank, a tab or a '#' anywhere in the name. TuneChannel turns such a name away before it
// looks for or makes a channel; an empty name passes.
bool HasBlankTabOrHash(const std::string& name) { return name.find_first_of(" \t#") != std::string::npos; }

// A self-trace line made now and written later (after the publisher's lock is released).
std::string Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Note(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what it wrote, so the count
    // is capped at the 1023 characters that fit before the terminator: a text of 1500 gives
    // min(1500, 1023) = 1023. A negative result is a formatting error and gives an empty note.
    return n < 0 ? std::string()
                 : std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

void TraceNotes(const std::vector<std::string>& notes) {
    // The note goes in as an argument, not as the format: channel names are already part of it,
    // and a percent sign in one would otherwise be read as a conversion.
    for (const std::string& note : notes) SelfTraceFormat("%s", note.c_str());
}

// One answer of CheckLevel this thread gave: the channel's name as asked (a short one), the level,
// the answer and the manager's count of changes read before it was asked (0: none kept).
struct RememberedLevel {
    uint64_t changes = 0;
    int32_t level = 0;
    bool answer = false;
    // Room for 39 characters and the terminator. CheckLevel does not remember a longer name, so
    // each check of one goes to the channel.
    char name[40] = {};
};
constexpr size_t kRememberedLevels = 4;
thread_local RememberedLevel t_rememberedLevels[kRememberedLevels];
// Counts on without being reset and is taken modulo kRememberedLevels, so the slots are filled in
// turn 0, 1, 2, 3, 0 and the oldest answer is overwritten.
thread_local unsigned t_nextRemembered = 0;

std::atomic<LoggingManager::LevelCheckHook> g_levelCheckHook{nullptr};

} // namespace

// The hook sees the answers CheckLevel works out from a channel, not those it repeats from the
// thread's memory or gives for a refused name. Passing null takes the hook away.
void LoggingManager::SetLevelCheckHookForTesting(LevelCheckHook hook) { g_levelCheckHook = hook; }

// ---- Queries ------------------------------------------------------------------------------------

bool LoggingManager::ChannelExists(const char* name, bool local) {
    // With local set, null, empty and pattern names are let through, and just reserved ones are
    // refused.
    if (IsReservedName(name) || (!local && (name == nullptr || *name == '\0' || IsPatternName(name)))) {
        SelfTraceFormat("ChannelExists: invalid param");
        return false;
    }
    const TablePtr table = Snapshot();
    const std::string resolved = table->ResolveName(name);
    NoteChannelName(resolved);
    // A pattern exists when it matches at least one channel. This query makes no predefined
    // channel, so one not yet made counts as absent here, while CheckLevel or GetProperty would
    // try to make it first.
    if (IsPatternName(resolved.c_str())) return !table->ResolveChannels(resolved).empty();
    return table->Find(resolved) != nullptr;
}

bool LoggingManager::CheckLevel(const char* name, int32_t level) {
    // Asked before every request of a busy caller: answered from this thread's last answers while
    // no change was made since (m_changes), without the table or the backend's lock.
    const uint64_t changes = m_changes.load(std::memory_order_acquire);
    // A null name and an empty one both name the default channel.
    const char* const key = IsReservedName(name) ? nullptr : name != nullptr ? name : "";
    // A reserved name has no key and goes straight on to RefuseName, which traces the refusal on
    // every call.
    if (key != nullptr) {
        for (const RememberedLevel& one : t_rememberedLevels)
            if (one.changes == changes && one.level == level && std::strcmp(one.name, key) == 0)
                return one.answer;
    }
    if (RefuseName(name, false, "CheckLevel")) return false;
    // A channel that does not exist answers false, as does a disabled one whatever the level.
    // Otherwise level 0 passes, and so does a level not below the configured one: with 3
    // configured, 0, 3 and 4 pass and 2 does not.
    const bool answer = FindChannelConfig(name, false, [level](const ChannelConfig& config) {
        if (!config.enabled) return false;
        // atomic_ref takes a reference to a non-const object, hence the cast; the value is only
        // loaded here.
        return level == 0 || level >= std::atomic_ref<int32_t>(const_cast<int32_t&>(config.level))
                                          .load(std::memory_order_relaxed);
    });
    if (const LevelCheckHook hook = g_levelCheckHook.load(std::memory_order_relaxed))
        hook(name, level, answer);
    // Kept with the count read before the channels were asked: a change made since then moved it,
    // so the next check asks again.
    const size_t length = std::strlen(key);
    // A length of 39 still fits, since the copy below takes length + 1 = 40 bytes with the
    // terminator. The false of a missing channel is remembered too and stands until the count of
    // changes moves.
    if (length < sizeof RememberedLevel::name) {
        RememberedLevel& slot = t_rememberedLevels[t_nextRemembered++ % kRememberedLevels];
        slot.changes = changes;
        slot.level = level;
        slot.answer = answer;
        std::memcpy(slot.name, key, length + 1);
    }
    return answer;
}

// Looks a channel up after giving a predefined one the chance to be made. The channel returned
// belongs to the snapshot stored in table, so the caller has to hold on to that table for as long
// as it uses the pointer. The name is resolved once, so a new default channel set in between does
// not redirect the lookup.
const LoggingManager::Channel* LoggingManager::FindCreating(const char* name, TablePtr& table) {
    const std::string resolved = Snapshot()->ResolveName(name);
    CreatePredefinedChannel(resolved);
    NoteChannelName(resolved);
    table = Snapshot(); // the table the predefined channel was made in
    return table->Find(resolved);
}

// Calls take with the configuration while the backend's lock is held, and returns missing without
// calling it when there is no such channel. The reference is good only inside take, so callers
// copy out what they want to keep. Result is deduced from missing, which is why the callers cast
// their return code to uint32_t.
template <class Result, class Take>
Result LoggingManager::FindChannelConfig(const char* name, Result missing, Take&& take) {
    TablePtr table;
    const Channel* channel = FindCreating(name, table);
    if (channel == nullptr) return missing;
    // The configuration changes under the backend's lock.
    BackendLockHold hold(channel->backend->Lock());
    return take(channel->backend->GetConfig());
}

uint32_t LoggingManager::GetChannelConfig(const char* name, void** flat) {
    // On this return, and when the channel does not exist, *flat is left as the caller had it.
    if (IsReservedName(name) || IsPatternName(name)) return LOGGING_RC_INVALID_PARAM;
    return FindChannelConfig(name, static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                             [flat](const ChannelConfig& config) {
                                 // The record carries copies of its texts, so it stays valid when the channel
                                 // is re-tuned.
                                 *flat = config.ToSelfContainedCStruct();
                                 // A null record means that the copy could not be made, and is
                                 // reported as an internal error instead of a success without
                                 // data.
                                 return *flat != nullptr ? LOGGING_RC_NOERROR : LOGGING_RC_INTERNAL;
                             });
}

// Works like GetChannelConfig but hands out a configuration object that the caller owns through
// out. On an error out keeps its former content.
uint32_t LoggingManager::CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out) {
    if (IsReservedName(name) || IsPatternName(name)) return LOGGING_RC_INVALID_PARAM;
    return FindChannelConfig(name, static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                             [&out](const ChannelConfig& config) {
                                 out = config.Copy();
                                 return static_cast<uint32_t>(LOGGING_RC_NOERROR);
                             });
}

std::string LoggingManager::GetDefaultChannel() { return Snapshot()->defaultName; }

std::vector<std::string> LoggingManager::GetChannelNames() {
    const TablePtr table = Snapshot();
    std::vector<std::string> names;
    for (const auto& entry : table->channels) names.push_back(entry.first);
    return names;
}

std::map<std::string, int32_t> LoggingManager::GetStatistics() {
    // The counts are copied first, and channels that are in use but have no count are added with
    // 0. emplace does not touch an entry that is already there: with a count of 5 for A, and A and
    // B in use, the result is A=5, B=0. A channel with neither a count nor a use is left out.
    std::map<std::string, int32_t> result = m_statistics.Copy();
    const TablePtr table = Snapshot();
    for (const auto& entry : table->channels) {
        if (entry.second.backend->UsageCount() != 0) result.emplace(entry.first, 0);
    }
    return result;
}

// Returns true when the caller must give up, after tracing the operation's name. Reserved names
// are always refused, patterns only where patternAllowed is false.
bool LoggingManager::RefuseName(const char* name, bool patternAllowed, const char* operation) {
    if (!IsReservedName(name) && (patternAllowed || !IsPatternName(name))) return false;
    SelfTraceFormat("%s: invalid param", operation);
    return true;
}

// Looks the name up in one snapshot and makes no predefined channel, so a mere question does not
// bring a channel into being. The snapshot is let go on return, so query has to return copies and
// not references into the channel.
template <class Result, class Query>
Result LoggingManager::QueryChannel(const char* name, const char* operation, Result fallback, Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    const TablePtr table = Snapshot();
    const Channel* channel = table->Find(table->ResolveName(name));
    return channel != nullptr ? query(*channel) : fallback;
}

// Differs from QueryChannel in that a predefined channel is made when first asked for, and query
// gets the backend. The local table keeps the channel in place until query has returned.
template <class Result, class Query>
Result LoggingManager::QueryCreatingBackend(const char* name, const char* operation, Result fallback,
                                            Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    TablePtr table;
    const Channel* channel = FindCreating(name, table);
    return channel != nullptr ? query(*channel->backend) : fallback;
}

bool LoggingManager::GetUsageCount(const char* name, uint64_t& count) {
    return QueryChannel(name, "GetUsageCount", false, [&](const Channel& channel) {
        // The count is set only when the channel exists, so the result tells a missing channel
        // from one whose count is 0.
        count = channel.backend->UsageCount();
        return true;
    });
}

std::vector<std::string> LoggingManager::GetLinks(const char* name) {
    return QueryChannel(name, "GetLinks", std::vector<std::string>(),
                        [](const Channel& channel) { return channel.links; });
}

std::string LoggingManager::GetRedirect(const char* name) {
    return QueryChannel(name, "GetRedirect", std::string(),
                        [](const Channel& channel) { return channel.redirect; });
}

std::vector<std::string> LoggingManager::GetPropertyName(const char* name, bool all) {
    return QueryChannel(name, "GetPropertyName", std::vector<std::string>(),
                        [all](const Channel& channel) { return channel.backend->ListProperties(all); });
}

uint32_t LoggingManager::GetProperty(const char* name, const char* property, std::string& value) {
    // Asked here as well as in QueryCreatingBackend, because that one answers a refused name with
    // its fallback: without this line a bad name would be reported as a channel that does not
    // exist. GetDWordProperty does the same.
    if (RefuseName(name, false, "GetProperty")) return LOGGING_RC_INVALID_PARAM;
    return QueryCreatingBackend(name, "GetProperty", static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                                [&](Backend& backend) { return backend.GetProperty(property, value); });
}

uint32_t LoggingManager::GetDWordProperty(const char* name, const char* property, uint32_t& value) {
    if (RefuseName(name, false, "GetDWordProperty")) return LOGGING_RC_INVALID_PARAM;
    return QueryCreatingBackend(name, "GetDWordProperty",
                                static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                                [&](Backend& backend) { return backend.GetDWordProperty(property, value); });
}

// ---- Configuration ------------------------------------------------------------------------------

template <class Action>
uint32_t LoggingManager::ForEachChannel(const char* name, const char* operation, const char* missing,
                                        Action&& action) {
    // Patterns are allowed, so one call can reach several channels.
    if (RefuseName(name, true, operation)) return LOGGING_RC_INVALID_PARAM;
    const std::string resolved = Snapshot()->ResolveName(name);
    NoteChannelName(resolved);
    // Done before the snapshot below, so that a channel made here is among the targets.
    CreatePredefinedChannel(resolved);
    const TablePtr table = Snapshot();
    const std::vector<std::string> targets = table->ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("%s %s", missing, resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    // The first failure ends the loop and is returned. Channels already handled keep their change:
    // if the second of three fails, the first stays changed and the third is not touched.
    for (const std::string& channel : targets) {
        const Channel* found = table->Find(channel);
        if (found == nullptr) continue;
        if (const uint32_t rc = action(channel, *found->backend); rc != LOGGING_RC_NOERROR) return rc;
    }
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::SetProperty(const char* name, const char* property, const char* value) {
    // These two stand in for null pointers in the trace lines only, as %s must not be given null.
    // The backend gets the pointers as they came, so it can tell a null value from an empty one.
    const char* shown = value != nullptr ? value : "<clear>";
    const char* prop = property != nullptr ? property : "";
    return ForEachChannel(name, "SetProperty", "SetProp: channel does not exist",
                          [&](const std::string& channel, Backend& backend) {
                              const uint32_t rc = backend.SetPropertyValue(property, value);
                              if (rc != LOGGING_RC_NOERROR) {
                                  SelfTraceFormat("SetProp: channel=%s %s=%s. Failed rc=%i", channel.c_str(),
                                                  prop, shown, rc);
                              } else {
                                  SelfTraceFormat("SetProp: channel=%s %s=%s", channel.c_str(), prop, shown);
                              }
                              return rc;
                          });
}

uint32_t LoggingManager::SetLevel(const char* name, int32_t level) {
    return ForEachChannel(name, "SetLevel", "SetLevel: channel does not exist",
                          [&](const std::string& channel, Backend& backend) {
                              backend.SetLevel(level);
                              // Setting the level does not go through Change, so the change is
                              // noted by hand to make the answers remembered by CheckLevel lapse.
                              // It must follow SetLevel: noted first, a check could read the new
                              // count, then the old level, and go on repeating that answer.
                              NoteChange();
                              SelfTraceFormat("SetLevel: %s level=%i", channel.c_str(), level);
                              return static_cast<uint32_t>(LOGGING_RC_NOERROR);
                          });
}

uint32_t LoggingManager::SetDefaultChannel(const char* name) {
    // A null or empty name stands for the current default elsewhere, so it cannot choose a new
    // one.
    if (name == nullptr || *name == '\0' || IsReservedName(name) || IsPatternName(name)) {
        SelfTraceFormat("SetDefaultChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    const std::string resolved = name;
    NoteChannelName(resolved);
    CreatePredefinedChannel(resolved);
    bool exists = false;
    // The channel is looked up again inside the change, so the test and the new default apply to
    // the same table. A channel removed since it was made above is reported as missing and the
    // default stays as it was.
    Change([&](Table& table) {
        exists = table.Find(resolved) != nullptr;
        if (exists) table.defaultName = resolved;
        return exists;
    });
    if (!exists) {
        SelfTraceFormat("SetDefaultChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    SelfTraceFormat("SetDefaultChannel: %s", resolved.c_str());
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::TuneChannel(const char* name, const ChannelConfig& config) {
    if (RefuseName(name, false, "TuneChannel")) return LOGGING_RC_INVALID_PARAM;
    const std::string resolved = Snapshot()->ResolveName(name);
    if (HasBlankTabOrHash(resolved)) {
        SelfTraceFormat("TuneChannel: invalid channel name - %s", resolved.c_str());
        return LOGGING_RC_INVALID_PARAM;
    }
    const uint32_t type = config.GetType();
    // The panic channel may only be of the debugger, console or file type. This is checked before
    // anything is changed, so a refused call leaves the present panic channel as it is.
    if (resolved == kPanicChannel && type != LOG_TYPE_DEBUGGER && type != LOG_TYPE_CONSOLE &&
        type != LOG_TYPE_FILE) {
        SelfTraceFormat("TuneChannel: not allowed type(%i) for panic channel", static_cast<int>(type));
        return LOGGING_RC_INVALID_PARAM;
    }
    NoteChannelName(resolved);
    // Each turn works on the table as it finds it; a turn that another thread's change of the
    // same channel overtook is done again against that change.
    for (;;) {
        const TablePtr table = Snapshot();
        const Channel* channel = table->Find(resolved);
        // Holding a share of the old backend keeps it alive while it is reconfigured or replaced,
        // even if another thread takes its channel out of the table.
        const std::shared_ptr<Backend> old = channel != nullptr ? channel->backend : nullptr;
        // Set anew on each turn, so that a code left by an overtaken turn is not returned.
        uint32_t rc = LOGGING_RC_NOERROR;
        // A stopped backend that the table still lists is replaced: another thread is replacing
        // it, or, in a forked child, it is one a thread of the parent left halfway and that
        // stays stopped.
        if (old == nullptr || old->IsStopped() || old->GetConfig().GetType() != type) {
            if (ReplaceChannel(resolved, config, old, rc) == Made::kRaced) continue;
            return rc;
        }
        // The type is unchanged, so the running backend takes over the new configuration and no
        // new one is made. If it was stopped since the test above, the next turn looks the channel
        // up again.
        if (!ConfigureBackend(*old, resolved, config, "TuneChannel", rc)) continue; // stopped meanwhile
        if (rc == LOGGING_RC_NOERROR && resolved == kPanicChannel) SetPanicBackend(old);
        return rc;
    }
}

// Tries first with the old backend still running and, if that fails, once more with it stopped.
// kRaced sends TuneChannel into another turn; kDone means only that the outcome is settled, and rc
// tells whether it was a success.
LoggingManager::Made LoggingManager::ReplaceChannel(const std::string& name, const ChannelConfig& config,
                                                    const std::shared_ptr<Backend>& old, uint32_t& rc) {
    // The new backend is made and published in place of the old one, which writes on until then.
    if (CreateChannel(name, config, old.get(), rc) == Made::kRaced) return Made::kRaced;
    // Without an old backend there is nothing to stop that could make a second try go better, so
    // the error in rc is final.
    if (rc == LOGGING_RC_NOERROR || old == nullptr) return Made::kDone;
    // It could not open beside the old one (the same file, say): the old one is stopped first.
    StopBackend(*old);
    if (CreateChannel(name, config, old.get(), rc) == Made::kRaced) return Made::kRaced;
    if (rc == LOGGING_RC_NOERROR) return Made::kDone;
    // The old backend is stopped and no new one could be made: the channel goes.
    Change([&](Table& next) {
        auto it = next.channels.find(name);
        // The entry is erased only while it still holds the old backend. If another thread has put
        // a new one under this name, that one stays. rc keeps the error of the second try either
        // way.
        if (it == next.channels.end() || it->second.backend != old) return false;
        next.EraseChannel(it);
        return true;
    });
    return Made::kDone;
}

uint32_t LoggingManager::RemoveChannel(const char* name) {
    if (RefuseName(name, true, "RemoveChannel")) return LOGGING_RC_INVALID_PARAM;
    const TablePtr table = Snapshot();
    const std::string resolved = table->ResolveName(name);
    NoteChannelName(resolved);
    const std::vector<std::string> targets = table->ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("RemoveChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    // Collects the backends so that they outlive their table entries and can be stopped after the
    // change, when the table no longer lists them.
    std::vector<std::shared_ptr<Backend>> removed;
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        for (const std::string& channel : targets) {
            auto it = next.channels.find(channel);
            // The targets come from an earlier snapshot, so another thread may have removed one
            // since. The loop ends there but earlier removals stand: with A, B, C and B gone, A is
            // removed, C stays, and the call returns that a channel does not exist.
            if (it == next.channels.end()) {
                notes.push_back(Note("RemoveChannel: channel does not exist %s", channel.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            // Taken out of the entry before EraseChannel destroys it.
            removed.push_back(std::move(it->second.backend));
            next.EraseChannel(it);
            notes.push_back(Note("RemoveChannel: %s", channel.c_str()));
        }
        return !removed.empty();
    });
    for (const std::shared_ptr<Backend>& backend : removed) StopBackend(*backend);
    TraceNotes(notes);
    return rc;
}

void LoggingManager::RemoveAllChannels() {
    std::vector<std::shared_ptr<Backend>> removed;
    Change([&](Table& table) {
        for (auto& entry : table.channels) removed.push_back(std::move(entry.second.backend));
        table.channels.clear();
        // Called once the channels are gone, so that the default is worked out for the table as it
        // will be published.
        table.RepairDefault();
        return true;
    });
    // As in RemoveChannel, the backends are stopped only after the change has taken them out of
    // the table.
    for (const std::shared_ptr<Backend>& backend : removed) StopBackend(*backend);
}

uint32_t LoggingManager::LinkChannel(const char* from, const char* to) {
    // The source may be a pattern, which links every channel it matches; the target has to be a
    // single channel.
    if (IsReservedName(from) || IsReservedName(to) || IsPatternName(to)) {
        SelfTraceFormat("LinkChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    std::string toName;
    std::string fromName;
    {
        // Both names are resolved against one table, so a default channel changed in between
        // cannot give them different meanings.
        const TablePtr table = Snapshot();
        toName = table->ResolveName(to);
        fromName = table->ResolveName(from);
    }
    NoteChannelName(toName);
    // A pattern names no single channel that could be made.
    if (!IsPatternName(fromName.c_str())) CreatePredefinedChannel(fromName);
    const std::vector<std::string> sources = Snapshot()->ResolveChannels(fromName);
    if (sources.empty()) {
        SelfTraceFormat("LinkChannel: no such channel (from) %s", fromName.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& source : sources) NoteChannelName(source);
    // Made only after the sources were found: a wrong source name does not leave a new target
    // behind, and a source pattern does not pick up a target made here.
    CreatePredefinedChannel(toName);
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        bool changed = false;
        for (const std::string& source : sources) {
            if (next.Find(source) == nullptr) {
                notes.push_back(Note("LinkChannel: no such channel (from) %s", source.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            auto target = next.channels.find(toName);
            if (target == next.channels.end()) {
                notes.push_back(Note("LinkChannel: no such channel (to) %s", toName.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            Channel& linked = target->second;
            // The link is kept at the receiving channel: linking A to B puts A among B's links,
            // which is what GetLinks("B") returns.
            if (const uint32_t added = linked.AddLink(source); added != LOGGING_RC_NOERROR) {
                rc = added;
                notes.push_back(
                    Note("LinkChannel: add link %s->%s error %Xh", source.c_str(), toName.c_str(), rc));
                break;
            }
            // The check needs the link in place, so it is added first and taken out again if it
            // closes a loop. If B is already linked to A, linking A to B would lead from B to A
            // and back, and the call returns LOGGING_RC_ENDLESS_LOOP.
            if (!next.CheckLinkLoop(toName)) {
                linked.RemoveLink(source);
                notes.push_back(Note("LinkChannel: invalid link %s->%s", source.c_str(), toName.c_str()));
                rc = LOGGING_RC_ENDLESS_LOOP;
                break;
            }
            notes.push_back(Note("LinkChannel: %s linked to %s", source.c_str(), toName.c_str()));
            changed = true;
        }
        // Links made before a failure are kept, so this can be true while rc holds an error.
        return changed;
    });
    TraceNotes(notes);
    return rc;
}

uint32_t LoggingManager::UnlinkChannel(const char* from, const char* to) {
    if (IsReservedName(from) || IsReservedName(to) || IsPatternName(to)) return LOGGING_RC_INVALID_PARAM;
    const TablePtr table = Snapshot();
    const std::string toName = table->ResolveName(to);
    NoteChannelName(toName);
    // Unlinking makes no predefined channel on either side, unlike LinkChannel.
    if (table->Find(toName) == nullptr) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    const std::vector<std::string> sources = table->ResolveChannels(table->ResolveName(from));
    if (sources.empty()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    for (const std::string& source : sources) NoteChannelName(source);
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        bool changed = false;
        auto target = next.channels.find(toName);
        if (target == next.channels.end()) {
            rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
            return false;
        }
        for (const std::string& source : sources) {
            // The first link that cannot be removed ends the loop with its code; those removed
            // before it stay removed.
            if (const uint32_t removed = target->second.RemoveLink(source); removed != LOGGING_RC_NOERROR) {
                rc = removed;
                notes.push_back(Note("UnlinkChannel: unlink %s from %s. Failed rc=%i", source.c_str(),
                                     toName.c_str(), static_cast<int>(rc)));
                break;
            }
            notes.push_back(Note("UnlinkChannel: unlink %s from %s", source.c_str(), toName.c_str()));
            changed = true;
        }
        return changed;
    });
    TraceNotes(notes);
    return rc;
}

uint32_t LoggingManager::RedirectChannel(const char* from, const char* to) {
    if (IsReservedName(from) || IsPatternName(to)) {
        SelfTraceFormat("RedirectChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    // A reserved name as the target asks for the redirection to be removed. toName then stays
    // empty and is neither looked up nor made.
    const bool removal = IsReservedName(to);
    std::string toName;
    std::string fromName;
    {
        const TablePtr table = Snapshot();
        if (!removal) toName = table->ResolveName(to);
        fromName = table->ResolveName(from);
    }
    if (!removal) NoteChannelName(toName);
    // The source is not made if it is a predefined channel that does not exist yet; only the
    // target is, further down.
    const std::vector<std::string> sources = Snapshot()->ResolveChannels(fromName);
    if (sources.empty()) {
        SelfTraceFormat("RedirectChannel: no such channel (from) %s", fromName.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& source : sources) NoteChannelName(source);
    if (!removal) CreatePredefinedChannel(toName);
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        bool changed = false;
        for (const std::string& source : sources) {
            auto it = next.channels.find(source);
            if (it == next.channels.end()) {
                notes.push_back(Note("RedirectChannel: no such channel (from) %s", source.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            if (removal) {
                notes.push_back(Note("RedirectChannel: Remove redirection of channel %s", source.c_str()));
                // Clearing a channel that has no redirection counts as a success as well.
                it->second.redirect.clear();
                changed = true;
                continue;
            }
            if (next.Find(toName) == nullptr) {
                notes.push_back(Note("RedirectChannel: no such channel (to) %s", toName.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            const std::string previous = it->second.redirect;
            // A redirection is kept at the source, where a link is kept at the target. That is why
            // the loop check starts from source here and from toName in LinkChannel.
            it->second.redirect = toName;
            if (!next.CheckLinkLoop(source)) {
                notes.push_back(
                    Note("RedirectChannel: invalid redirection %s->%s", source.c_str(), toName.c_str()));
                it->second.redirect.clear();
                // A refused redirection leaves the channel with none at all, not with its previous
                // one. If A went to C and a new target B is refused, A ends up without a
                // redirection, and that has to be published even if no other source changed.
                changed = changed || !previous.empty();
                rc = LOGGING_RC_ENDLESS_LOOP;
                break;
            }
            notes.push_back(Note("RedirectChannel: %s->%s", source.c_str(), toName.c_str()));
            changed = true;
        }
        return changed;
    });
    TraceNotes(notes);
    return rc;
}

void LoggingManager::FlushAll() {
    // The snapshot keeps the backends alive during the loop, even if their channels are removed
    // meanwhile.
    const TablePtr table = Snapshot();
    for (const auto& entry : table->channels) {
        Backend& backend = *entry.second.backend;
        BackendLockHold hold(backend.Lock());
        // Tested with the lock held, because the backend may have been stopped while this thread
        // waited for it. One backend's lock is released before the next is taken, so a slow flush
        // holds up only its own channel's lock.
        if (!backend.IsStopped()) backend.Flush();
    }
}

} // namespace Logging
