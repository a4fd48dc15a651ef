/* The index body that the benchmarks' C programs serve or expect, read from
 * the file the benchmark fetched it into. */
#ifndef VORL_BENCH_BODY_FILE_H
#define VORL_BENCH_BODY_FILE_H

#include <stddef.h>

/* Reads the file at path into out, which has room for `room` bytes, and
 * returns its length; exits with a message naming `program` when the file
 * cannot be read, is empty or does not fit. */
size_t read_body_file(const char* program, const char* path, char* out, size_t room);

#endif
