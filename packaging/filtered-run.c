/* Runs a program under a seccomp filter like the one systemd builds from the
 * unit: only the listed system calls of the native ABI, every other one
 * failing with EPERM, and no memory both writable and executable
 * (MemoryDenyWriteExecute). scripts/package-test.sh runs the agent under it
 * to see that the agent works with the unit's filter and with refused calls.
 *
 *   filtered-run <file of allowed system call numbers, one a line> <program> [argument...]
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMaxInsns = 4096 };
static struct sock_filter prog[kMaxInsns];
static unsigned short len;

static void emit(struct sock_filter insn) {
  if (len == kMaxInsns) {
    fprintf(stderr, "filtered-run: filter too long\n");
    exit(2);
  }
  prog[len++] = insn;
}

#define REFUSE (SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA))
#define LOAD(off) emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (off)))
#define RET(v) emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, (v)))
#define AND(k) emit((struct sock_filter)BPF_STMT(BPF_ALU | BPF_AND | BPF_K, (k)))
#define JEQ(k, t, f) emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (k), (t), (f)))
#define JGE(k, t, f) emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, (k), (t), (f)))
#define NR offsetof(struct seccomp_data, nr)
#define ARG2 offsetof(struct seccomp_data, args[2]) /* low half on little-endian */

/* Refuses syscall nr when its third argument has all the bits of mask. */
static void refuse_flags(unsigned nr, unsigned mask) {
  JEQ(nr, 0, 4);
  LOAD(ARG2);
  AND(mask);
  JEQ(mask, 0, 1);
  RET(REFUSE);
  LOAD(NR);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: filtered-run <allowed numbers file> <program> [argument...]\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  LOAD(offsetof(struct seccomp_data, arch));
  JEQ(AUDIT_ARCH_X86_64, 1, 0);
  RET(REFUSE);
  LOAD(NR);
  JGE(0x40000000u, 0, 1); /* the x32 ABI */
  RET(REFUSE);
  refuse_flags(SYS_mmap, PROT_WRITE | PROT_EXEC);
  refuse_flags(SYS_mprotect, PROT_EXEC);
  refuse_flags(SYS_pkey_mprotect, PROT_EXEC);
  refuse_flags(SYS_shmat, SHM_EXEC);
  unsigned nr;
  while (fscanf(f, "%u", &nr) == 1) {
    JEQ(nr, 0, 1);
    RET(SECCOMP_RET_ALLOW);
  }
  fclose(f);
  RET(REFUSE);

  struct sock_fprog fprog = {.len = len, .filter = prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    perror("filtered-run: seccomp");
    return 2;
  }
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
