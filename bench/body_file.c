#include "body_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

size_t read_body_file(const char* program, const char* path, char* out, size_t room) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    exit(1);
  }
  /* A read that fills the room may have left some of the file unread. */
  ssize_t length = read(fd, out, room);
  if (length <= 0 || (size_t)length == room) {
    fprintf(stderr, "%s: %s: empty or longer than %zu bytes\n", program, path, room - 1);
    exit(1);
  }
  close(fd);
  return (size_t)length;
}
