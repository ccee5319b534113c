// Preloaded into dornd by scripts/startup-order.sh, never built into it.
// Before the daemon's own initialisers run, it drops the clean pages of the
// daemon's file mappings from the process and from the page cache, and
// splits each such mapping into one mapping per page (neighbours differ in
// their read-ahead hint, so they stay apart). A fault then maps only the
// page touched: neither fault-around nor a large folio reaches past the
// mapping it falls in. /proc/PID/pagemap afterwards shows exactly the pages
// that start-up touched.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { MaxMaps = 64 };

__attribute__((constructor)) static void isolate_pages(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  FILE* f = fopen("/proc/self/smaps", "r");
  if (!f) return;
  unsigned long from[MaxMaps], to[MaxMaps];
  int clean[MaxMaps], count = 0, mine = 0;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    unsigned long a, b, dirty;
    char perm[8], path[4096] = "";
    if (line[0] != ' ' && sscanf(line, "%lx-%lx %7s %*s %*s %*s %4095s", &a, &b, perm, path) >= 3) {
      mine = strcmp(path, exe) == 0 && count < MaxMaps;
      if (mine) {
        from[count] = a;
        to[count] = b;
        clean[count] = perm[1] != 'w';
        ++count;
      }
    } else if (mine && sscanf(line, "Private_Dirty: %lu", &dirty) == 1 && dirty > 0) {
      clean[count - 1] = 0;  // relocated or written: its pages must stay
    }
  }
  fclose(f);
  for (int i = 0; i < count; ++i)
    if (clean[i]) madvise((void*)from[i], to[i] - from[i], MADV_DONTNEED);
  int fd = open(exe, O_RDONLY);
  if (fd >= 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  long page = sysconf(_SC_PAGESIZE);
  for (int i = 0; i < count; ++i)
    if (clean[i])
      for (unsigned long p = from[i]; p < to[i]; p += page)
        madvise((void*)p, page, (p / page) % 2 ? MADV_RANDOM : MADV_SEQUENTIAL);
}
