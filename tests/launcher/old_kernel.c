/* Runs a command as it would run on an older kernel: the calls that kernel lacks answer as it
 * would, by a seccomp filter inherited by everything the command starts.
 *
 *   launcher_old_kernel 5.3 COMMAND [ARGUMENT...]   no close_range, no waitid on a process
 *                                                   descriptor (kernels before 5.4)
 *   launcher_old_kernel 4.19 COMMAND [ARGUMENT...]  no process descriptors at all, no clone3
 *
 * A kernel before 5.2 ignores the process-descriptor flag of clone; a filter cannot clear a flag,
 * so here a clone that asks for a descriptor is refused with EINVAL, which the library takes
 * alike (no child exists, and it is made again without the flag). */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif
#ifndef __NR_pidfd_send_signal
#define __NR_pidfd_send_signal 424
#endif
#define P_PIDFD_TYPE 3

#define ANSWER(err) BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
/* The low 32 bits of the first argument (little-endian). */
#define LOAD_ARG0 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]))

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "5.3") != 0 && strcmp(argv[1], "4.19") != 0)) {
        fprintf(stderr, "usage: %s 5.3|4.19 COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const int noDescriptors = strcmp(argv[1], "4.19") == 0;
    struct sock_filter filter[] = {
        LOAD(arch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        ALLOW,
        LOAD(nr),
        /* Kernels before 5.2 only (on 5.3 the next 11 instructions are skipped). */
        BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, noDescriptors ? 0 : 11, 0, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        ANSWER(ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 0, 1),
        ANSWER(ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 1),
        ANSWER(ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
        LOAD_ARG0,
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1),
        ANSWER(EINVAL),
        ALLOW,
        /* Kernels before 5.4 (and 5.9). */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        ANSWER(ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_waitid, 0, 3),
        LOAD_ARG0,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, P_PIDFD_TYPE, 0, 1),
        ANSWER(EINVAL),
        ALLOW,
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        perror("seccomp");
        return 2;
    }
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
