#!/usr/bin/env python3
"""Writes the seed corpora of the HTTP fuzz targets (fuzz/corpus/http_h1, fuzz/corpus/http_h2).

Each input is [piece size byte][flags byte][what the server sends]; see the targets' sources.
Run again after changing a seed; files the fuzzer found (crashes included) are added by hand.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, piece, flags, body):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes([piece, flags]) + body)


# --- HTTP/1.1 -----------------------------------------------------------------------------------
H1 = {
    "ok_length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: application/dns-message\r\n\r\nhello",
    "ok_chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nx-trailer: 1\r\n\r\n",
    "ok_close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread until the end",
    "http10": b"HTTP/1.0 200 OK\r\n\r\nold style body",
    "continue_then_ok": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "no_content": b"HTTP/1.1 204 No Content\r\n\r\n",
    "not_modified": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
    "redirect": b"HTTP/1.1 307 Temporary Redirect\r\nLocation: https://other.test/dns-query\r\nContent-Length: 0\r\n\r\n",
    "not_found_long": b"HTTP/1.1 404 Not Found\r\nContent-Length: 300\r\n\r\n" + b"x" * 300,
    "switch": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
    "status_ff": b"HTTP/1.1 2\xff0 OK\r\n\r\n",
    "status_short": b"HTTP/1.1 20\r\n\r\n",
    "status_letters": b"HTTP/1.1 abc OK\r\n\r\n",
    "not_http": b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
    "header_no_colon": b"HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n",
    "header_empty_name": b"HTTP/1.1 200 OK\r\n: value\r\n\r\n",
    "header_utf8_junk": b"HTTP/1.1 200 OK\r\nX-\xc3\x28: \xe2\x82\r\nContent-Length: 0\r\n\r\n",
    "bad_length": b"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n",
    "two_lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    "huge_length": b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
    "short_body": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little",
    "chunk_huge": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc",
    "chunk_bad_hex": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
    "chunk_no_crlf": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
    "chunk_long_line": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1" * 5000,
    "chunk_and_length": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    "trailing_garbage": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
    "many_headers": b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(200)) + b"Content-Length: 0\r\n\r\n",
    "lf_only": b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
    "empty": b"",
}
for i, (name, body) in enumerate(sorted(H1.items())):
    write("http_h1", name, 255, 0, body)
write("http_h1", "head_request", 255, 1, H1["ok_length"])
write("http_h1", "one_octet_pieces", 0, 0, H1["ok_chunked"])
write("http_h1", "small_limit", 3, 4, H1["not_found_long"])
write("http_h1", "follow_redirect", 7, 2, H1["redirect"])
write("http_h1", "head_check", 1, 8, H1["not_found_long"])


# --- HTTP/2 -------------------------------------------------------------------------------------
def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WINDOW, CONT = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 1, 1, 4, 8, 0x20


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, index=False):
    # literal with a new name, with or without incremental indexing; no Huffman coding
    head = b"\x40" if index else b"\x00"
    return head + hpack_int(len(name), 7, 0) + name + hpack_int(len(value), 7, 0) + value


STATUS_200 = b"\x88"  # static table entry 8
STATUS_404 = b"\x8d"
SERVER_SETTINGS = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
PREFACE = SERVER_SETTINGS + frame(SETTINGS, ACK, 0)


def headers(block, end_stream=False, stream=1):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block)


H2 = {
    "ok_body": PREFACE + headers(STATUS_200 + literal(b"content-type", b"application/dns-message"))
    + frame(DATA, END_STREAM, 1, b"hello"),
    "ok_empty": PREFACE + headers(STATUS_200, end_stream=True),
    "informational": PREFACE + headers(hpack_int(0, 4, 0) + literal(b":status", b"100")) + headers(STATUS_200, True),
    "not_found": PREFACE + headers(STATUS_404) + frame(DATA, END_STREAM, 1, b"x" * 300),
    "redirect": PREFACE + headers(literal(b":status", b"307") + literal(b"location", b"https://other.test/q"), True),
    "continuation": PREFACE + frame(HEADERS, 0, 1, STATUS_200 + literal(b"x-a", b"1"))
    + frame(CONT, 0, 1, literal(b"x-b", b"2")) + frame(CONT, END_HEADERS, 1, literal(b"x-c", b"3"))
    + frame(DATA, END_STREAM, 1, b"ok"),
    "amplified": PREFACE + frame(HEADERS, 0, 1, STATUS_200 + literal(b"x-big", b"a" * 4000, index=True))
    + b"".join(frame(CONT, END_HEADERS if k == 7 else 0, 1, b"\xbe" * 2000) for k in range(8)),
    "many_fields": PREFACE + headers(STATUS_200 + b"".join(literal(b"x-h", b"%d" % i) for i in range(150)), True),
    "rst_stream": PREFACE + frame(RST, 0, 1, struct.pack(">I", 2)),
    "refused": PREFACE + frame(RST, 0, 1, struct.pack(">I", 7)),
    "goaway_none": PREFACE + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
    "goaway_after": PREFACE + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)) + headers(STATUS_200, True),
    "padded": PREFACE + frame(HEADERS, END_HEADERS | PADDED, 1, b"\x03" + STATUS_200 + b"\0\0\0")
    + frame(DATA, END_STREAM | PADDED, 1, b"\x02ok\0\0"),
    "priority_flag": PREFACE + frame(HEADERS, END_HEADERS | PRIO | END_STREAM, 1, b"\0\0\0\0\x10" + STATUS_200),
    "ping_window": PREFACE + frame(PING, 0, 0, b"12345678") + frame(WINDOW, 0, 0, struct.pack(">I", 1000))
    + frame(WINDOW, 0, 1, struct.pack(">I", 1000)) + headers(STATUS_200, True),
    "trailers": PREFACE + headers(STATUS_200) + frame(DATA, 0, 1, b"body")
    + headers(literal(b"x-trailer", b"1"), True),
    "data_first": PREFACE + frame(DATA, END_STREAM, 1, b"no headers yet"),
    "push_promise": PREFACE + frame(PUSH, END_HEADERS, 1, struct.pack(">I", 2) + STATUS_200),
    "huge_frame": PREFACE + b"\xff\xff\xff\x00\x00\x00\x00\x00\x01" + b"x" * 64,
    "other_stream": PREFACE + headers(STATUS_200, True, stream=3),
    "upper_case": PREFACE + headers(STATUS_200 + literal(b"X-Upper", b"1"), True),
    "length_mismatch": PREFACE + headers(STATUS_200 + literal(b"content-length", b"10"))
    + frame(DATA, END_STREAM, 1, b"short"),
    "two_status": PREFACE + headers(STATUS_200 + STATUS_404, True),
    "table_size": PREFACE + headers(b"\x3f\xe1\x1f" + STATUS_200, True),
    "bad_index": PREFACE + headers(b"\xff\x80\x80\x80\x0f", True),
    "no_preface": headers(STATUS_200, True),
    "settings_odd": frame(SETTINGS, 0, 0, b"\0\x03\0\0") + headers(STATUS_200, True),
    "big_body": PREFACE + headers(STATUS_200) + b"".join(frame(DATA, 0, 1, b"y" * 1000) for _ in range(20))
    + frame(DATA, END_STREAM, 1, b""),
}
for name, body in sorted(H2.items()):
    write("http_h2", name, 255, 0, body)
write("http_h2", "one_octet_pieces", 0, 0, H2["continuation"])
write("http_h2", "small_limit", 2, 4, H2["big_body"])
write("http_h2", "follow_redirect", 9, 2, H2["redirect"])
write("http_h2", "head_check", 255, 8, H2["not_found"])
