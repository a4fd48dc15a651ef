-- wrk script for bench/throughput: counts answers that are not a 200 carrying
-- exactly the index body, and prints one machine-readable result line.
-- Usage: [BENCH_PAUSE_MS=MS] wrk ... -s check.lua URL -- BODY_FILE
--
-- With BENCH_PAUSE_MS, each connection pauses between its requests for a
-- random time, exponentially distributed around MS milliseconds, so that the
-- requests of all connections arrive at a steady rate and one by one.

local threads = {}

local pause_ms = tonumber(os.getenv("BENCH_PAUSE_MS") or "")
if pause_ms then
  function delay()
    return -math.log(1 - math.random()) * pause_ms
  end
end

function setup(thread)
  table.insert(threads, thread)
end

-- Runs in each load thread; `wrong` is global there so that done() can read it.
function init(args)
  local file = assert(io.open(args[1], "rb"))
  expected = file:read("*a")
  file:close()
  wrong = 0
end

function response(status, headers, body)
  if status ~= 200 or body ~= expected then
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local total_wrong = 0
  for _, thread in ipairs(threads) do
    total_wrong = total_wrong + thread:get("wrong")
  end
  local errors = summary.errors
  io.write(string.format(
    "result requests=%d duration_us=%d p99_us=%d wrong=%d connect=%d read=%d write=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(99), total_wrong,
    errors.connect, errors.read, errors.write, errors.timeout))
end
