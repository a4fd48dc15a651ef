/* The floor of bench/throughput: about the least work an epoll responder can
 * do on Linux for the benchmark's requests, with the same two log lines per
 * request as the index server. Not a server: it answers every request with
 * the same 200 and reads no request bodies.
 *
 *   vorl_bench_floor PORT BODY_FILE
 *
 * One thread and edge-triggered epoll. The listener defers accepting a
 * connection until its request has arrived, so a new connection is served at
 * once. A batch of pipelined requests costs one receive and one send. Every
 * request makes two log lines; the lines of one round of epoll_wait are
 * gathered and written to standard error with one write, since the server
 * gathers its own lines too. A request with "Connection: close", or an
 * HTTP/1.0 one, is answered last on its connection, which then closes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "../body_file.h"

/* An answer takes at most answer_room bytes of output, the body included. */
enum { input_size = 64 * 1024, output_size = 256 * 1024, answer_room = 1024 + 4096 };
/* Log lines gathered before they are written; a line takes at most line_room. */
enum { log_size = 256 * 1024, line_room = 512 };
enum { max_events = 256 };

/* What a connection keeps between its events; indexed by descriptor. */
struct connection {
  char peer[24]; /* "127.0.0.1:port" */
  char* pending; /* received, not answered yet */
  size_t pending_length;
  char* unsent; /* answers the socket has not taken yet */
  size_t unsent_length;
  bool pending_answerable; /* pending holds whole requests: answer before receiving */
  bool closing;            /* close once unsent is out */
};

static struct connection* connections;
static char body[4096];
static size_t body_length;
static char input[input_size];
static char output[output_size];
static char log_lines[log_size];
static size_t log_length;

/* The texts of the current second: the log prefix, the local time of an
 * arrival line, and the Date field. */
static struct {
  time_t second;
  char log_prefix[32];
  char local_time[32];
  char http_date[40];
} now;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void update_clock(void) {
  time_t second = time(NULL);
  if (second == now.second) return;
  struct tm local, utc;
  localtime_r(&second, &local);
  gmtime_r(&second, &utc);
  strftime(now.log_prefix, sizeof now.log_prefix, "%Y/%m/%d %H:%M:%S ", &local);
  strftime(now.local_time, sizeof now.local_time, "%Y-%m-%d %H:%M:%S", &local);
  strftime(now.http_date, sizeof now.http_date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  now.second = second;
}

static unsigned long long monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

/* Writes the gathered log lines with one write. */
static void write_log(void) {
  size_t written = 0;
  while (written < log_length) {
    ssize_t n = write(STDERR_FILENO, log_lines + written, log_length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; /* standard error is the only place to report to */
    written += (size_t)n;
  }
  log_length = 0;
}

/* Gathers a log line, writing what was gathered first when it might not
 * fit. */
static void log_line(const char* format, ...) {
  if (log_length + line_room > log_size) write_log();
  va_list arguments;
  va_start(arguments, format);
  int n = vsnprintf(log_lines + log_length, line_room, format, arguments);
  va_end(arguments);
  if (n >= line_room) { /* cut short: still a whole line */
    n = line_room - 1;
    log_lines[log_length + (size_t)n - 1] = '\n';
  }
  if (n > 0) log_length += (size_t)n;
}

/* Whether a request head, up to its blank line, asks to close the
 * connection. */
static bool ends_connection(const char* head, size_t length) {
  const char* line_end = memchr(head, '\r', length);
  if (line_end && line_end - head >= 8 && memcmp(line_end - 8, "HTTP/1.0", 8) == 0) return true;
  static const char field[] = "\r\nconnection: close\r\n";
  const size_t field_length = sizeof field - 1;
  for (size_t i = 0; i + field_length <= length; ++i) {
    if (strncasecmp(head + i, field, field_length) == 0) return true;
  }
  return false;
}

/* Answers one request head, appending the answer to output at *used, and
 * logs it. Returns false when the connection closes after it. */
static bool answer(struct connection* c, const char* head, size_t length, size_t* used) {
  update_clock();
  unsigned long long start = monotonic_ns();
  const char* method_end = memchr(head, ' ', length);
  const char* target = method_end ? method_end + 1 : head;
  const char* target_end = memchr(target, ' ', length - (size_t)(target - head));
  if (!method_end || !target_end) method_end = target = target_end = head;

  log_line("%s[%s] %.*s %.*s %s\n", now.log_prefix, c->peer, (int)(method_end - head), head,
           (int)(target_end - target), target, now.local_time);

  bool closes = ends_connection(head, length);
  *used += (size_t)snprintf(output + *used, output_size - *used,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Date: %s\r\nContent-Length: %zu\r\n%s\r\n",
                            now.http_date, body_length, closes ? "Connection: close\r\n" : "");
  memcpy(output + *used, body, body_length);
  *used += body_length;

  unsigned long long elapsed = monotonic_ns() - start;
  if (elapsed < 1000) {
    log_line("%s[%s] Completed in %lluns\n", now.log_prefix, c->peer, elapsed);
  } else {
    log_line("%s[%s] Completed in %.3f\xC2\xB5s\n", now.log_prefix, c->peer, (double)elapsed / 1000);
  }
  return !closes;
}

static void close_connection(int fd) {
  struct connection* c = &connections[fd];
  free(c->pending);
  free(c->unsent);
  memset(c, 0, sizeof *c);
  close(fd);
}

/* Sends bytes, keeping what the socket does not take for its next
 * EPOLLOUT. Returns false when the connection failed. */
static bool send_answers(int fd, const char* bytes, size_t length) {
  struct connection* c = &connections[fd];
  while (length > 0) {
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      char* kept = malloc(length);
      if (!kept) return false;
      memcpy(kept, bytes, length);
      free(c->unsent);
      c->unsent = kept;
      c->unsent_length = length;
      return true;
    }
    bytes += sent;
    length -= (size_t)sent;
  }
  free(c->unsent);
  c->unsent = NULL;
  c->unsent_length = 0;
  return true;
}

/* Answers the whole request heads at the front of data until the output
 * has no room for another answer or a request ends the connection. Returns
 * the bytes used; *used grows by the answers' length. */
static size_t answer_all(struct connection* c, const char* data, size_t length, size_t* used) {
  size_t taken = 0;
  while (!c->closing && *used + answer_room <= output_size) {
    const char* end = memmem(data + taken, length - taken, "\r\n\r\n", 4);
    if (!end) break;
    size_t head_length = (size_t)(end + 4 - (data + taken));
    c->closing = !answer(c, data + taken, head_length, used);
    taken += head_length;
  }
  return taken;
}

/* Receives what has arrived and answers it. Returns false when the
 * connection is to close now. */
static bool serve(int fd) {
  struct connection* c = &connections[fd];
  if (c->unsent) {
    char* unsent = c->unsent;
    c->unsent = NULL;
    bool sent = send_answers(fd, unsent, c->unsent_length);
    free(unsent);
    if (!sent) return false;
    if (c->unsent) return true;
    if (c->closing) return false;
  }

  for (;;) {
    const char* data = c->pending;
    size_t length = c->pending_length;
    size_t received = 0;
    if (!c->pending_answerable) {
      ssize_t result = recv(fd, input, input_size, 0);
      if (result == 0) return false;
      if (result < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      received = (size_t)result;
      data = input;
      length = received;
      if (c->pending) {
        char* joined = realloc(c->pending, c->pending_length + received);
        if (!joined) return false;
        memcpy(joined + c->pending_length, input, received);
        c->pending = joined;
        c->pending_length += received;
        data = joined;
        length = c->pending_length;
      }
    }

    size_t used = 0;
    size_t taken = answer_all(c, data, length, &used);
    size_t left = c->closing ? 0 : length - taken;
    if (left > input_size) return false; /* a head longer than any it answers */
    /* Whole requests left over when the output filled up. */
    c->pending_answerable = left > 0 && used + answer_room > output_size;
    if (data != c->pending || taken > 0 || c->closing) {
      char* kept = NULL;
      if (left > 0) {
        kept = malloc(left);
        if (!kept) return false;
        memcpy(kept, data + taken, left);
      }
      free(c->pending);
      c->pending = kept;
      c->pending_length = left;
    }

    if (used > 0 && !send_answers(fd, output, used)) return false;
    if (c->unsent) return true; /* EPOLLOUT goes on from here */
    if (c->closing) return false;
    /* A read that does not fill the buffer takes all there is; the next
     * arrival raises a new edge. After answering what was pending, the
     * socket is read once more. */
    if (!c->pending_answerable && received > 0 && received < input_size) return true;
  }
}

static int listen_on(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int on = 1, defer_seconds = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(fd, (struct sockaddr*)&address, sizeof address) < 0) die("bind");
  if (listen(fd, SOMAXCONN) < 0) die("listen");
  if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds) < 0) {
    die("TCP_DEFER_ACCEPT");
  }
  return fd;
}

static void accept_all(int listener, int epoll, rlim_t descriptors) {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    int fd = accept4(listener, (struct sockaddr*)&peer, &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return; /* EAGAIN: the backlog is empty; anything else waits for the next edge */
    }
    if ((rlim_t)fd >= descriptors) {
      close(fd);
      continue;
    }
    struct connection* c = &connections[fd];
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    snprintf(c->peer, sizeof c->peer, "%s:%u", address, ntohs(peer.sin_port));
    if (!serve(fd)) {
      close_connection(fd);
      continue;
    }
    /* Both directions once, edge-triggered: no re-arming afterwards. */
    struct epoll_event event = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.fd = fd};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) < 0) close_connection(fd);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vorl_bench_floor PORT BODY_FILE\n");
    return 2;
  }
  body_length = read_body_file("vorl_bench_floor", argv[2], body, sizeof body);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0) die("getrlimit");
  /* Only the entries of open descriptors are ever touched. */
  connections = calloc(limit.rlim_cur, sizeof *connections);
  if (!connections) die("calloc");

  int listener = listen_on((unsigned short)atoi(argv[1]));
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  struct epoll_event event = {.events = EPOLLIN | EPOLLET, .data.fd = listener};
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) < 0) die("epoll_ctl");

  struct epoll_event events[max_events];
  for (;;) {
    int ready = epoll_wait(epoll, events, max_events, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        accept_all(listener, epoll, limit.rlim_cur);
      } else if ((events[i].events & (EPOLLERR | EPOLLHUP)) || !serve(fd)) {
        close_connection(fd);
      }
    }
    write_log();
  }
}
