#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets other than HTTP (fuzz/corpus/<target>/).

Deterministic: rerunning gives the same files. Each corpus holds valid inputs of every kind the
target's parser accepts, edge cases and malformed ones; see each target's source for the framing
(proxy_handle and odoh_response take a leading flags octet). Files the fuzzer found (crashes
included) are added by hand next to these.
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def js(obj):
    return json.dumps(obj, indent=2)


# --- DNS wire ---------------------------------------------------------------------------------


def name(n):
    out = b""
    for label in n.strip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(id_=0x1234, flags=0x0100, qd=1, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", id_, flags, qd, an, ns, ar)


def question(n, qtype=1, qclass=1):
    return name(n) + struct.pack(">HH", qtype, qclass)


def rr(owner, rtype, rdata, ttl=300, rclass=1):
    owner = owner if isinstance(owner, bytes) else name(owner)
    return owner + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def opt(options=b"", size=1232, do=False, version=0, rcode_hi=0):
    ttl = rcode_hi << 24 | version << 16 | (0x8000 if do else 0)
    return rr(b"\0", 41, options, ttl=ttl, rclass=size)


def option(code, data):
    return struct.pack(">HH", code, len(data)) + data


PTR = b"\xc0\x0c"  # the question's name, at offset 12

DNS = {
    "query_a": header() + question("example.com", 1),
    "query_aaaa_edns": header(ar=1) + question("example.com", 28) + opt(),
    "query_edns_options": header(ar=1) + question("www.example.org", 1)
    + opt(option(8, b"\x00\x01\x18\x00\xc0\x00\x02") + option(12, b"\0" * 16) + option(10, b"\x01" * 8), do=True),
    "query_root_ns": header() + question(".", 2),
    "query_any_chaos": header() + question("version.bind", 16, 3),
    "reply_compressed": header(flags=0x8180, an=3)
    + question("example.com", 1)
    + rr(PTR, 5, b"\x03www" + PTR)
    + rr(b"\x03www" + PTR, 1, bytes([192, 0, 2, 1]))
    + rr(PTR, 1, bytes([192, 0, 2, 2])),
    "reply_all_sections": header(flags=0x8180, an=1, ns=1, ar=2)
    + question("example.com", 28)
    + rr(PTR, 28, bytes(15) + b"\x01")
    + rr(PTR, 6, name("ns.example.com") + name("host.example.com") + struct.pack(">IIIII", 1, 2, 3, 4, 5))
    + rr("ns.example.com", 1, bytes([198, 51, 100, 7]))
    + opt(option(15, b"\x00\x06extra text")),
    "reply_mx_txt_srv": header(flags=0x8180, an=3)
    + question("example.com", 255)
    + rr(PTR, 15, b"\x00\x0a" + b"\x04mail" + PTR)
    + rr(PTR, 16, b"\x05hello\x00\x05world")
    + rr(PTR, 33, struct.pack(">HHH", 1, 2, 443) + name("svc.example.com")),
    "reply_nxdomain": header(flags=0x8183) + question("nope.example", 1),
    "reply_truncated_flag": header(flags=0x8380) + question("example.com", 1),
    "reply_many_answers": header(flags=0x8180, an=80)
    + question("big.example", 1)
    + b"".join(rr(PTR, 1, bytes([10, 0, i // 256, i % 256])) for i in range(80)),
    "reply_edns_extended_rcode": header(flags=0x8180, ar=1) + question("example.com", 1) + opt(rcode_hi=1, version=1),
    "reply_servfail_extended_errors": header(flags=0x8182, ar=1) + question("bogus.example", 1)
    + opt(option(15, b"\x00\x06signature") + option(15, b"\x00") + option(15, b"\x00\x09"), do=True),
    "reply_refused_blocked": header(flags=0x8185, ar=1) + question("ads.example", 1) + opt(option(15, b"\x00\x0f")),
    "reply_ttl_top_bit": header(flags=0x8180, an=1) + question("example.com", 1) + rr(PTR, 1, bytes(4), ttl=0x80000001),
    # Malformed.
    "empty": b"",
    "header_only_short": header()[:11],
    "cut_in_question": (header() + question("example.com", 1))[:20],
    "cut_in_rdata": (header(flags=0x8180, an=1) + question("example.com", 1) + rr(PTR, 1, bytes(4)))[:-2],
    "pointer_loop": header() + b"\xc0\x0c\x00\x01\x00\x01",
    "pointer_forward": header() + b"\xc0\x20\x00\x01\x00\x01" + bytes(20),
    "pointer_out_of_range": header() + b"\xc3\xff\x00\x01\x00\x01",
    "label_too_long": header() + b"\x40" + b"a" * 64 + b"\0\x00\x01\x00\x01",
    "name_over_255": header() + b"\x3f" + b"a" * 63 + b"\x3f" + b"b" * 63 + b"\x3f" + b"c" * 63
    + b"\x3f" + b"d" * 63 + b"\0\x00\x01\x00\x01",
    "reserved_label_type": header() + b"\x80abc\0\x00\x01\x00\x01",
    "counts_lie": header(qd=5, an=9) + question("example.com", 1),
    "two_opt_records": header(ar=2) + question("example.com", 1) + opt() + opt(),
    "opt_bad_option_length": header(ar=1) + question("example.com", 1) + opt(b"\x00\x08\x00\x20\x00\x01"),
    "opt_not_root": header(ar=1) + question("example.com", 1) + rr("x", 41, b""),
    "trailing_garbage": header() + question("example.com", 1) + b"junk",
    "rdlength_too_long": header(flags=0x8180, an=1) + question("example.com", 1) + PTR
    + struct.pack(">HHIH", 1, 1, 300, 400) + bytes(4),
    # Presentation names (the target also reads its input as text).
    "text_name": b"www.example.com.",
    "text_name_escapes": b"a\\.b\\032c.\\255x.example.",
    "text_name_bad_escape": b"a\\9.example.",
    "text_name_empty_label": b"a..b.",
    "text_name_long_label": b"a" * 64 + b".com.",
}


def dns_corpus():
    # The first two octets also choose the truncation limit, so the same replies appear with a
    # few IDs to cut them at different sizes.
    for k, v in DNS.items():
        write("dns", k, v)
    big = DNS["reply_many_answers"]
    for limit in (0, 12, 100, 512, 1232):
        write("dns", f"reply_many_answers_cut_{limit}", struct.pack(">H", limit) + big[2:])


# --- proxy_handle: [flags: bit 0 set = TCP][the packet] ---------------------------------------

PROXY = {
    "cached_a": header() + question("example.com", 1),
    "cached_a_edns_4096": header(ar=1) + question("example.com", 1) + opt(size=4096),
    "cached_a_edns_512": header(ar=1) + question("a.b", 1) + opt(size=512, do=True),
    "cached_a_edns_small": header(ar=1) + question("example.com", 1) + opt(size=100),
    "uncached_aaaa": header() + question("example.net", 28),
    "edns_version_1": header(ar=1) + question("example.com", 1) + opt(version=1),
    "edns_client_subnet": header(ar=1) + question("example.com", 1) + opt(option(8, b"\x00\x01\x18\x00\xc0\x00\x02")),
    "no_question": header(qd=0),
    "two_questions": header(qd=2) + question("example.com", 1) + question("a.b", 1),
    "a_reply_not_query": header(flags=0x8180) + question("example.com", 1),
    "opcode_update": header(flags=0x2800) + question("example.com", 6),
    "opcode_notify": header(flags=0x2000) + question("example.com", 6),
    "opcode_status": header(flags=0x1000, qd=0),
    "opcode_dso": header(flags=0x3000, qd=0),
    "opcode_15": header(flags=0x7900) + question("example.com", 1),
    "opcode_update_cut": header(flags=0x2800, qd=1, ns=3) + question("example.com", 6)[:5],
    "two_opt_records": header(ar=2) + question("example.com", 1) + opt() + opt(),
    "onion": header() + question("abcdefghij234567.onion", 1),
    "qtype_ixfr": header() + question("example.com", 251),
    "ad_and_do": header(flags=0x0120, ar=1) + question("example.com", 1) + opt(do=True),
    "qtype_any": header() + question("example.com", 255),
    "qtype_axfr": header() + question("example.com", 252),
    "class_chaos": header() + question("version.bind", 16, 3),
    "local_name": header() + question("localhost", 1),
    "reverse_loopback": header() + question("1.0.0.127.in-addr.arpa", 12),
    "header_only": header(qd=0)[:12],
    "short": b"\x12\x34\x01",
    "empty": b"",
    "pointer_loop": header() + b"\xc0\x0c\x00\x01\x00\x01",
    "garbage_after_header": header() + b"\xff" * 40,
}


def proxy_corpus():
    for k, v in PROXY.items():
        write("proxy_handle", "udp_" + k, b"\x00" + v)
    for k in ("cached_a", "cached_a_edns_small", "uncached_aaaa", "no_question", "short"):
        write("proxy_handle", "tcp_" + k, b"\x01" + PROXY[k])
    write("proxy_handle", "nothing", b"")


# --- ODoH -------------------------------------------------------------------------------------


def odoh_document(configs, adjust=0):
    body = b"".join(struct.pack(">HH", v, len(c)) + c for v, c in configs)
    return struct.pack(">H", len(body) + adjust) + body


def odoh_contents(kem, kdf, aead, key, adjust=0):
    return struct.pack(">HHHH", kem, kdf, aead, len(key) + adjust) + key


def odoh_configs_corpus():
    vectors = json.load(open(os.path.join(ROOT, "tests", "crypto", "data", "vectors.json")))
    write("odoh_configs", "vector_configs", bytes.fromhex(vectors["odoh"]["configs"]))
    k1, k2 = b"\x11" * 32, b"\x22" * 32
    good1, good2 = odoh_contents(0x20, 1, 1, k1), odoh_contents(0x20, 1, 1, k2)
    cases = {
        "one_good": odoh_document([(1, good1)]),
        "first_usable_wins": odoh_document([(1, good1), (1, good2)]),
        "p256_then_x25519": odoh_document([(1, odoh_contents(0x10, 1, 1, b"\x04" * 65)), (1, good2)]),
        "unknown_version_then_good": odoh_document([(0xFF03, good1), (1, good2)]),
        "kdf2_aead3_then_good": odoh_document(
            [(1, odoh_contents(0x20, 2, 1, k1)), (1, odoh_contents(0x20, 1, 3, k1)), (1, good2)]),
        "key_length_off": odoh_document([(1, odoh_contents(0x20, 1, 1, k1, -1))]),
        "key_31_octets": odoh_document([(1, odoh_contents(0x20, 1, 1, b"\x01" * 31))]),
        "key_all_zero": odoh_document([(1, odoh_contents(0x20, 1, 1, bytes(32)))]),
        "contents_under_8": odoh_document([(1, b"\x00\x20\x00\x01\x00\x01\x00")]),
        "total_too_large": odoh_document([(1, good1)], +1),
        "total_too_small": odoh_document([(1, good1)], -1),
        "no_configurations": b"\x00\x00",
        "one_octet": b"\x00",
        "empty": b"",
    }
    # The last configuration claims one octet more than remains.
    t = bytearray(odoh_document([(1, good1)]))
    t[5] += 1
    cases["truncated_last"] = bytes(t)
    # Total length right, the second configuration cut short after a usable one.
    t = bytearray(odoh_document([(1, good1), (1, good2)]))
    t = t[:-1]
    t[1] -= 1
    cases["cut_after_good"] = bytes(t)
    # Three octets after the walk: too few for another header.
    d = odoh_document([(1, odoh_contents(0x10, 1, 1, k1))], 3) + b"\x01\x02\x03"
    cases["three_stray_octets"] = d
    # Many tiny configurations: the walk over a long list.
    cases["many_short"] = odoh_document([(1, b"")] * 1000 + [(1, good1)])
    for k, v in cases.items():
        write("odoh_configs", k, v)


def odoh_response_corpus():
    # [flags: bit 0 set = round trip: nonce length, padding length, answer...]
    answer = header(flags=0x8180, an=1) + question("example.com", 1) + rr(PTR, 1, bytes([192, 0, 2, 1]))
    for name_, nonce, pad, a in [
        ("roundtrip_answer", 16, 0, answer),
        ("roundtrip_padded", 16, 200, answer),
        ("roundtrip_no_nonce", 0, 0, answer),
        ("roundtrip_max_nonce", 32, 255, answer),
        ("roundtrip_empty_answer", 5, 1, b""),
        ("roundtrip_large", 16, 17, bytes(range(256)) * 20),
    ]:
        write("odoh_response", name_, bytes([1, nonce, pad]) + a)
    write("odoh_response", "roundtrip_too_short", b"\x01\x10")
    # Bodies opened against the target's fixed query: each fails at a different check.
    nonce = b"\x07" * 16
    ct = bytes(range(48))
    good_shape = b"\x02" + struct.pack(">H", len(nonce)) + nonce + struct.pack(">H", len(ct)) + ct
    bodies = {
        "open_wrong_tag": good_shape,
        "open_not_response": b"\x01" + good_shape[1:],
        "open_short": b"\x02\x00",
        "open_nonce_past_end": b"\x02\xff\xff" + nonce,
        "open_length_mismatch": good_shape[:-1],
        "open_empty_ciphertext": b"\x02\x00\x00\x00\x00",
        "open_short_ciphertext": b"\x02\x00\x00\x00\x04abcd",
        "open_empty": b"",
    }
    for k, v in bodies.items():
        write("odoh_response", k, b"\x00" + v)
    write("odoh_response", "nothing", b"")


# --- settings and the catalog documents -------------------------------------------------------


def settings_corpus():
    s = {
        "default": {"selection": ["dnssb:unfiltered", "ffmuc:unfiltered", "ledns:unfiltered"],
                    "mode": "priority", "protocol": "auto"},
        "fastest_doh_oblivious": {"selection": ["a:b"], "mode": "fastest", "protocol": "DoH", "oblivious": True},
        "spread_doq": {"selection": [], "mode": "spread", "protocol": "DoQ", "oblivious": False},
        "unknown_mode_protocol": {"selection": ["x"], "mode": "random", "protocol": "DoX"},
        "nulls": {"selection": None, "mode": None, "protocol": None, "oblivious": None},
        "extra_keys": {"selection": ["a:b", "a:b"], "mode": "priority", "future": {"x": [1, 2]}},
        "empty_object": {},
        "wrong_types": {"selection": "a:b", "mode": 3, "protocol": ["DoT"], "oblivious": "yes"},
        "selection_mixed": {"selection": ["ok", 1, None]},
    }
    for k, v in s.items():
        write("settings", "settings_" + k, js(v))
    write("settings", "settings_unicode", '{"selection":["\\u00e9\\ud83d\\ude00:x"],"mode":"priority"}')
    write("settings", "settings_lone_surrogate", '{"selection":["\\ud800"]}')
    write("settings", "not_object", "[1,2,3]")
    write("settings", "truncated", '{"selection":["a:b"],"mo')
    write("settings", "deep_nesting", "[" * 5000 + "]" * 5000)
    write("settings", "empty", "")
    write("settings", "trailing", '{"mode":"spread"} {"mode":"fastest"}')
    for f in ("providers.json", "oblivious.json"):
        with open(os.path.join(ROOT, "src", "catalog", f), "rb") as src:
            write("settings", "catalog_" + f.replace(".json", ""), src.read())
    write("settings", "providers_minimal", js([{"id": "x", "name": "X", "servers": []}]))
    write("settings", "oblivious_empty", js({"relays": [], "targets": []}))
    write("settings", "oblivious_wrong_types", js({"relays": [{"id": 1, "url": None}], "targets": "x"}))


# --- sysdns: the backup file and resolv.conf text ---------------------------------------------


def sysdns_corpus():
    backups = {
        "windows": {"os": "windows", "entries": [
            {"name": "12", "servers": ["192.0.2.53", "2001:db8::53"], "extra": ["10.0.0.1"]},
            {"name": "7", "servers": None}]},
        "linux_resolved": {"os": "linux", "backend": "resolved", "bootId": "0f3c2b1a-aaaa-bbbb-cccc-000000000001",
                           "entries": [{"name": "2", "servers": ["10.0.0.1"], "domains": ["~.", "lan"],
                                        "defaultRoute": True}]},
        "linux_file": {"os": "linux", "backend": "resolvconf", "entries": [],
                       "resolvConf": {"type": "file", "data": "bmFtZXNlcnZlciAxMC4wLjAuMQo=", "mode": 420}},
        "linux_symlink": {"os": "linux", "backend": "resolvconf", "entries": None,
                          "resolvConf": {"type": "symlink", "target": "../run/systemd/resolve/stub-resolv.conf",
                                         "data": ""}},
        "linux_missing": {"os": "linux", "backend": "resolvconf", "resolvConf": {"type": "missing"}},
        "bad_name_injection": {"os": "windows", "entries": [{"name": "1; rm -rf /", "servers": ["1.1.1.1"]}]},
        "name_not_decimal": {"os": "windows", "entries": [{"name": "Ethernet 2", "servers": ["1.1.1.1"]}]},
        "wrong_types": {"os": 1, "entries": {"name": "1"}},
        "bad_base64": {"os": "linux", "resolvConf": {"type": "file", "data": "!!!not base64", "mode": 420}},
        "mode_negative": {"os": "linux", "resolvConf": {"type": "file", "data": "", "mode": -1}},
        "mode_huge": {"os": "linux", "resolvConf": {"type": "file", "data": "", "mode": 1e30}},
        "default_route_string": {"os": "linux", "entries": [{"name": "3", "defaultRoute": "yes"}]},
        "servers_odd": {"os": "windows", "entries": [
            {"name": "4", "servers": ["", "999.1.1.1", "fe80::1%eth0", "1.1.1.1\"&calc&\"", 5]}]},
        "empty_object": {},
    }
    for k, v in backups.items():
        write("sysdns", "backup_" + k, js(v))
    write("sysdns", "backup_null", "null")
    write("sysdns", "backup_truncated", '{"os":"windows","entries":[{"name":"1","serv')
    resolv = {
        "resolv_plain": "# generated\nnameserver 10.0.0.1\nnameserver 2001:db8::1\nsearch lan example.com\noptions edns0 trust-ad\n",
        "resolv_stub": "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
        "resolv_odd_spacing": "  nameserver\t192.0.2.1  # comment\r\n;nameserver 192.0.2.2\nnameserver\nnameserver 1.1.1.1 extra\n",
        "resolv_no_newline": "nameserver 9.9.9.9",
        "resolv_scoped": "nameserver fe80::1%eth0\nnameserver [::1]:53\n",
        "resolv_nul_and_binary": "nameserver 10.0.0.1\n\x00\xff\xfe\nnameserver 10.0.0.2\n",
        "resolv_many": "".join(f"nameserver 10.0.{i // 256}.{i % 256}\n" for i in range(600)),
        "empty": "",
        "only_newlines": "\n\n\r\n\n",
        "resolv_search_domain_last": "search corp.example lan\nnameserver 10.0.0.1\ndomain home.example extra\n",
        "resolv_search_comment": "search a.example b.example # c.example\nsearch\tcom . ~. " + "x" * 300 + "\n",
        "resolv_search_many": "search " + " ".join(f"d{i}.example" for i in range(200)) + "\n",
    }
    for k, v in resolv.items():
        write("sysdns", k, v.encode("latin-1"))


# --- update manifests: JSON, or two lines compared as versions --------------------------------


def update_corpus():
    digest = "ab" * 32
    sig = "A" * 86 + "=="
    m = {
        "full": {"version": "0.4.1", "artifacts": {
            "windows-amd64": {"url": "https://example.test/ovelindns-0.4.1.msi", "sha256": digest, "size": 1234567, "sig": sig},
            "linux-amd64": {"url": "https://example.test/ovelindns-0.4.1.tar.gz", "sha256": digest.upper(), "size": 0, "sig": sig}}},
        "version_only": {"version": "v1.2.3"},
        "null_artifact": {"version": "0.3.0", "artifacts": {"linux-amd64": None}},
        "empty_object": {},
        "size_negative": {"version": "1", "artifacts": {"x": {"size": -1}}},
        "size_fraction": {"version": "1", "artifacts": {"x": {"size": 1.5}}},
        "size_string": {"version": "1", "artifacts": {"x": {"size": "10"}}},
        "artifacts_array": {"version": "1", "artifacts": [1, 2]},
        "artifact_not_object": {"version": "1", "artifacts": {"x": "y"}},
        "version_number": {"version": 1.2},
        "url_not_string": {"version": "1", "artifacts": {"x": {"url": ["a"]}}},
        "odd_versions": {"version": "+1.-2.99999999999999999999.0x10.", "artifacts": {}},
        "bad_signature_b64": {"version": "2.0", "artifacts": {"p": {"sha256": digest, "sig": "%%%"}}},
    }
    for k, v in m.items():
        write("update_manifest", k, js(v))
    write("update_manifest", "size_over_int64",
          '{"version":"1","artifacts":{"x":{"size":18446744073709551615}}}')
    write("update_manifest", "size_int64_max",
          '{"version":"1","artifacts":{"x":{"size":9223372036854775807}}}')
    write("update_manifest", "trailing_after_value", '{"version":"9.9.9"} this is not looked at')
    write("update_manifest", "null", "null")
    write("update_manifest", "truncated", '{"version":"1.0","artifacts":{"x":{"url":"htt')
    write("update_manifest", "duplicate_keys", '{"version":"1","version":"2"}')
    write("update_manifest", "deep_nesting", '{"artifacts":' + "[" * 3000 + "]" * 3000 + "}")
    # Two lines: the target compares them as versions.
    for k, v in {
        "versions_plain": "1.2.3\n1.2.10",
        "versions_prefixed": "v0.3.0\n0.3",
        "versions_signs": "+1.++2\n-1.2",
        "versions_huge": "99999999999999999999\n9223372036854775807",
        "versions_empty": "\n",
        "versions_dots": "...\n0.0.0.0.0.0",
    }.items():
        write("update_manifest", k, v)


# --- the privileged helper's request, and server forms ---------------------------------------


def helper_corpus():
    conf = "nameserver 127.0.0.1\nnameserver ::1\n"
    b64 = base64.b64encode(conf.encode()).decode()
    req = {
        "write": {"op": "write", "data": b64, "mode": 420},
        "write_mode_0777": {"op": "write", "data": b64, "mode": 511},
        "write_no_mode": {"op": "write", "data": b64},
        "write_control_bytes": {"op": "write", "data": base64.b64encode(b"nameserver 1.1.1.1\x00\x07\n").decode()},
        "write_too_big": {"op": "write", "data": base64.b64encode(b"#" * (64 * 1024 + 1)).decode()},
        "write_bad_base64": {"op": "write", "data": "not*base64"},
        "write_extra_key": {"op": "write", "data": b64, "mode": 420, "path": "/etc/shadow"},
        "restore": {"op": "restore"},
        "restore_extra_key": {"op": "restore", "data": b64},
        "restore_keep": {"op": "restore", "keep": {"2": ["192.168.1.1", "1.1.1.1#one.example"], "5": []}},
        "restore_keep_hostname": {"op": "restore", "keep": {"2": ["dns.example"]}},
        "restore_keep_link_zero": {"op": "restore", "keep": {"02": ["10.0.0.1"]}},
        "sockets": {"op": "sockets"},
        "sockets_port": {"op": "sockets", "port": 5353, "address": "0.0.0.0"},
        "putback_file": {"op": "put-back", "saved": {"type": "file", "data": b64, "mode": 420}},
        "putback_symlink": {"op": "put-back", "saved": {"type": "symlink", "target": "../run/systemd/resolve/stub-resolv.conf"}},
        "putback_symlink_escape": {"op": "put-back", "saved": {"type": "symlink", "target": "../../home/user/x"}},
        "putback_symlink_proc": {"op": "put-back", "saved": {"type": "symlink", "target": "/proc/self/fd/0"}},
        "putback_missing": {"op": "put-back", "saved": {"type": "missing"}},
        "putback_unknown_type": {"op": "put-back", "saved": {"type": "fifo"}},
        "resolvectl": {"op": "resolvectl", "commands": [
            ["dns", "2", "127.0.0.1", "::1", "[fe80::1%2]:53"], ["domain", "2", "~."], ["default-route", "2", "yes"],
            ["revert", "3"], ["flush-caches"]]},
        "resolvectl_injection": {"op": "resolvectl", "commands": [["dns", "2", "1.1.1.1; reboot"]]},
        "resolvectl_link_zero": {"op": "resolvectl", "commands": [["revert", "0"]]},
        "resolvectl_unknown_verb": {"op": "resolvectl", "commands": [["set-dnssec", "2", "yes"]]},
        "resolvectl_bad_domain": {"op": "resolvectl", "commands": [["domain", "2", "-x..y"]]},
        "resolvectl_empty": {"op": "resolvectl", "commands": []},
        "resolvectl_not_strings": {"op": "resolvectl", "commands": [["dns", 2, None]]},
        "resolvectl_too_many": {"op": "resolvectl", "commands": [["flush-caches"]] * 257},
        "switch_file": {"op": "switch", "backend": "resolv.conf"},
        "switch_file_with_data": {"op": "switch", "backend": "resolv.conf", "data": b64},
        "switch_file_with_links": {"op": "switch", "backend": "resolv.conf", "links": ["2"]},
        "switch_links": {"op": "switch", "backend": "resolved", "links": ["2", "3", "4294967295"]},
        "switch_links_empty": {"op": "switch", "backend": "resolved", "links": []},
        "switch_links_twice": {"op": "switch", "backend": "resolved", "links": ["2", "2"]},
        "switch_links_too_big": {"op": "switch", "backend": "resolved", "links": ["4294967296"]},
        "switch_links_numbers": {"op": "switch", "backend": "resolved", "links": [2]},
        "switch_links_server": {"op": "switch", "backend": "resolved", "links": ["2 203.0.113.9:853#evil.example"]},
        "switch_unknown_backend": {"op": "switch", "backend": "netplan"},
        "restore_keep_empty": {"op": "restore", "keep": {}},
        "unknown_op": {"op": "format-disk"},
        "op_not_string": {"op": 1},
    }
    for k, v in req.items():
        write("helper_request", "request_" + k, json.dumps(v))
    write("helper_request", "request_truncated", '{"op":"switch","backend":"')
    write("helper_request", "request_array", '[{"op":"restore"}]')
    write("helper_request", "request_two_values", '{"op":"restore"}{"op":"restore"}')
    servers = {
        "server_v4": "10.0.0.1",
        "server_v4_port": "10.0.0.1:5353",
        "server_v6": "2001:db8::1",
        "server_v6_port": "[2001:db8::1]:53",
        "server_v6_scope": "[fe80::1%2]:53",
        "server_v6_scope_name": "fe80::1%eth0",
        "server_v4_mapped": "::ffff:192.0.2.1",
        "server_port_zero": "10.0.0.1:0",
        "server_port_big": "[::1]:65536",
        "server_shell": "1.1.1.1;id",
        "server_space": "1.1.1.1 53",
        "server_leading_zero": "010.0.0.1",
        "server_hostname": "dns.example",
        "empty": "",
    }
    for k, v in servers.items():
        write("helper_request", k, v)


# --- the window bridge's request heads ----------------------------------------------------------

BRIDGE_HOST = "127.0.0.1:49152"
BRIDGE_SECRET = "00112233445566778899aabbccddeeff"  # the target's fixed secret


def http_head(line, fields):
    return (line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields) + "\r\n").encode()


def bridge_corpus():
    h = ("Host", BRIDGE_HOST)
    call = [h, ("Origin", "http://" + BRIDGE_HOST), ("Sec-Fetch-Site", "same-origin"),
            ("X-Ovelin-Secret", BRIDGE_SECRET), ("Content-Type", "text/plain"), ("Content-Length", "2")]
    heads = {
        "get_index": ("GET / HTTP/1.1", [h, ("Accept", "text/html"), ("Sec-Fetch-Site", "none")]),
        "get_file": ("GET /lang/en.js HTTP/1.1", [h, ("Connection", "keep-alive")]),
        "get_query": ("GET /style.css?v=1 HTTP/1.1", [h]),
        "get_favicon": ("GET /favicon.ico HTTP/1.1", [h]),
        "head_index": ("HEAD /index.html HTTP/1.1", [h]),
        "get_http10": ("GET /app.js HTTP/1.0", [h]),
        "get_close": ("GET /app.js HTTP/1.1", [h, ("Connection", "Keep-Alive, close")]),
        "get_missing": ("GET /nothing.js HTTP/1.1", [h]),
        "get_encoded_dots": ("GET /%2e%2e/secret HTTP/1.1", [h]),
        "get_backslash": ("GET /..\\app.js HTTP/1.1", [h]),
        "call_status": ("POST /call/GetStatus HTTP/1.1", call),
        "call_unknown": ("POST /call/Quit HTTP/1.1", call),
        "call_get": ("GET /call/GetStatus HTTP/1.1", [h, ("X-Ovelin-Secret", BRIDGE_SECRET)]),
        "call_no_secret": ("POST /call/Connect HTTP/1.1", [f for f in call if f[0] != "X-Ovelin-Secret"]),
        "call_wrong_secret": ("POST /call/Connect HTTP/1.1", [f if f[0] != "X-Ovelin-Secret" else (f[0], "f" * 32) for f in call]),
        "call_short_secret": ("POST /call/Connect HTTP/1.1", [f if f[0] != "X-Ovelin-Secret" else (f[0], "0011") for f in call]),
        "call_two_secrets": ("POST /call/Connect HTTP/1.1", call + [("x-ovelin-secret", BRIDGE_SECRET)]),
        "call_cross_site": ("POST /call/Disconnect HTTP/1.1", [f if f[0] != "Sec-Fetch-Site" else (f[0], "cross-site") for f in call]),
        "call_other_origin": ("POST /call/Disconnect HTTP/1.1", [f if f[0] != "Origin" else (f[0], "http://evil.example") for f in call]),
        "call_null_origin": ("POST /call/Disconnect HTTP/1.1", [f if f[0] != "Origin" else (f[0], "null") for f in call]),
        "call_no_length": ("POST /call/GetStatus HTTP/1.1", [f for f in call if f[0] != "Content-Length"]),
        "call_too_large": ("POST /call/SaveSettings HTTP/1.1", [f if f[0] != "Content-Length" else (f[0], "65537") for f in call]),
        "call_length_huge": ("POST /call/SaveSettings HTTP/1.1", [f if f[0] != "Content-Length" else (f[0], "99999999999999999999") for f in call]),
        "call_length_signed": ("POST /call/SaveSettings HTTP/1.1", [f if f[0] != "Content-Length" else (f[0], "+5") for f in call]),
        "call_two_lengths": ("POST /call/GetStatus HTTP/1.1", call + [("Content-Length", "2")]),
        "call_chunked": ("POST /call/GetStatus HTTP/1.1", call + [("Transfer-Encoding", "chunked")]),
        "preflight": ("OPTIONS /call/Connect HTTP/1.1", [h, ("Origin", "http://evil.example"),
                      ("Access-Control-Request-Method", "POST"), ("Access-Control-Request-Headers", "x-ovelin-secret")]),
        "preflight_on_get": ("GET / HTTP/1.1", [h, ("Access-Control-Request-Method", "POST")]),
        "host_rebound": ("GET / HTTP/1.1", [("Host", "attacker.example:49152")]),
        "host_localhost": ("POST /call/GetStatus HTTP/1.1", [("Host", "localhost:49152")] + call[1:]),
        "host_trailing_dot": ("GET / HTTP/1.1", [("Host", "127.0.0.1.:49152")]),
        "host_missing": ("GET / HTTP/1.1", [("Accept", "*/*")]),
        "host_twice": ("GET / HTTP/1.1", [h, h]),
        "host_empty": ("GET / HTTP/1.1", [("Host", "")]),
        "absolute_target": ("GET http://127.0.0.1:49152/ HTTP/1.1", [h]),
        "asterisk_target": ("OPTIONS * HTTP/1.1", [h]),
        "version_2": ("GET / HTTP/2.0", [h]),
        "version_garbage": ("GET / HTTP/1.1x", [h]),
        "method_lower": ("get / HTTP/1.1", [h]),
        "method_empty": (" / HTTP/1.1", [h]),
        "space_before_colon": ("GET / HTTP/1.1", [h, ("Accept ", "*/*")]),
        "field_no_colon": ("GET / HTTP/1.1", [h, ("Accept", "")]),
        "field_control": ("GET / HTTP/1.1", [h, ("Accept", "a\x01b")]),
        "field_high_octets": ("GET / HTTP/1.1", [h, ("User-Agent", "\u00e9t\u00e9")]),
        "many_fields": ("GET / HTTP/1.1", [h] + [(f"X-F{i}", "v") for i in range(60)]),
    }
    for name, (line, fields) in heads.items():
        write("bridge_request", name, http_head(line, fields))
    write("bridge_request", "folded", b"GET / HTTP/1.1\r\nHost: " + BRIDGE_HOST.encode() + b"\r\nX-A: 1\r\n 2\r\n\r\n")
    write("bridge_request", "bare_lf", b"GET / HTTP/1.1\nHost: " + BRIDGE_HOST.encode() + b"\n\n")
    write("bridge_request", "bare_cr", b"GET / HTTP/1.1\rHost: x\r\nHost: " + BRIDGE_HOST.encode() + b"\r\n\r\n")
    write("bridge_request", "no_end", b"GET / HTTP/1.1\r\nHost: " + BRIDGE_HOST.encode() + b"\r\n")
    write("bridge_request", "over_limit", http_head("GET / HTTP/1.1", [h, ("Cookie", "c" * 8200)]))
    write("bridge_request", "nul_in_target", b"GET /\0 HTTP/1.1\r\nHost: " + BRIDGE_HOST.encode() + b"\r\n\r\n")
    write("bridge_request", "empty", b"")


if __name__ == "__main__":
    dns_corpus()
    proxy_corpus()
    odoh_configs_corpus()
    odoh_response_corpus()
    settings_corpus()
    sysdns_corpus()
    update_corpus()
    helper_corpus()
    bridge_corpus()
