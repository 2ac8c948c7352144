/* The floor of the no-change run: a plain single-threaded C walk, as the simplest program that
 * looks at every file's status would be written. readdir over every directory, and
 * fstatat(dirfd, name, &st, 0) on every entry that is not a directory; nothing is printed.
 *
 *   walk_loop DIR
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned long files;

static void walk(int dfd) {
  DIR* dir = fdopendir(dfd);
  if (dir == NULL) {
    close(dfd);
    return;
  }
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      const int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub);
      continue;
    }
    if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0) ++files;
  }
  closedir(dir);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: walk_loop DIR\n", stderr);
    return 2;
  }
  const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(argv[1]);
    return 1;
  }
  walk(root);
  return files == (unsigned long)-1;  /* keeps the status queries from being dropped */
}
