// Load client of bench/idle: holds many keep-alive connections open, each after
// one answered request, then times requests on new connections while they stand
// idle.
//
//   vorl_bench_idle HOST PORT IDLE_CONNECTIONS FRESH_REQUESTS BODY_FILE
//
// It stops twice so that its caller can read the server's memory: it prints
// "warm" after FRESH_REQUESTS untimed requests, and "idle N" once N connections
// stand idle; each time it goes on when a line arrives on its standard input.
// Last it prints one line of figures,
//   result fresh_p99_us=.. fresh_median_us=.. idle=.. closed=.. wrong=.. failed=..
// and exits with status 1 when an answer was wrong, a request failed or the
// server closed an idle connection.
#include <fmt/core.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

namespace {

// Connections being opened at once: enough to fill the idle set quickly, few
// enough not to overflow the server's accept queue.
constexpr std::size_t ConcurrentOpens = 64;

struct Target {
  tcp::endpoint endpoint;
  std::string body;  // the index body a right answer carries
};

// What went wrong so far. Every coroutine runs on the one thread of the
// io_context, so they update it without locks.
struct Faults {
  std::size_t wrong = 0;   // answers other than a 200 with the index body
  std::size_t failed = 0;  // requests that got no answer
  std::string firstFailure;

  void fail(const std::exception& error) {
    if (failed++ == 0) firstFailure = error.what();
  }
};

// Connects, asks for the index and reads the whole answer; true when it is a
// 200 carrying exactly the index body.
net::awaitable<bool> fetchIndex(tcp::socket& socket, const Target& target, bool keepAlive) {
  co_await socket.async_connect(target.endpoint, net::use_awaitable);
  http::request<http::empty_body> request{http::verb::get, "/api/index", 11};
  request.set(http::field::host, "localhost");
  request.keep_alive(keepAlive);
  co_await http::async_write(socket, request, net::use_awaitable);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(socket, buffer, response, net::use_awaitable);
  co_return response.result() == http::status::ok&& response.body() == target.body;
}

// One of ConcurrentOpens workers that together open `count` connections,
// each kept in `idle` after one request.
net::awaitable<void> openIdleConnections(const Target& target, std::size_t count,
                                         std::size_t& started, std::vector<tcp::socket>& idle,
                                         Faults& faults) {
  auto executor = co_await net::this_coro::executor;
  while (started < count) {
    ++started;
    tcp::socket socket(executor);
    try {
      if (!co_await fetchIndex(socket, target, true)) ++faults.wrong;
      idle.push_back(std::move(socket));
    } catch (const std::exception& error) {
      faults.fail(error);
    }
  }
}

// Requests the index `count` times, one after another, each on a new
// connection; returns the time from connecting to the end of each answer.
net::awaitable<std::vector<double>> timeFreshRequests(const Target& target, std::size_t count,
                                                      Faults& faults) {
  auto executor = co_await net::this_coro::executor;
  std::vector<double> micros;
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket socket(executor);
    const auto start = std::chrono::steady_clock::now();
    try {
      if (!co_await fetchIndex(socket, target, false)) ++faults.wrong;
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    } catch (const std::exception& error) {
      faults.fail(error);
    }
  }
  co_return micros;
}

// Runs the io_context until every spawned task has finished, letting a task's
// exception out.
void runToEnd(net::io_context& io) {
  io.restart();
  io.run();
}

void rethrowFailure(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

// Tells the caller where the load stands and waits for its go-ahead.
void checkpoint(const std::string& state) {
  std::cout << state << std::endl;
  std::string line;
  if (!std::getline(std::cin, line)) throw std::runtime_error("the caller closed standard input");
}

// Idle connections that the server has closed, or written to, since their
// answer.
std::size_t countClosed(std::vector<tcp::socket>& idle) {
  std::size_t closed = 0;
  for (tcp::socket& socket : idle) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code error;
    socket.read_some(net::buffer(&byte, 1), error);
    if (error != net::error::would_block) ++closed;
  }
  return closed;
}

// The nearest-rank percentile of a non-empty set of samples.
double percentile(std::vector<double> samples, double rank) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(std::ceil(rank / 100 * samples.size()));
  return samples[std::max<std::size_t>(index, 1) - 1];
}

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(fmt::format("cannot read {}", path));
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int run(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: vorl_bench_idle HOST PORT IDLE_CONNECTIONS FRESH_REQUESTS BODY_FILE\n";
    return 2;
  }
  const Target target{tcp::endpoint(net::ip::make_address(argv[1]),
                                    static_cast<net::ip::port_type>(std::stoul(argv[2]))),
                      readFile(argv[5])};
  const std::size_t idleCount = std::stoul(argv[3]);
  const std::size_t freshCount = std::stoul(argv[4]);
  if (freshCount == 0) throw std::invalid_argument("FRESH_REQUESTS must be at least 1");

  net::io_context io(1);
  Faults faults;

  // Warms the server up so that its memory before the idle connections
  // includes what the first requests make it set up.
  net::co_spawn(io, timeFreshRequests(target, freshCount, faults),
                [](const std::exception_ptr& failure, const std::vector<double>&) {
                  rethrowFailure(failure);
                });
  runToEnd(io);
  checkpoint("warm");

  std::vector<tcp::socket> idle;
  idle.reserve(idleCount);
  std::size_t started = 0;
  for (std::size_t worker = 0; worker < ConcurrentOpens; ++worker) {
    net::co_spawn(io, openIdleConnections(target, idleCount, started, idle, faults),
                  rethrowFailure);
  }
  runToEnd(io);
  checkpoint(fmt::format("idle {}", idle.size()));

  std::vector<double> micros;
  net::co_spawn(io, timeFreshRequests(target, freshCount, faults),
                [&micros](const std::exception_ptr& failure, std::vector<double> result) {
                  rethrowFailure(failure);
                  micros = std::move(result);
                });
  runToEnd(io);
  const std::size_t closed = countClosed(idle);

  std::cout << fmt::format(
      "result fresh_p99_us={:.0f} fresh_median_us={:.0f} idle={} closed={} wrong={} failed={}\n",
      micros.empty() ? 0 : percentile(micros, 99), micros.empty() ? 0 : percentile(micros, 50),
      idle.size(), closed, faults.wrong, faults.failed);
  if (faults.failed > 0)
    std::cerr << "vorl_bench_idle: first failure: " << faults.firstFailure << '\n';
  return faults.wrong == 0 && faults.failed == 0 && closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "vorl_bench_idle: " << error.what() << '\n';
    return 1;
  }
}
