/* Preloaded into a program under test (LD_PRELOAD): when the program's main returns, before the
 * process exits (static destructors, a leak checker), appends one line to the file named by
 * KESTRIN_EXIT_PROBE: the program's name, then the threads other than the main one that still
 * run ("id:name" each), or "none". A thread the kernel is already ending counts as ended: it runs
 * no code of the program any more. A program that ends otherwise (_exit, a signal) writes no line.
 * A thread that libcurl starts (its name resolver's) is named "libcurl" as it starts, so that a
 * report tells it from the program's own threads, which carry the program's name.
 * Under AddressSanitizer the runtime's check that it comes first among the libraries must be off
 * (verify_asan_link_order=0).
 * With KESTRIN_KILL_AT set, the preloaded probe also ends the program by SIGKILL at one step of
 * its work, as a closed laptop or an OOM kill would, at the same point every time: "link:NAME"
 * right after a hard link whose new name's last part is NAME (a log that has taken its backup's
 * name too, in the middle of its rotation), "rename:NAME" right before a rename whose old name's
 * last part is NAME (the log's new file about to take the log's name).
 * A statically linked program (kestrin_packed) loads nothing a preload could reach: built with
 * KESTRIN_EXIT_PROBE_LINKED, the probe is linked into such a program instead, the program's start
 * routed through it by the linker (-Wl,--wrap=__libc_start_main). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*main_function)(int, char**, char**);
typedef int (*start_main_function)(main_function, int, char**, void (*)(void), void (*)(void), void (*)(void),
                                   void*);

static main_function g_main;

/* Whether the thread runs: listed, not a zombie, not marked as exiting (PF_EXITING). Its name
 * (without the parentheses) goes to `name`. */
static int thread_runs(const char* id, char* name, size_t size) {
    char path[sizeof "/proc/self/task//stat" + 256];
    char stat[512];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", id);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t length = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (length <= 0) return 0;
    stat[length] = '\0';
    const char* open_name = strchr(stat, '(');
    const char* close_name = strrchr(stat, ')');
    if (open_name == NULL || close_name == NULL || close_name < open_name) return 0;
    snprintf(name, size, "%.*s", (int)(close_name - open_name - 1), open_name + 1);
    char state = 0;
    long long skipped = 0;
    unsigned long long flags = 0;
    if (sscanf(close_name + 1, " %c %lld %lld %lld %lld %lld %llu", &state, &skipped, &skipped, &skipped,
               &skipped, &skipped, &flags) != 7)
        return 0;
    return state != 'Z' && state != 'X' && (flags & 0x4) == 0;
}

/* The line so far; what does not fit is cut, leaving room for the line's end. */
struct line {
    char text[4096];
    size_t used;
};

static void append(struct line* line, const char* format, ...) {
    const size_t room = sizeof line->text - 1 - line->used;
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line->text + line->used, room, format, args);
    va_end(args);
    if (length > 0) line->used += (size_t)length < room ? (size_t)length : room - 1;
}

static void report(const char* program) {
    const char* target = getenv("KESTRIN_EXIT_PROBE");
    if (target == NULL || *target == '\0') return;
    struct line line = {.used = 0};
    append(&line, "%s:", program);
    int running = 0;
    char self[32];
    snprintf(self, sizeof self, "%ld", (long)syscall(SYS_gettid));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks != NULL) {
        const struct dirent* entry;
        while ((entry = readdir(tasks)) != NULL) {
            char name[64];
            if (entry->d_name[0] == '.' || strcmp(entry->d_name, self) == 0) continue;
            if (!thread_runs(entry->d_name, name, sizeof name)) continue;
            ++running;
            append(&line, " %s:%s", entry->d_name, name);
        }
        closedir(tasks);
    } else {
        append(&line, " (no task list)");
        running = -1;
    }
    if (running == 0) append(&line, " none");
    line.text[line.used++] = '\n';
    const int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line.text, line.used) < 0) {
        /* The test finds the line missing. */
    }
    close(fd);
}

#ifndef KESTRIN_EXIT_PROBE_LINKED
typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* Whether the code at `address` belongs to libcurl's shared object. */
static int in_libcurl(void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL) return 0;
    const char* slash = strrchr(info.dli_fname, '/');
    return strncmp(slash != NULL ? slash + 1 : info.dli_fname, "libcurl", 7) == 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    void* const symbol = dlsym(RTLD_NEXT, "pthread_create");
    if (symbol == NULL) abort();
    create_function create;
    memcpy(&create, &symbol, sizeof create);
    int detached = PTHREAD_CREATE_JOINABLE;
    if (attr != NULL) pthread_attr_getdetachstate(attr, &detached);
    const int result = create(thread, attr, start, arg);
    void* routine;
    memcpy(&routine, &start, sizeof routine);
    /* Only a joinable thread: libcurl joins its threads from the thread that started them, which
     * is still inside this call, so the handle is valid. One that already ended takes no name. */
    if (result == 0 && detached == PTHREAD_CREATE_JOINABLE && in_libcurl(routine))
        pthread_setname_np(*thread, "libcurl");
    return result;
}

/* The system's own call named `name` (a function of two paths). */
typedef int (*path_pair_function)(const char*, const char*);
static path_pair_function next_path_pair(const char* name) {
    void* const symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) abort();
    path_pair_function function;
    memcpy(&function, &symbol, sizeof function);
    return function;
}

/* Ends the process by SIGKILL when KESTRIN_KILL_AT is "STEP:NAME" with these step and last part
 * of `path`. */
static void kill_at(const char* step, const char* path) {
    const char* wanted = getenv("KESTRIN_KILL_AT");
    const size_t length = strlen(step);
    if (wanted == NULL || strncmp(wanted, step, length) != 0 || wanted[length] != ':') return;
    const char* slash = strrchr(path, '/');
    if (strcmp(wanted + length + 1, slash != NULL ? slash + 1 : path) == 0) raise(SIGKILL);
}

int link(const char* from, const char* to) {
    const int result = next_path_pair("link")(from, to);
    if (result == 0) kill_at("link", to);
    return result;
}

int rename(const char* from, const char* to) {
    kill_at("rename", from);
    return next_path_pair("rename")(from, to);
}

#endif

static int probed_main(int argc, char** argv, char** envp) {
    const int code = g_main(argc, argv, envp);
    const char* slash = argc > 0 ? strrchr(argv[0], '/') : NULL;
    report(slash != NULL ? slash + 1 : argc > 0 ? argv[0] : "?");
    return code;
}

#ifdef KESTRIN_EXIT_PROBE_LINKED
int __real___libc_start_main(main_function main, int argc, char** argv, void (*init)(void),
                             void (*fini)(void), void (*rtld_fini)(void), void* stack_end);

int __wrap___libc_start_main(main_function main, int argc, char** argv, void (*init)(void),
                             void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
    g_main = main;
    return __real___libc_start_main(probed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
#else
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    void* const symbol = dlsym(RTLD_NEXT, "__libc_start_main");
    if (symbol == NULL) abort();
    start_main_function start;
    memcpy(&start, &symbol, sizeof start);
    g_main = main;
    return start(probed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
#endif
