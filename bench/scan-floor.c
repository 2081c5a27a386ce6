// The native floors of the scan benchmark: threads that read the same
// directories a scan reads (open, getdents64 to the end, close), and in the
// other modes do what the scan does with the files it lists there:
//   walk  the directories only
//   stat  and fstatat (no follow) of each listed file, as a cache check does
//   hash  and read of each listed file in 128 KiB blocks into XXH3-128
// Threads claim directories from a shared counter; nothing is printed but
// the milliseconds of each pass.
//
//   scan-floor PLAN MODE THREADS PASSES
// PLAN: NUL-terminated records, "D<absolute directory>" followed by
// "F<name>" for each listed file directly in it.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

struct Dir {
  const char* path;
  const char** files;
  long fileCount;
};

static struct Dir* dirs;
static long dirCount;
static long next;
static int mode;  // 0 walk, 1 stat, 2 hash

static void* lane(void* arg) {
  (void)arg;
  static __thread char entries[32768];
  static __thread unsigned char block[131072];
  XXH3_state_t* state = XXH3_createState();
  long seen = 0;
  for (;;) {
    long i = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
    if (i >= dirCount) break;
    int dfd = open(dirs[i].path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    long n;
    while ((n = syscall(SYS_getdents64, dfd, entries, sizeof entries)) > 0) seen += n;
    for (long f = 0; f < dirs[i].fileCount && mode != 0; f++) {
      if (mode == 1) {
        struct stat st;
        if (fstatat(dfd, dirs[i].files[f], &st, AT_SYMLINK_NOFOLLOW) == 0) seen += st.st_size;
        continue;
      }
      int fd = openat(dfd, dirs[i].files[f], O_RDONLY | O_CLOEXEC | O_NOATIME);
      if (fd < 0) fd = openat(dfd, dirs[i].files[f], O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      XXH3_128bits_reset(state);
      ssize_t got;
      while ((got = read(fd, block, sizeof block)) > 0) XXH3_128bits_update(state, block, (size_t)got);
      close(fd);
      XXH128_hash_t h = XXH3_128bits_digest(state);
      seen += (long)(h.low64 & 1);
    }
    close(dfd);
  }
  XXH3_freeState(state);
  return (void*)seen;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  mode = strcmp(argv[2], "walk") == 0 ? 0 : strcmp(argv[2], "stat") == 0 ? 1 : 2;
  int threads = atoi(argv[3]), passes = atoi(argv[4]);
  if (threads < 1 || threads > 256) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = malloc(size + 1);
  if (fread(bytes, 1, size, f) != (size_t)size) return 1;
  fclose(f);
  bytes[size] = 0;
  long records = 0;
  for (long at = 0; at < size; at += strlen(bytes + at) + 1) records++;
  dirs = calloc(records + 1, sizeof *dirs);
  const char** names = calloc(records + 1, sizeof *names);
  long nameCount = 0;
  for (long at = 0; at < size; at += strlen(bytes + at) + 1) {
    if (bytes[at] == 'D') {
      dirs[dirCount].path = bytes + at + 1;
      dirs[dirCount].files = names + nameCount;
      dirCount++;
    } else if (bytes[at] == 'F' && dirCount > 0) {
      names[nameCount++] = bytes + at + 1;
      dirs[dirCount - 1].fileCount++;
    }
  }
  for (int p = 0; p < passes; p++) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    next = 0;
    pthread_t t[256];
    for (int k = 0; k < threads; k++) pthread_create(&t[k], NULL, lane, NULL);
    for (int k = 0; k < threads; k++) pthread_join(t[k], NULL);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.3f\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  }
  return 0;
}
