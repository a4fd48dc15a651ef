/* Load client of bench/scale: one of several processes that together hold
 * many keep-alive connections to one server, each process from a loopback
 * address of its own so that source ports never run out.
 *
 *   vorl_bench_scale PORT SOURCE_ADDRESS CONNECTIONS OPENING BODY_FILE
 *
 * Its caller moves it through the phases with one line on standard input
 * each, and it answers each with one line on standard output:
 *
 *   ramp     opens CONNECTIONS connections, OPENING at a time, each asking
 *            for the index once on arrival, and keeps them open:
 *            "ramped open=.. failed=.. start_ns=.. end_ns=.."
 *   probe K  asks K times, one after another, on one more connection while
 *            the others stand idle, timing each answer:
 *            "probed answered=.. failed=.. p50_ns=.. p99_ns=.. max_ns=.."
 *   sweep    asks once more on every open connection:
 *            "swept answered=.. failed=.. start_ns=.. end_ns=.."
 *
 * Times are CLOCK_MONOTONIC, so that the caller can span the processes. An
 * answer counts when it is a 200 carrying exactly the index body; a
 * connection that fails, or that the server closes, counts as failed and
 * stays closed. At the end of its input it resets every connection (no
 * TIME_WAIT left for the next round) and exits with status 1 when anything
 * failed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "body_file.h"

/* No phase waits longer for the server, so a stuck server ends the run. */
enum { phase_seconds = 60 };
enum { max_events = 1024, input_size = 64 * 1024 };

static const char request[] = "GET /api/index HTTP/1.1\r\nHost: localhost\r\n\r\n";

enum state { unopened, connecting, asking, idle, failed };

/* What a connection keeps; `partial` only while an answer arrives in
 * pieces. */
struct connection {
  int fd;
  enum state state;
  char* partial;
  size_t partial_length;
};

static struct connection* connections;
static size_t connection_count, opening_at_once;
static struct sockaddr_in server_address, source_address;
static char body[4096];
static size_t body_length;
static char input[input_size];
static int epoll;

/* Counts of the phase under way. */
static size_t phase_answered, phase_failed, phase_pending;

static unsigned long long monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

static void die(const char* what) {
  fprintf(stderr, "vorl_bench_scale: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* How far bytes received so far make a right answer: 1 when they are one,
 * 0 when more is to come, -1 when they cannot become one. */
static int check_answer(const char* data, size_t length) {
  static const char status[] = "HTTP/1.1 200 ";
  size_t compared = length < sizeof status - 1 ? length : sizeof status - 1;
  if (memcmp(data, status, compared) != 0) return -1;
  const char* head_end = memmem(data, length, "\r\n\r\n", 4);
  if (!head_end) return length < input_size ? 0 : -1;
  size_t head_length = (size_t)(head_end + 4 - data);
  /* The body's length is known; the head must say it. */
  bool length_given = false;
  for (const char* line = data; line < head_end;) {
    line = memchr(line, '\n', (size_t)(head_end - line));
    if (!line) break;
    ++line;
    if (strncasecmp(line, "content-length:", 15) == 0) {
      length_given = strtoul(line + 15, NULL, 10) == body_length;
    }
  }
  if (!length_given) return -1;
  if (length < head_length + body_length) return 0;
  if (length > head_length + body_length) return -1;
  return memcmp(data + head_length, body, body_length) == 0 ? 1 : -1;
}

static void fail(struct connection* c) {
  if (c->state == asking || c->state == connecting) --phase_pending;
  ++phase_failed;
  free(c->partial);
  c->partial = NULL;
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->state = failed;
}

/* Sends the request; an idle connection becomes pending again. */
static void ask(struct connection* c) {
  if (c->state == idle) ++phase_pending;
  c->state = asking;
  if (send(c->fd, request, sizeof request - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof request - 1)) {
    fail(c);
  }
}

/* Reads what has arrived on a connection: its answer while it asks, nothing
 * at all while it stands idle. */
static void receive(struct connection* c) {
  for (;;) {
    ssize_t received = recv(c->fd, input, input_size, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == EAGAIN) return;
    if (received <= 0 || c->state != asking) {
      fail(c);
      return;
    }
    const char* data = input;
    size_t length = (size_t)received;
    if (c->partial) {
      char* joined = realloc(c->partial, c->partial_length + length);
      if (!joined) die("realloc");
      memcpy(joined + c->partial_length, input, length);
      c->partial = joined;
      c->partial_length += length;
      data = joined;
      length = c->partial_length;
    }
    int verdict = check_answer(data, length);
    if (verdict < 0) {
      fail(c);
      return;
    }
    if (verdict == 0) {
      if (!c->partial) {
        c->partial = malloc(length);
        if (!c->partial) die("malloc");
        memcpy(c->partial, data, length);
        c->partial_length = length;
      }
      continue;
    }
    free(c->partial);
    c->partial = NULL;
    c->state = idle;
    --phase_pending;
    ++phase_answered;
  }
}

static void on_event(struct connection* c, uint32_t events) {
  if (c->state == failed) return;
  if (c->state == connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int error = 0;
    socklen_t error_length = sizeof error;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0) {
      fail(c);
      return;
    }
    ask(c);
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) receive(c);
}

static int open_socket(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  /* The port is chosen at connect, per destination, rather than at bind. */
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (bind(fd, (const struct sockaddr*)&source_address, sizeof source_address) < 0 ||
      (connect(fd, (const struct sockaddr*)&server_address, sizeof server_address) < 0 &&
       errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

static void start_connecting(size_t index) {
  struct connection* c = &connections[index];
  ++phase_pending;
  c->state = connecting;
  c->fd = open_socket();
  /* Registered once, both directions, edge-triggered. */
  struct epoll_event event = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                              .data.u64 = index};
  if (c->fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &event) < 0) fail(c);
}

/* Handles events until nothing is pending and no connection is left to
 * open, or the phase's time is up; what is still pending then fails. */
static void run_phase(size_t* next_to_open) {
  const unsigned long long deadline = monotonic_ns() + phase_seconds * 1000000000ull;
  struct epoll_event events[max_events];
  for (;;) {
    while (next_to_open && *next_to_open < connection_count && phase_pending < opening_at_once) {
      start_connecting((*next_to_open)++);
    }
    bool more_to_open = next_to_open && *next_to_open < connection_count;
    if (phase_pending == 0 && !more_to_open) return;
    unsigned long long now = monotonic_ns();
    if (now >= deadline) break;
    int ready = epoll_wait(epoll, events, max_events, (int)((deadline - now) / 1000000 + 1));
    if (ready < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < ready; ++i) on_event(&connections[events[i].data.u64], events[i].events);
  }
  for (size_t i = 0; i < connection_count; ++i) {
    if (connections[i].state == connecting || connections[i].state == asking) fail(&connections[i]);
  }
}

static void reset_phase(void) {
  phase_answered = phase_failed = phase_pending = 0;
}

static void ramp(void) {
  reset_phase();
  size_t next_to_open = 0;
  unsigned long long start = monotonic_ns();
  run_phase(&next_to_open);
  unsigned long long end = monotonic_ns();
  /* A connection answered and then closed by the server counts as failed. */
  size_t open = 0;
  for (size_t i = 0; i < connection_count; ++i) open += connections[i].state == idle;
  printf("ramped open=%zu failed=%zu start_ns=%llu end_ns=%llu\n", open, phase_failed, start, end);
}

/* Handles the events that came while the connections stood idle: any is a
 * connection the server closed or wrote to unasked. */
static void take_idle_events(void) {
  struct epoll_event events[max_events];
  int ready;
  do {
    ready = epoll_wait(epoll, events, max_events, 0);
    for (int i = 0; i < ready; ++i) on_event(&connections[events[i].data.u64], events[i].events);
  } while (ready == max_events);
}

static void sweep(void) {
  reset_phase();
  take_idle_events();
  unsigned long long start = monotonic_ns();
  for (size_t i = 0; i < connection_count; ++i) {
    if (connections[i].state == idle) ask(&connections[i]);
  }
  run_phase(NULL);
  printf("swept answered=%zu failed=%zu start_ns=%llu end_ns=%llu\n", phase_answered, phase_failed,
         start, monotonic_ns());
}

/* Waits for a blocking socket's next bytes; false when none came in time. */
static bool wait_readable(int fd) {
  struct pollfd poll_fd = {.fd = fd, .events = POLLIN};
  return poll(&poll_fd, 1, phase_seconds * 1000) == 1;
}

/* One request on the probe connection, timed; false when it failed. */
static bool probe_once(int fd, unsigned long long* elapsed_ns) {
  unsigned long long start = monotonic_ns();
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof request - 1)) {
    return false;
  }
  static char answer[input_size];
  size_t length = 0;
  for (;;) {
    if (!wait_readable(fd)) return false;
    ssize_t received = recv(fd, answer + length, sizeof answer - length, MSG_DONTWAIT);
    if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (received <= 0) return false;
    length += (size_t)received;
    int verdict = check_answer(answer, length);
    if (verdict < 0) return false;
    if (verdict > 0) break;
  }
  *elapsed_ns = monotonic_ns() - start;
  return true;
}

static int by_value(const void* a, const void* b) {
  unsigned long long x = *(const unsigned long long*)a, y = *(const unsigned long long*)b;
  return (x > y) - (x < y);
}

/* The nearest-rank percentile of sorted samples. */
static unsigned long long percentile(const unsigned long long* sorted, size_t count, size_t rank) {
  size_t index = (rank * count + 99) / 100;
  return sorted[index > 0 ? index - 1 : 0];
}

static void probe(size_t requests) {
  unsigned long long* samples = calloc(requests > 0 ? requests : 1, sizeof *samples);
  if (!samples) die("calloc");
  size_t answered = 0;
  int fd = open_socket();
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct pollfd poll_fd = {.fd = fd, .events = POLLOUT};
    if (poll(&poll_fd, 1, phase_seconds * 1000) == 1) {
      while (answered < requests && probe_once(fd, &samples[answered])) ++answered;
    }
    struct linger reset = {.l_onoff = 1, .l_linger = 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  qsort(samples, answered, sizeof *samples, by_value);
  unsigned long long p50 = 0, p99 = 0, max = 0;
  if (answered > 0) {
    p50 = percentile(samples, answered, 50);
    p99 = percentile(samples, answered, 99);
    max = samples[answered - 1];
  }
  printf("probed answered=%zu failed=%zu p50_ns=%llu p99_ns=%llu max_ns=%llu\n", answered,
         requests - answered, p50, p99, max);
  free(samples);
}

/* Resets every open connection; returns the connections that failed. */
static size_t close_all(void) {
  size_t failures = 0;
  struct linger reset = {.l_onoff = 1, .l_linger = 0};
  for (size_t i = 0; i < connection_count; ++i) {
    struct connection* c = &connections[i];
    if (c->state == failed) ++failures;
    if (c->fd < 0) continue;
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(c->fd);
    free(c->partial);
  }
  return failures;
}

static void parse_address(const char* text, unsigned short port, struct sockaddr_in* address) {
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  if (inet_pton(AF_INET, text, &address->sin_addr) != 1) {
    fprintf(stderr, "vorl_bench_scale: not an IPv4 address: %s\n", text);
    exit(2);
  }
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: vorl_bench_scale PORT SOURCE_ADDRESS CONNECTIONS OPENING BODY_FILE\n");
    return 2;
  }
  parse_address("127.0.0.1", (unsigned short)atoi(argv[1]), &server_address);
  parse_address(argv[2], 0, &source_address);
  connection_count = strtoul(argv[3], NULL, 10);
  opening_at_once = strtoul(argv[4], NULL, 10);
  if (opening_at_once == 0) opening_at_once = 1;
  body_length = read_body_file("vorl_bench_scale", argv[5], body, sizeof body);
  connections = calloc(connection_count > 0 ? connection_count : 1, sizeof *connections);
  if (!connections) die("calloc");
  for (size_t i = 0; i < connection_count; ++i) connections[i].fd = -1;
  epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  setvbuf(stdout, NULL, _IOLBF, 0);

  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    size_t requests;
    if (strcmp(line, "ramp\n") == 0) {
      ramp();
    } else if (sscanf(line, "probe %zu", &requests) == 1) {
      probe(requests);
    } else if (strcmp(line, "sweep\n") == 0) {
      sweep();
    } else {
      fprintf(stderr, "vorl_bench_scale: unknown command: %s", line);
      return 2;
    }
  }
  return close_all() == 0 ? 0 : 1;
}
