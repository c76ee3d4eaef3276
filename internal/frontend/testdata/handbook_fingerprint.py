#!/usr/bin/env python3
"""An independent encoder of the recovery edition's fingerprint, for the C++ encoder's goldens.

Written from the encoding rules alone: compact JSON, keys in their declared order, an empty list
as null; strings escape " and \\, write \\b \\f \\n \\r \\t, other characters below U+0020 as \\u00xx in
lower case, <, > and & as \\u003c, \\u003e, \\u0026, U+2028/U+2029 as \\u2028/\\u2029; a byte that
does not begin a well-formed UTF-8 sequence becomes one U+FFFD; everything else is written as is.
The fingerprint is the first 16 hex digits of SHA-256 over those bytes.

Prints one line per case: name, fingerprint and the JSON, separated by tabs.
"""
import hashlib
import sys


def utf8_length(lead):
    if lead < 0x80:
        return 1
    if 0xC2 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF4:
        return 4
    return 0


def decode(raw):
    """Characters of raw; each byte that begins no well-formed sequence is one U+FFFD."""
    out, i = [], 0
    while i < len(raw):
        n = utf8_length(raw[i])
        try:
            if n == 0 or i + n > len(raw):
                raise UnicodeDecodeError("utf-8", raw, i, i + 1, "invalid")
            out.append(raw[i:i + n].decode("utf-8", "strict"))  # refuses overlongs and surrogates
            i += n
        except UnicodeDecodeError:
            out.append("\ufffd")
            i += 1
    return "".join(out)


SHORT = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
         "<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def string(value):
    raw = value if isinstance(value, bytes) else value.encode("utf-8")
    parts = []
    for ch in decode(raw):
        if ch in SHORT:
            parts.append(SHORT[ch])
        elif ord(ch) < 0x20:
            parts.append("\\u00%02x" % ord(ch))
        else:
            parts.append(ch)
    return '"' + "".join(parts) + '"'


def encode(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (str, bytes)):
        return string(value)
    if isinstance(value, list):
        return "null" if not value else "[" + ",".join(encode(v) for v in value) + "]"
    # an object: a list of (key, value) pairs in declared order
    return "{" + ",".join(string(k) + ":" + encode(v) for k, v in value.pairs) + "}"


class Obj:
    def __init__(self, *pairs):
        self.pairs = pairs


def quorum(voter, total, remaining, reachable, unknown, size):
    return Obj(("TargetIsVoter", voter), ("TotalVoters", total), ("RemainingVoters", remaining),
               ("RemainingReachable", reachable), ("RemainingUnknown", unknown), ("QuorumSize", size))


def owned(id_, name, kind, replica, configured):
    return Obj(("ID", id_), ("Name", name), ("Kind", kind), ("ReplicaNodeID", replica),
               ("ReplicaConfigured", configured))


def backed(id_, name, kind, owner):
    return Obj(("ID", id_), ("Name", name), ("Kind", kind), ("OwnerNodeID", owner))


def image(rid, rname, iname, verdict):
    return Obj(("ResourceID", rid), ("ResourceName", rname), ("ImageName", iname), ("Verdict", verdict))


def step(order, title, detail, irreversible, stop):
    return Obj(("Order", order), ("Title", title), ("Detail", detail), ("Irreversible", irreversible),
               ("StopCondition", stop))


def member(node, suffrage):
    return Obj(("NodeID", node), ("Suffrage", suffrage))


def envelope(target, leader, q, own, back, images, steps, members):
    members = sorted(members, key=lambda m: m.pairs[0][1].encode("utf-8"))
    return Obj(("FormatVersion", "v1"), ("TargetNodeID", target), ("IsCurrentLeader", leader), ("Quorum", q),
               ("OwnedResources", own), ("ReplicaBacked", back), ("Images", images), ("Steps", steps),
               ("RaftMembers", members))


HOSTILE = b'q"b\\s</script>&amp;\x01\x1f\x7f\b\f\n\r\t\xe2\x80\xa8\xe2\x80\xa9'
BROKEN = b'\xff|\xc0\x80|\xed\xa0\x80|\xe2\x82A|\xf4\x90\x80\x80|\xf0\x9f\x98|\x80'
FINE = "caf\u00e9 \u65e5\u672c \U0001F600 \u00a0\u0085"

CASES = [
    ("empty", envelope("c2", False, quorum(True, 3, 2, 2, 0, 2), [], [], [],
                       [step(1, "Quorum will survive", "2 of 2 remaining voter(s) are confirmed reachable.", False,
                             "")], [])),
    ("hostile", envelope(b"c2<" + HOSTILE, False, quorum(True, 5, 4, 1, 3, 3),
                         [owned("v1", HOSTILE, "vm", "c3", True), owned("j\x00", BROKEN, "jail", "", False)],
                         [backed("b1", FINE, "vm", "c1&c3")],
                         [image("v1", HOSTILE, BROKEN, "unknown")],
                         [step(1, "Quorum status is UNKNOWN", FINE, False, "wait <here>"),
                          step(2, b"Recover " + BROKEN, HOSTILE, True, "STOP & think")],
                         [member("c3", "Voter"), member("c1", "Nonvoter"), member("c2\u2028", "Voter")])),
    ("leader", envelope("c1", True, quorum(False, 4294967295, 4294967295, 0, 4294967295, 4294967295), [], [],
                        [image("r", "n", "i", "available")],
                        [step(-1, "", "", False, ""), step(2147483647, "t", "d", True, "s")],
                        [member("c1", "Voter")])),
]


def main():
    out = sys.stdout.buffer
    for name, env in CASES:
        data = encode(env).encode("utf-8")
        out.write(name.encode() + b"\t" + hashlib.sha256(data).hexdigest()[:16].encode() + b"\t" + data + b"\n")


if __name__ == "__main__":
    main()
