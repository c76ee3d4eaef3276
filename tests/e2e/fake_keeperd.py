"""A scriptable keeperd for varnel-mcp's tests: the five ManagerService reads varnel-mcp makes,
over TLS, answering by the API key that the call presents, so that one process serves every
scenario of a test run.

  fake_keeperd.py GEN_DIR CERT KEY [PORT [HOST]]

Prints "port <port>" once it serves on HOST (absent: 127.0.0.1; PORT 0 or absent: any free port).
Keys ("Bearer <key>"):

  vms201        201 VMs, no jails
  mixed         150 VMs and 60 jails
  nodes101      101 health entries
  health3err    3 health entries and an in-band error
  denied        every call fails with PermissionDenied
  unauthn       every call fails with Unauthenticated
  inband        every call answers an in-band error
  hang          no call is answered until the caller gives up
  slow3s        the usual small Colony, each answer 3 s late
  anything else a small Colony: VMs "v1" (running) and "v2", jail "j1"; health of two Combs

The operator tool's two calls to a member, each logged on standard output as "call METHOD NODE":
PinPeerCertificate stores nothing and answers the peer back with a made-up fingerprint, except
for node "refuse-me" (an in-band refusal) and node "other" (an answer about node "someone-else").
GetMemberRestartGuardrailCredential answers as the file named by FAKE_KEEPERD_MODE says, read at
each call: "hint" a leader hint, "error" an in-band refusal, "challenge" a credential sealed over a
different challenge, "node" one naming another node; anything else a credential of the token
"fake-guardrail-token", sealed to the caller's certificate as the leader seals it.
"""

import hashlib
import json
import os
import sys
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal",
                                "joincredential", "testdata"))

import grpc  # noqa: E402
from api.rpc import manager_pb2 as pb  # noqa: E402

PREFIX = "varnel.rpc.v1.ManagerService"


def key_of(context):
    for k, v in context.invocation_metadata():
        if k == "authorization":
            return v[len("Bearer "):] if v.startswith("Bearer ") else v
    return ""


def vm(i, state=pb.VM_STATE_RUNNING, phase=0):
    return pb.VMDefinition(id="v%d" % i, name="vm-%d" % i, node_id="comb1", desired_state=state, phase=phase)


def jail(i):
    return pb.JailDefinition(id="j%d" % i, name="jail-%d" % i, node_id="comb2",
                             desired_state=pb.JAIL_STATE_RUNNING)


def small_vms():
    return [vm(1, pb.VM_STATE_RUNNING, pb.VM_PHASE_READY), vm(2, pb.VM_STATE_STOPPED)]


def scenario(method, req, context, key):
    if key == "denied":
        context.abort(grpc.StatusCode.PERMISSION_DENIED, "role viewer required")
    if key == "unauthn":
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing or invalid API key")
    if key == "hang":
        # Until the caller's deadline ends the call.
        while context.is_active():
            time.sleep(0.05)
        context.abort(grpc.StatusCode.CANCELLED, "gone")
    if key == "slow3s":
        time.sleep(3)
    inband = key == "inband"
    if method == "ListVMs":
        if inband:
            return pb.ListVMsResponse(error="raft: no leader")
        n = {"vms201": 201, "mixed": 150}.get(key)
        return pb.ListVMsResponse(vms=[vm(i) for i in range(n)] if n else small_vms())
    if method == "ListJails":
        if inband:
            return pb.ListJailsResponse(error="raft: no leader")
        if key == "vms201":
            return pb.ListJailsResponse()
        n = 60 if key == "mixed" else 1
        return pb.ListJailsResponse(jails=[jail(i + (0 if n > 1 else 1)) for i in range(n)])
    if method == "GetVM":
        if inband:
            return pb.GetVMResponse(error="raft: no leader")
        for v in small_vms():
            if v.id == req.id:
                return pb.GetVMResponse(vm=v, found=True)
        return pb.GetVMResponse(found=False)
    if method == "GetJail":
        if inband:
            return pb.GetJailResponse(error="raft: no leader")
        if req.id == "j1":
            return pb.GetJailResponse(jail=jail(1), found=True)
        return pb.GetJailResponse(found=False)
    if method == "ClusterHealth":
        if inband:
            return pb.ClusterHealthResponse(error="peer comb2: unreachable")
        if key == "nodes101":
            return pb.ClusterHealthResponse(local_node_id="comb1", nodes=[
                pb.ClusterNodeHealth(node_id="n%d" % i, status="healthy", dialed=True) for i in range(101)])
        nodes = [pb.ClusterNodeHealth(node_id="comb1", status="healthy", dialed=True, explanation="fine"),
                 pb.ClusterNodeHealth(node_id="comb2", status="unknown", dialed=False)]
        if key == "health3err":
            nodes.append(pb.ClusterNodeHealth(node_id="comb3", status="stale", dialed=True))
            return pb.ClusterHealthResponse(local_node_id="comb1", nodes=nodes, error="comb2: dial timeout")
        return pb.ClusterHealthResponse(local_node_id="comb1", nodes=nodes)
    context.abort(grpc.StatusCode.UNIMPLEMENTED, "method %s not implemented" % method)


MEMBER_RESTART_LABEL = b"varnel-member-restart-token-v1\x00"


def fingerprint(cert_pem):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    der = x509.load_pem_x509_certificate(cert_pem.encode()).public_bytes(serialization.Encoding.DER)
    digest = hashlib.sha256(der).hexdigest().upper()
    return "SHA256:" + ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def pin(req, context, key):
    print("call PinPeerCertificate %s" % req.peer.node_id, flush=True)
    if key == "denied":
        context.abort(grpc.StatusCode.PERMISSION_DENIED,
                      "this API key's role (viewer) may not call /varnel.rpc.v1.ManagerService/PinPeerCertificate")
    if req.peer.node_id == "refuse-me":
        return pb.PinPeerCertificateResponse(error="refusing to pin: hostcert: certificate expired")
    peer = pb.TrustedPeer()
    peer.CopyFrom(req.peer)
    peer.fingerprint = "SHA256:FA:KE"
    peer.not_after_unix = 1800000000
    if req.peer.node_id == "other":
        peer.node_id = "someone-else"
    return pb.PinPeerCertificateResponse(peer=peer)


def member_credential(req, context):
    import crosscheck
    print("call GetMemberRestartGuardrailCredential %s" % req.node_id, flush=True)
    mode = ""
    if os.environ.get("FAKE_KEEPERD_MODE"):
        try:
            mode = open(os.environ["FAKE_KEEPERD_MODE"]).read().strip()
        except OSError:
            pass
    if mode == "hint":
        return pb.GetMemberRestartGuardrailCredentialResponse(leader_hint="10.9.9.9:17700")
    if mode == "error":
        return pb.GetMemberRestartGuardrailCredentialResponse(error="the requested node is not a current Raft voter")
    payload = {"version": 1, "node_id": req.node_id, "challenge": req.challenge, "token": "fake-guardrail-token"}
    if mode == "challenge":
        payload["challenge"] = "0" * 64
    if mode == "node":
        payload["node_id"] = "someone-else"
    pem = req.recipient_tls_certificate_pem
    aad = (MEMBER_RESTART_LABEL + req.node_id.encode() + b"\x00" + fingerprint(pem).encode() + b"\x00" +
           req.challenge.encode())
    sealed = crosscheck.seal_envelope(pem, json.dumps(payload).encode(), aad)
    return pb.GetMemberRestartGuardrailCredentialResponse(sealed_credential=sealed.encode())


def handler(method):
    def run(req, context):
        if method == "PinPeerCertificate":
            return pin(req, context, key_of(context))
        if method == "GetMemberRestartGuardrailCredential":
            return member_credential(req, context)
        return scenario(method, req, context, key_of(context))
    return run


def main():
    cert, key = open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    host = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    methods = {
        "ListVMs": (pb.ListVMsRequest, pb.ListVMsResponse),
        "ListJails": (pb.ListJailsRequest, pb.ListJailsResponse),
        "GetVM": (pb.GetVMRequest, pb.GetVMResponse),
        "GetJail": (pb.GetJailRequest, pb.GetJailResponse),
        "ClusterHealth": (pb.ClusterHealthRequest, pb.ClusterHealthResponse),
        "PinPeerCertificate": (pb.PinPeerCertificateRequest, pb.PinPeerCertificateResponse),
        "GetMemberRestartGuardrailCredential": (pb.GetMemberRestartGuardrailCredentialRequest,
                                                pb.GetMemberRestartGuardrailCredentialResponse),
    }
    handlers = {
        name: grpc.unary_unary_rpc_method_handler(
            handler(name), request_deserializer=req.FromString, response_serializer=resp.SerializeToString)
        for name, (req, resp) in methods.items()
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(PREFIX, handlers),))
    bound = server.add_secure_port("%s:%d" % (host, port), grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    print("port %d" % bound, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
