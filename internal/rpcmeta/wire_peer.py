"""An independent peer for the ManagerService wire form: the pure-Python protobuf runtime over code
that protoc generated for Python from the same schema.

    wire_peer.py <dir with api/rpc/manager_pb2.py> decode   < "<case> <hex>" lines
        decodes each sample the C++ side encoded, checks it, prints "ok <case>" per sample
    wire_peer.py <dir with api/rpc/manager_pb2.py> encode
        prints "<case> <hex>" lines of samples for the C++ side to decode

Exit status 1, with the reasons on stderr, when a sample does not hold what its case says.
"""

import os
import sys

# The C++-backed runtime would decode with the very library under test; the pure one does not.
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

sys.path.insert(0, sys.argv[1])

from google.protobuf import text_format  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402

from api.rpc import manager_pb2 as pb  # noqa: E402

failures = []


def check(case, cond, what):
    if not cond:
        failures.append(f"{case}: {what}")


def decode_optional_presence(case, m):
    check(case, m.uplink == "em0", f"uplink {m.uplink!r}")
    check(case, m.HasField("jail_enabled") and m.jail_enabled is False, "jail_enabled not present false")
    check(case, not m.HasField("hast_enabled"), "hast_enabled present")
    check(case, m.HasField("peer_tls") and m.peer_tls is True, "peer_tls not present true")


def decode_optional_update(case, m):
    check(case, m.HasField("pulsekite_enabled") and not m.pulsekite_enabled, "pulsekite_enabled not present false")
    check(case, m.HasField("hast_enabled") and m.hast_enabled, "hast_enabled not present true")
    check(case, not m.HasField("jail_enabled") and not m.HasField("peer_tls"), "unexpected presence")
    check(case, m.peer_api_key == "vnk_k" and m.clear_peer_api_key, "secret or flag lost")
    check(case, m.clear_pulsekite_badge_url and m.pulsekite_badge_url == "https://b", "badge flag or url lost")


def decode_optional_comment_empty(case, m):
    check(case, m.name == "a.iso" and m.HasField("comment") and m.comment == "", "comment not present empty")


def decode_optional_comment_absent(case, m):
    check(case, m.name == "b.iso" and not m.HasField("comment"), "comment present")


def decode_optional_filter(case, m):
    check(case, m.HasField("filter") and m.filter.kind == 0, "filter not present")


def decode_enum_unknown(case, m):
    check(case, m.desired_state == 9, f"desired_state {m.desired_state}")
    check(case, m.phase == pb.VM_PHASE_READY, f"phase {m.phase}")
    check(case, "desired_state: 9\n" in text_format.MessageToString(m), "text form of 9")


def decode_enum_declared(case, m):
    check(case, m.desired_state == pb.JAIL_STATE_RESTARTING, f"desired_state {m.desired_state}")
    check(case, m.phase == pb.JAIL_PHASE_ERROR and m.phase_error == "boom", "phase")
    check(case, m.requested_ip_address == "10.0.0.9", "requested_ip_address")
    check(case, [r.port_range for r in m.firewall_rules] == ["22", "80-81"], "firewall_rules")


def decode_map(case, m):
    check(case, dict(m.keeperd_fingerprints) == {"n1": "SHA256:AA", "n2": "SHA256:BB"},
          f"map {dict(m.keeperd_fingerprints)}")
    check(case, m.colony_node_id == "n1", "colony_node_id")


def decode_oneof_open(case, m):
    check(case, m.WhichOneof("payload") == "open" and m.open.id == "vm-1", "open")


def decode_oneof_data(case, m):
    check(case, m.WhichOneof("payload") == "data" and m.data == bytes(range(256)), "data")


def decode_oneof_none(case, m):
    check(case, m.WhichOneof("payload") is None, "member set")


def decode_oneof_handover(case, m):
    check(case, m.WhichOneof("op") == "handover", f"op {m.WhichOneof('op')}")
    h = m.handover
    check(case, h.from_fence.fence_token == 41 and h.from_fence.operation_id == "op-1", "fence")
    check(case, h.to_node_id == "n2" and h.reason == "restart", "handover fields")


def decode_oneof_empty_chunk(case, m):
    check(case, m.WhichOneof("data") == "chunk" and m.chunk == b"", "empty chunk")


DECODE = {
    "optional_presence": (pb.GetNodeConfigResponse, decode_optional_presence),
    "optional_update": (pb.UpdateNodeConfigRequest, decode_optional_update),
    "optional_comment_empty": (pb.ISOInfo, decode_optional_comment_empty),
    "optional_comment_absent": (pb.ISOInfo, decode_optional_comment_absent),
    "optional_filter": (pb.ListAssumptionResultsRequest, decode_optional_filter),
    "enum_unknown": (pb.VMDefinition, decode_enum_unknown),
    "enum_declared": (pb.JailDefinition, decode_enum_declared),
    "map": (pb.GetColonyJoinWindowResponse, decode_map),
    "oneof_open": (pb.VMConsoleTunnelFrame, decode_oneof_open),
    "oneof_data": (pb.VMConsoleTunnelFrame, decode_oneof_data),
    "oneof_none": (pb.VMConsoleTunnelFrame, decode_oneof_none),
    "oneof_handover": (pb.MutateColonyUpdateRequest, decode_oneof_handover),
    "oneof_empty_chunk": (pb.ReceiveVMSnapshotRequest, decode_oneof_empty_chunk),
}


def decode():
    for line in sys.stdin:
        if not line.strip():
            continue
        case, _, hexdata = line.strip().partition(" ")
        if case not in DECODE:
            failures.append(f"{case}: unknown case")
            continue
        cls, fn = DECODE[case]
        data = bytes.fromhex(hexdata)
        m = cls()
        m.ParseFromString(data)
        fn(case, m)
        # Maps have no fixed entry order; every other sample must re-encode byte for byte.
        if case != "map":
            check(case, m.SerializeToString() == data, "re-encoding differs")
        print("ok", case)


def encode():
    samples = {
        "optional_present_false": pb.GetFrontendConfigResponse(manager_addr="127.0.0.1:17700", peer_tls=False),
        "optional_absent": pb.UpdateFrontendConfigRequest(manager_tls=True, manager_api_key="vnk_x",
                                                          clear_manager_api_key=True),
        "optional_jail_enabled": pb.UpdateNodeConfigRequest(jail_enabled=False, tallyd_token="t",
                                                            clear_tallyd_token=True),
        "enum_unknown": pb.SetVMDesiredStateRequest(id="vm-2", desired_state=42, timeout_ms=1500),
        "enum_declared": pb.ReportJailPhaseRequest(id="j1", phase=pb.JAIL_PHASE_STOPPED),
        "map": pb.GetColonyJoinWindowResponse(
            keeperd_fingerprints={"n1": "SHA256:01", "n3": "SHA256:03", "": "empty key"}),
        "oneof_error": pb.VMConsoleTunnelFrame(error="remote closed"),
        "oneof_metadata": pb.UploadISORequest(
            metadata=pb.ISOUploadMetadata(name="x.iso", expected_sha256="AB" * 32, comment="c")),
        "oneof_acquire": pb.MutateColonyUpdateRequest(
            acquire=pb.AcquireColonyUpdate(operation_id="op-9", takeover=True)),
        "oneof_none": pb.VMConsoleTunnelFrame(),
        "reserved_neighbours": pb.VMDefinition(clone_from_snapshot="a@b", disk_size_mb=2048),
    }
    for case, m in samples.items():
        print(case, m.SerializeToString().hex())


def main():
    if api_implementation.Type() != "python":
        print("pure-Python protobuf runtime not in use: " + api_implementation.Type(), file=sys.stderr)
        return 1
    if sys.argv[2] == "decode":
        decode()
    elif sys.argv[2] == "encode":
        encode()
    else:
        print("usage: wire_peer.py DIR decode|encode", file=sys.stderr)
        return 2
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
