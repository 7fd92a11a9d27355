/* Lists the descriptors this process was started with, one "<fd> <target>" line each, into the
 * file named by argv[0] with ".fds" appended (a hook or a shell gets no argument of ours). When
 * standard input is a terminal it then waits for one line, so a session's child stays alive
 * until the test lets it go. A compiled program, not a script: a script's interpreter would
 * show the descriptor it reads the script from. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char listing[16384];
  size_t used = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 2;
  const int own = dirfd(dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == own) continue;
    char link[PATH_MAX + 32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) n = 0;
    target[n] = '\0';
    int wrote = snprintf(listing + used, sizeof listing - used, "%d %s\n", fd, target);
    if (wrote < 0 || (size_t)wrote >= sizeof listing - used) break;
    used += (size_t)wrote;
  }
  closedir(dir);

  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s.fds", argv[0]);
  char partial[PATH_MAX + 8];
  snprintf(partial, sizeof partial, "%s.part", path);
  /* Written aside and renamed, so a reader never sees half a listing. */
  const int out = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 3;
  if (write(out, listing, used) != (ssize_t)used) return 4;
  close(out);
  if (rename(partial, path) != 0) return 5;

  if (isatty(0)) {
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  return 0;
}
