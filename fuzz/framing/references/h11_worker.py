"""Parses HTTP/1.1 request streams with h11 for the framing check.

Run by Debian's /usr/bin/python3 for a whole run: reads streams from stdin,
each an 8-byte little-endian length and that many bytes, and answers each on
stdout with a verdict in the text form the C++ side reads (verdict.hpp).
Ends when stdin does, so it never outlives the process that started it.
"""

import re
import struct
import sys

import h11

_ESCAPED = [chr(b) if 0x20 < b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in range(256)]
_NEEDS_ESCAPE = re.compile(rb"[^\x21-\x5b\x5d-\x7e]")
_LENGTH = struct.Struct("<Q")
# An answer to each request, so that h11 lets the connection go on to the next.
_RESPONSE = h11.Response(status_code=200, headers=[(b"content-length", b"0")])
_RESPONSE_END = h11.EndOfMessage()


def escape(data):
    if not _NEEDS_ESCAPE.search(data):
        return data.decode("ascii")
    return "".join([_ESCAPED[b] for b in data])


# h11 hands names on lower-cased and values without surrounding blanks.
def field_lines(kind, headers):
    return [f"{kind} {escape(name)} {escape(value)}" for name, value in headers]


def verdict(stream):
    connection = h11.Connection(h11.SERVER)
    if stream:  # no bytes at all would tell h11 the connection closed
        connection.receive_data(stream)
    lines = []
    try:
        while True:
            event = connection.next_event()
            if type(event) is h11.Request:
                request = event
                body = []
            elif type(event) is h11.Data:
                body.append(event.data)
            elif type(event) is h11.EndOfMessage:
                keep_alive = connection.their_state is not h11.MUST_CLOSE
                lines.append(
                    f"request {escape(request.method)} {escape(request.target)}"
                    f" HTTP/{request.http_version.decode()}"
                    f" {'keep-alive' if keep_alive else 'close'}"
                )
                lines += field_lines("field", request.headers)
                if body:
                    lines.append(f"body {escape(b''.join(body))}")
                lines += field_lines("trailer", event.headers)
                # Closing, or a protocol switch: what follows is not read.
                if connection.their_state is not h11.DONE:
                    return lines + ["end clean"]
                connection.send(_RESPONSE)
                connection.send(_RESPONSE_END)
                connection.start_next_cycle()
            elif event is h11.NEED_DATA:
                at_boundary = connection.their_state is h11.IDLE and not connection.trailing_data[0]
                return lines + ["end clean" if at_boundary else "end incomplete"]
            elif event is h11.PAUSED:
                return lines + ["end clean"]
            else:
                raise RuntimeError(f"unexpected h11 event {event!r}")
    except h11.RemoteProtocolError as error:
        return lines + [f"end error {escape(str(error).encode())}"]


def main():
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    while True:
        header = stdin.read(_LENGTH.size)
        if len(header) < _LENGTH.size:
            return
        (size,) = _LENGTH.unpack(header)
        stream = stdin.read(size)
        if len(stream) < size:
            return
        stdout.write(("\n".join(verdict(stream)) + "\n").encode("ascii"))
        stdout.flush()


if __name__ == "__main__":
    main()
