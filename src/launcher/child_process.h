// The child-process library: starts a program as a child process from one LaunchParameters
// record, with each standard stream inherited, bound to the null device, to a file or to a pipe,
// optional extra environment variables and a working folder. Output pipes are copied into
// caller-supplied sinks by one reader thread each; the caller's side of an input pipe is handed
// out as an output file. The caller keeps a shared Control to wait for, terminate or query the
// child.
//
// On this platform the child shares the caller's memory until it runs the program (the starting
// thread waits meanwhile; nothing of the caller is copied): its descriptors are 0-2 only
// (everything else is closed), its signal mask is empty and every signal has its default
// disposition (unless the caller asks to keep some ignored). A child none of whose standard
// streams is a terminal starts a session of its own, so terminal signals reach only the caller,
// unless the caller keeps it in its own session. How the child is followed depends on the kernel,
// learnt at the first start: from Linux 5.4 on by a process descriptor made with it (waited for,
// polled and signalled through it), so terminating it never reaches another process that got its
// id later; before 5.4 (no descriptor, or none that can be waited for) by its id, which stays its
// own until the library reaps it (a watcher thread waits for its end without reaping it, and no
// signal is sent once it has been reaped). The child's other descriptors are closed as a range
// from 5.9 on, one by one before. Running
// the child under another user (logon or the caller's impersonation token) is not possible here
// and fails before any process exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"

class o_file;

namespace ChildProcess {

// Error codes (module 0x25D).
inline constexpr uint32_t kErrorStreamMode = 0x25D0001;       // a stream mode other than 0 to 3
inline constexpr uint32_t kErrorPlatform = 0x25D0002;         // a failing system call ("token", ...)
inline constexpr uint32_t kErrorEmptyCallback = 0x25D0003;    // a pipe without sink
inline constexpr uint32_t kErrorCommunication = 0x25D0004;    // reader threads, input writes
inline constexpr uint32_t kErrorSplitCommandLine = 0x25D0005; // the command line cannot be split

enum StreamMode : uint32_t {
    kStreamInherit = 0, // the caller's own standard stream
    kStreamNull = 1,    // the null device
    kStreamFile = 2,    // the file at the path (output: created or truncated, mode 0600)
    kStreamPipe = 3,    // input: the caller writes (GetInput); output: the sink receives the data
};

struct InputStreamSpec {
    uint32_t Mode = kStreamInherit;
    Common::WString Path;
};

struct OutputStreamSpec {
    uint32_t Mode = kStreamInherit;
    Common::WString Path;
    // Receives the data in pipe mode: Write for each chunk (from the reader thread), Flush at
    // the end; its last error is looked at after each call.
    std::shared_ptr<o_file> Sink;
};

struct LaunchCredentials {
    bool Impersonate = false;
    Common::WString Domain;
    Common::WString User;
    Common::WString Password;
};

struct LaunchParameters {
    // The program and its arguments, passed to the program unchanged. When empty, CommandLine is
    // split into them by the system's quoting rules.
    std::vector<Common::WString> Arguments;
    Common::WString CommandLine;
    // Runs the command through "/bin/sh" "-c": the command line as the script, or the argument
    // list, each argument quoted so that the shell takes it as one literal word.
    bool UseShell = false;
    // Empty: the caller's current folder.
    Common::WString WorkingDirectory;
    LaunchCredentials Credentials;
    InputStreamSpec StdInput;
    OutputStreamSpec StdOutput;
    OutputStreamSpec StdError;
    bool MergeStdErrorIntoStdOutput = false;
    // Variables set for the child ahead of the caller's own (an earlier entry wins over a later
    // one of the same name); empty: the caller's environment unchanged.
    std::map<Common::WString, Common::WString> Environment;
    // The child stays in the caller's session and process group also when none of its standard
    // streams is a terminal: it can open the caller's controlling terminal (for prompts) and gets
    // the terminal's signals (the interrupt key, a hang-up) along with the caller.
    bool KeepSession = false;
    // Signals among these that the caller ignores stay ignored in the child (as a shell's
    // background job or "nohup" leave them); every other signal gets its default disposition.
    std::vector<int> InheritIgnoredSignals;
    // The child is killed when the calling process ends, whatever thread started it (also when
    // the caller is killed); a caller gone before the child runs the program ends the child there.
    // Such children are started from a thread of the library that lives until they are reaped.
    bool EndWithCaller = false;
    // When it is an open folder (a descriptor the caller keeps open until Start returns), the
    // program is the file ProgramName in that folder, started through the descriptor: no path is
    // looked up again, and a link in the folder in the program's place is refused. The first
    // argument is then only the name the program gets.
    int ProgramFolder = -1;
    Common::WString ProgramName;
};

class Control : public Common::NonCopyable {
public:
    // Closes the caller's input pipe, waits for the child without time-out, waits for the
    // reader threads and frees everything.
    ~Control() override = default;
    virtual uint32_t GetProcessId() = 0;
    // Waits without time-out for the child and its reader threads; answers its exit code: the
    // code it passed to exit, 1 after Terminate, 128 + the signal for another death by signal.
    // 0xFFFFFFFF (-1) when no process exists. Later calls answer at once.
    virtual uint32_t Wait() = 0;
    // Waits for the child to end, without reaping it: until Wait, its process id stays its own (a
    // zombie), so that what the caller still does by that id cannot reach another process. Waits
    // at most `milliseconds` (-1: without time-out) and answers whether the child has ended;
    // answers true at once once the child has been reaped. Callable from any thread.
    virtual bool AwaitEnd(int milliseconds = -1) = 0;
    // Ends the child at once (a child that has ended already is left alone); Wait then
    // answers 1. Callable from any thread, also during Wait.
    virtual void Terminate() = 0;
    // Sends `signal` to the child (a child that has ended already is left alone). Callable from
    // any thread, also during Wait.
    virtual void SendSignal(int signal) = 0;
    // Sends `signal` with `value` as sigqueue does: the child sees it sent by the caller with the
    // code SI_QUEUE. As SendSignal otherwise.
    virtual void QueueSignal(int signal, int value) = 0;
    // The caller's side of an input pipe, handed out once; null afterwards or without a pipe.
    virtual std::unique_ptr<o_file> GetInput() = 0;
};

// A start that a system call failed (0x25D0002): the error as reported, with the call and its
// error number as they came from the system.
class StartFailure : public Common::Error {
public:
    StartFailure(Common::Error error, const char* call, int number)
        : Common::Error(std::move(error)), m_call(call), m_number(number) {}
    // The call that failed ("execve" for the program's own start, "clone", "chdir", ...).
    const char* Call() const { return m_call; }
    // Its error number (errno).
    int Number() const { return m_number; }
    // The error number of the program's own start, which the system refused; 0 when the start
    // failed at another step.
    int ProgramStartError() const;

private:
    const char* m_call;
    int m_number;
};

// Starts the child. Throws StartFailure for a failing system call, Common::Error otherwise (codes
// above, or 0x25D0002 with the reason 0x4000E for a logon or an impersonated start); a failed
// start leaves no descriptor open, no thread running and no process behind.
std::shared_ptr<Control> Start(const LaunchParameters& parameters);

// The bytes the system gets for a text (a path, an argument, a variable): UTF-8, except that a
// name read from the system with bytes that are no UTF-8 (kept as lone surrogates by the file
// layer) gets those bytes back.
std::string NativeText(const Common::WString& text);

// The pieces of Start, for tests and for messages.

// The tokens joined by blanks, each written so that the system's quoting rules give it back
// unchanged: an empty token as "", a token with a blank, tab or double quote in quotes with its
// quotes and the backslashes before them escaped.
Common::WString JoinCommandLine(const std::vector<Common::WString>& tokens);

// The command line split by the tokenizer (mode 0); its failure becomes the reason of 0x25D0005
// whose field "cmdline" holds the text.
std::vector<Common::WString> SplitCommandLine(const Common::WString& text);

// The command line for the system, as the argument vector the child gets (first the program).
std::vector<std::string> MakeProcessCommandLine(const LaunchParameters& parameters);

// The environment the child gets: each entry of `variables` as "name=value" in map order, then
// every entry of `current` (null-terminated, as environ). Empty `variables`: `current` alone.
std::vector<std::string> MakeEnvironmentBlock(const std::map<Common::WString, Common::WString>& variables,
                                              const char* const* current);

} // namespace ChildProcess
