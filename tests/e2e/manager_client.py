"""An independent ManagerService client (Python gRPC) for the keeperd process tests.

  manager_client.py call GEN_DIR TARGET AUTH METHOD [REQUEST_JSON] [CA_FILE] [SERVER_NAME]
      One unary call; prints {"code", "details", "response"} as JSON. AUTH is "-" for no
      "authorization" metadata, "raw:<value>" to send <value> as it stands, otherwise the key,
      sent as "Bearer <key>". With CA_FILE the call goes over TLS against that CA, verifying
      SERVER_NAME when given (else the target's host). Without CA_FILE and SERVER_NAME, the environment's
      MANAGER_CLIENT_CA and MANAGER_CLIENT_SERVER_NAME stand for them.
  manager_client.py table GEN_DIR TARGET MODE [VIEWER OPERATOR ADMIN]
      Calls every method of the service once per caller (no key, then each key) and checks each
      outcome against the access rules written out below, independently of keeperd's own table.
      MODE "keyless" is a Colony that never had a key (every call must reach its handler); MODE
      "keyed" checks the refusals. Prints one JSON line per mismatch, then "summary <checked>
      <mismatches>".

  manager_client.py upload GEN_DIR TARGET AUTH FILE NAME SHA256 [COMMENT]
      UploadISO of FILE's bytes in 262144-byte chunks; prints {"code", "details", "response"}.
  manager_client.py hold GEN_DIR TARGET AUTH COUNT
      Opens COUNT uploads that send their metadata and one chunk and then wait; prints "ready"
      once all are open, and keeps COUNT open (opening a refused one again) until it is stopped
      (SIGTERM), which cancels them.
  manager_client.py cut-template GEN_DIR TARGET AUTH NAME
      ReceiveJailTemplate of NAME cancelled after its first chunk.
  manager_client.py console GEN_DIR TARGET AUTH FRAMES_JSON
      ProxyVMConsole sending the given frame (or JSON list of frames); prints {"code", "details",
      "data"}: with one frame the bytes of the first data frame received (as text), with more the
      bytes of every frame until the call ends, and how it ended.

  manager_client.py serve GEN_DIR
      The modes above, one per line of standard input, in one interpreter: a request is a JSON
      object {"id": N, "argv": [MODE, ARG...]} with the arguments of the mode after GEN_DIR; the
      answer, one JSON line {"id": N, "out": TEXT}, holds what the mode would have printed. "hold"
      answers once its uploads are open and keeps them in the background under the id given as
      its HOLD_ID (argv [hold, HOLD_ID, TARGET, AUTH, COUNT]) until "release HOLD_ID" cancels them.
      Every call opens a channel of its own (no subchannel shared with an earlier call), as a
      call from a fresh interpreter would.

Streams of methods without a handler are opened with an empty request iterator that never yields
before the call has ended, so a refusal shows that the check ran before any frame was read.
"""

import contextlib
import json
import os
import sys
import threading

import line_server  # beside this script

sys.path.insert(0, sys.argv[2])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from api.rpc import manager_pb2  # noqa: E402

SERVICE = manager_pb2.DESCRIPTOR.services_by_name["ManagerService"]
PREFIX = "/" + SERVICE.full_name + "/"

VIEWER = """GetVM ListVMs GetJail ListJails ListISOs ListNetworks HostStats GetLocalHASTResourceStatus
GetVMSerialLog GetNodeConfig GetFrontendConfig GetFerrydConfig GetTallydConfig GetLocalNodeHealth
ListAssumptionClaims ListOriginCertificates ListLetsEncryptCertificates ListOrphanedHASTResources
GetNetworkTeardownStatus ListVMsLocal ListJailsLocal ClusterHealth GetMonitoringCluster GetMonitoringNodes
HostPackages ListNodeServices SimulateNodeFailure SimulateNetworkFailure TraceCellPath
GetLocalNetworkBridgeStatus ListAssumptionResults ListJailTemplateNames ListVMSnapshots RecommendCellType
GetColonyDiskSize ListTrustedPeers ListCertificateReservations PreflightRestartNodeService""".split()
OPERATOR = """GetVMConsole ProxyVMConsole CreateVM UpdateVM DeleteVM MigrateVM RenameVMIdentity SetVMFirewallPaused
SetVMCloudflareExposure SetVMDesiredState SetVMFirewallRules SetVMConfig SetDatasetQuota CreateVMSnapshot
RestoreVMSnapshot DeleteVMSnapshot SaveAssumptionClaim DeleteAssumptionClaim PurgeStaleAssumptionResults
CreateJail CreateCell UpdateJail DeleteJail MigrateJail SetJailDesiredState SetJailHostname CreateNetwork
DeleteNetwork SetNetworkName UploadISO DeleteISO UpdateISOComment SetISODefaultSizeMB ReportVMPhase
ReportVMTeardownComplete ReportJailPhase ReportJailTeardownComplete PushISOTo PushJailTemplateTo
ReceiveJailTemplate PushVMSnapshotTo ReceiveVMSnapshot IssueColonyRaftLeaf""".split()
ADMIN = """IssueOriginCertificate IssueLetsEncryptCertificate ForcePurgeVM ForcePurgeJail
CleanupOrphanedHASTResource CreateAPIKey ListAPIKeys RevokeAPIKey UpdateNodeConfig UpdateKeeperdBindAddress
ConvertStandaloneToJoiner UpdateFrontendConfig UpdateFerrydConfig RestartNodeService ListJoinRequests
ApproveJoinRequest RejectJoinRequest PurgeJoinRequest UpdateVoterAddress OpenColonyJoinWindow
CloseColonyJoinWindow SetColonyDiskSize AdvanceColonyEpoch PreflightApproveJoinRequest VerifyJoinIntroduction
ReissueJoinSecondPin PinPeerCertificate UnpinPeerCertificate TransitionPeerCertificate
ActivatePeerCertificateTransition AbandonPeerCertificateTransition PrepareCertificateReservation
IssuePreparedCertificate DropCertificateReservation""".split()
PUBLIC = """Status AuthenticatePassword RequestJoinColony GetJoinRequestStatus CancelJoinRequest GetColonyJoinWindow
GetMemberRestartGuardrailCredential ReserveRestartLease ConfirmRestartCompleted StepAsideForRestart
MutateColonyUpdate ExecuteNodeRestartPlan RequestKeeperdRestart IssueKeeperdRestart""".split()
# Methods whose handlers exist: a call that passes the check gets the handler's own answer, which
# must not be one of the check's refusals. Every other method answers "method X not implemented".
IMPLEMENTED = set("""Status AuthenticatePassword CreateNetwork ListNetworks DeleteNetwork SetNetworkName
GetLocalNetworkBridgeStatus GetNetworkTeardownStatus CreateAPIKey ListAPIKeys RevokeAPIKey
GetLocalHASTResourceStatus RecommendCellType HostStats HostPackages
CreateVM UpdateVM DeleteVM RenameVMIdentity ForcePurgeVM MigrateVM SetVMFirewallPaused SetVMCloudflareExposure
SetVMDesiredState SetVMFirewallRules GetVM ReportVMPhase ReportVMTeardownComplete ReportJailPhase
ReportJailTeardownComplete ListVMs ListVMsLocal CreateJail UpdateJail DeleteJail SetJailDesiredState
SetJailHostname ForcePurgeJail MigrateJail GetJail ListJails ListJailsLocal CreateCell SetVMConfig
UploadISO ListISOs SetISODefaultSizeMB UpdateISOComment DeleteISO PushISOTo ListJailTemplateNames
PushJailTemplateTo ReceiveJailTemplate GetVMConsole ProxyVMConsole GetVMSerialLog SetDatasetQuota
CreateVMSnapshot ListVMSnapshots RestoreVMSnapshot DeleteVMSnapshot PushVMSnapshotTo ReceiveVMSnapshot
ListOrphanedHASTResources CleanupOrphanedHASTResource
OpenColonyJoinWindow CloseColonyJoinWindow GetColonyJoinWindow AdvanceColonyEpoch SetColonyDiskSize
GetColonyDiskSize VerifyJoinIntroduction ReissueJoinSecondPin
GetNodeConfig UpdateNodeConfig UpdateKeeperdBindAddress GetFrontendConfig UpdateFrontendConfig GetFerrydConfig
UpdateFerrydConfig GetTallydConfig
GetLocalNodeHealth ClusterHealth GetMonitoringNodes GetMonitoringCluster ListAssumptionResults
PurgeStaleAssumptionResults ListAssumptionClaims SaveAssumptionClaim DeleteAssumptionClaim
ListNodeServices RestartNodeService PreflightRestartNodeService ReserveRestartLease ConfirmRestartCompleted
StepAsideForRestart ExecuteNodeRestartPlan
MutateColonyUpdate RequestKeeperdRestart IssueKeeperdRestart GetMemberRestartGuardrailCredential
RequestJoinColony GetJoinRequestStatus ListJoinRequests RejectJoinRequest CancelJoinRequest PurgeJoinRequest
ApproveJoinRequest PreflightApproveJoinRequest UpdateVoterAddress ConvertStandaloneToJoiner
PinPeerCertificate UnpinPeerCertificate ListTrustedPeers TransitionPeerCertificate
ActivatePeerCertificateTransition AbandonPeerCertificateTransition
IssueColonyRaftLeaf PrepareCertificateReservation IssuePreparedCertificate ListCertificateReservations
DropCertificateReservation
TraceCellPath SimulateNodeFailure SimulateNetworkFailure
ListOriginCertificates IssueOriginCertificate ListLetsEncryptCertificates IssueLetsEncryptCertificate""".split())
# Public methods whose handlers check the restart-guardrail token, which no table caller presents.
TOKEN_CHECKED = set("""ReserveRestartLease ConfirmRestartCompleted StepAsideForRestart ExecuteNodeRestartPlan
MutateColonyUpdate RequestKeeperdRestart IssueKeeperdRestart""".split())
# Methods whose success changes the access rules for every later call: called last.
SWITCHES_AUTH_ON = {"CreateAPIKey"}

RANK = {"viewer": 1, "operator": 2, "admin": 3}
ROLE = {}
for names, role in ((VIEWER, "viewer"), (OPERATOR, "operator"), (ADMIN, "admin")):
    for n in names:
        ROLE[n] = role


def metadata_for(auth):
    if auth == "-":
        return []
    if auth.startswith("raw:"):
        return [("authorization", auth[4:])]
    return [("authorization", "Bearer " + auth)]


# A call's own deadline: long enough for a handler that waits on its peers (an ACME order, a
# pass of the Colony) on a machine busy with the whole suite.
CALL_TIMEOUT = 120

# A call made by the long-lived server must not find a connection (or a reconnect backoff) left by
# an earlier call to the same address.
OWN_SUBCHANNELS = [("grpc.use_local_subchannel_pool", 1)]


def channel_for(target, ca, server_name=None):
    if ca:
        with open(ca, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        options = [("grpc.ssl_target_name_override", server_name)] if server_name else []
        return grpc.secure_channel(target, creds, options=options + OWN_SUBCHANNELS)
    return grpc.insecure_channel(target, options=OWN_SUBCHANNELS)


def invoke(channel, method, auth, request_json=None):
    desc = SERVICE.methods_by_name[method]
    req_class = getattr(manager_pb2, desc.input_type.name)
    resp_class = getattr(manager_pb2, desc.output_type.name)
    path = PREFIX + method
    md = metadata_for(auth)
    ser = lambda m: m.SerializeToString()  # noqa: E731
    out = {"code": "OK", "details": "", "response": {}}
    try:
        if desc.client_streaming:
            ended = threading.Event()

            def frames():
                # Nothing is sent until the call is over: a refusal arrives without a frame. A
                # handler that would wait for frames gets the end of the stream at once.
                if method not in IMPLEMENTED:
                    ended.wait(30)
                return
                yield  # noqa: unreachable, makes this a generator

            if desc.server_streaming:
                call = channel.stream_stream(path, request_serializer=ser, response_deserializer=resp_class.FromString)
                try:
                    for _ in call(frames(), metadata=md, timeout=30):
                        pass
                finally:
                    ended.set()
            else:
                call = channel.stream_unary(path, request_serializer=ser, response_deserializer=resp_class.FromString)
                try:
                    answer = call(frames(), metadata=md, timeout=30)
                    out["response"] = json_format.MessageToDict(answer, preserving_proto_field_name=True)
                finally:
                    ended.set()
        else:
            request = req_class()
            if request_json:
                json_format.ParseDict(json.loads(request_json), request)
            call = channel.unary_unary(path, request_serializer=ser, response_deserializer=resp_class.FromString)
            answer = call(request, metadata=md, timeout=CALL_TIMEOUT)
            out["response"] = json_format.MessageToDict(answer, preserving_proto_field_name=True,
                                                        including_default_value_fields=True)
    except grpc.RpcError as e:
        # A failed call has no answer: null, so that a test reading an answer's fields fails
        # instead of finding the empty error of an empty message.
        out["code"] = e.code().name
        out["details"] = e.details()
        out["response"] = None
    return out


def expected(method, caller_role, keyed):
    """(code, details) the rules give, or None for "the handler answered"."""
    if method in TOKEN_CHECKED and method in IMPLEMENTED:
        return ("PERMISSION_DENIED", "invalid or missing restart-guardrail token")
    if method in PUBLIC or not keyed:
        return None
    if caller_role is None:
        return ("UNAUTHENTICATED", "missing API key")
    required = ROLE.get(method, "admin")
    if RANK[caller_role] < RANK[required]:
        return ("PERMISSION_DENIED", "this API key's role (%s) may not call %s%s" % (caller_role, PREFIX, method))
    return None


def table(target, mode, keys):
    channel = channel_for(target, None)
    callers = [("-", None)]
    if keys:
        callers += [(keys[0], "viewer"), (keys[1], "operator"), (keys[2], "admin")]
    keyed = mode == "keyed"
    checked = mismatches = 0
    names = sorted((m.name for m in SERVICE.methods), key=lambda n: n in SWITCHES_AUTH_ON)
    assert len(names) == 129, len(names)
    assert sorted(names) == sorted(VIEWER + OPERATOR + ADMIN + PUBLIC)
    for method in names:
        for auth, role in callers:
            got = invoke(channel, method, auth)
            want = expected(method, role, keyed)
            if want is None:
                if method in IMPLEMENTED:
                    ok = got["code"] not in ("UNAUTHENTICATED", "PERMISSION_DENIED", "INTERNAL")
                else:
                    ok = (got["code"], got["details"]) == ("UNIMPLEMENTED", "method %s not implemented" % method)
            else:
                ok = (got["code"], got["details"]) == want
            checked += 1
            if not ok:
                mismatches += 1
                print(json.dumps({"method": method, "caller": role, "want": want, "got": got}), flush=True)
    print("summary %d %d" % (checked, mismatches), flush=True)


CHUNK = 262144


def upload(channel, auth, path, name, sha, comment):
    def frames():
        yield manager_pb2.UploadISORequest(
            metadata=manager_pb2.ISOUploadMetadata(name=name, expected_sha256=sha, comment=comment))
        with open(path, "rb") as f:
            while True:
                b = f.read(CHUNK)
                if not b:
                    return
                yield manager_pb2.UploadISORequest(chunk=b)

    call = channel.stream_unary(PREFIX + "UploadISO", request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=manager_pb2.UploadISOResponse.FromString)
    out = {"code": "OK", "details": "", "response": {}}
    try:
        answer = call(frames(), metadata=metadata_for(auth), timeout=120)
        out["response"] = json_format.MessageToDict(answer, preserving_proto_field_name=True)
    except grpc.RpcError as e:
        out["code"], out["details"] = e.code().name, e.details()
        out["response"] = None
    return out


def hold(channel, auth, count, done=None, opened=None):
    """Keeps COUNT uploads open until done is set (never, from the command line), then cancels them."""
    done = done or threading.Event()

    def frames():
        yield manager_pb2.UploadISORequest(metadata=manager_pb2.ISOUploadMetadata(name="held.img", expected_sha256="0"))
        yield manager_pb2.UploadISORequest(chunk=b"x" * 1024)
        done.wait(300)

    call = channel.stream_unary(PREFIX + "UploadISO", request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=manager_pb2.UploadISOResponse.FromString)
    open_one = lambda: call.future(frames(), metadata=metadata_for(auth), timeout=300)  # noqa: E731
    futures = [open_one() for _ in range(count)]
    if opened:
        opened.set()
    else:
        print("ready", flush=True)
    # An upload refused while another of this host's was in flight is opened again, so that the
    # count held settles at COUNT.
    while not done.wait(0.1):
        futures = [open_one() if f.done() else f for f in futures]
    for f in futures:
        f.cancel()
    channel.close()


def cut_template(channel, auth, name):
    """A template stream cancelled after its first chunk; prints the call's end."""
    sent = threading.Event()

    def frames():
        yield manager_pb2.ReceiveJailTemplateRequest(metadata=manager_pb2.JailTemplateMetadata(name=name))
        yield manager_pb2.ReceiveJailTemplateRequest(chunk=b"partial zfs stream" * 1000)
        sent.set()
        threading.Event().wait(30)

    call = channel.stream_unary(PREFIX + "ReceiveJailTemplate", request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=manager_pb2.ReceiveJailTemplateResponse.FromString)
    future = call.future(frames(), metadata=metadata_for(auth), timeout=30)
    sent.wait(10)
    threading.Event().wait(0.5)  # the chunk on its way into zfs receive
    future.cancel()
    return {"cancelled": future.cancelled()}


def console(channel, auth, frames_json):
    given = json.loads(frames_json)
    sent = []
    for f in given if isinstance(given, list) else [given]:
        frame = manager_pb2.VMConsoleTunnelFrame()
        json_format.ParseDict(f, frame)
        sent.append(frame)
    done = threading.Event()

    def frames():
        yield from sent
        done.wait(30)

    call = channel.stream_stream(PREFIX + "ProxyVMConsole", request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=manager_pb2.VMConsoleTunnelFrame.FromString)
    out = {"code": "OK", "details": "", "data": ""}
    responses = call(frames(), metadata=metadata_for(auth), timeout=30)
    try:
        for frame in responses:
            out["data"] += frame.data.decode("latin-1")
            if len(sent) == 1:
                break  # one frame of the console is enough
    except grpc.RpcError as e:
        out["code"], out["details"] = e.code().name, e.details()
    finally:
        done.set()
        responses.cancel()
    return out


def run(mode, args):
    """One mode with its arguments after GEN_DIR; prints what it answers."""
    if mode == "upload":
        comment = args[5] if len(args) > 5 else ""
        with contextlib.closing(channel_for(args[0], None)) as ch:
            print(json.dumps(upload(ch, args[1], args[2], args[3], args[4], comment)))
    elif mode == "hold":
        hold(channel_for(args[0], None), args[1], int(args[2]))
    elif mode == "cut-template":
        with contextlib.closing(channel_for(args[0], None)) as ch:
            print(json.dumps(cut_template(ch, args[1], args[2])))
    elif mode == "console":
        with contextlib.closing(channel_for(args[0], None)) as ch:
            print(json.dumps(console(ch, args[1], args[2])))
    elif mode == "call":
        target, auth, method = args[0], args[1], args[2]
        request_json = args[3] if len(args) > 3 and args[3] else None
        ca = args[4] if len(args) > 4 and args[4] else os.environ.get("MANAGER_CLIENT_CA") or None
        server_name = args[5] if len(args) > 5 else os.environ.get("MANAGER_CLIENT_SERVER_NAME") or None
        with contextlib.closing(channel_for(target, ca, server_name)) as ch:
            print(json.dumps(invoke(ch, method, auth, request_json)))
    elif mode == "table":
        table(args[0], args[1], args[2:5])
    else:
        raise ValueError("unknown mode " + mode)


def serve():
    held = {}

    def handle(argv):
        if argv[0] == "hold":
            done, opened = threading.Event(), threading.Event()
            ch = channel_for(argv[2], None)
            t = threading.Thread(target=hold, args=(ch, argv[3], int(argv[4]), done, opened), daemon=True)
            t.start()
            opened.wait(60)
            held[argv[1]] = (done, t)
            print("ready")
        elif argv[0] == "release":
            done, t = held.pop(argv[1])
            done.set()
            t.join(60)
        else:
            run(argv[0], argv[1:])

    line_server.serve(handle)
    for done, _ in held.values():
        done.set()


if sys.argv[1] == "serve":
    serve()
else:
    try:
        run(sys.argv[1], sys.argv[3:])
    except ValueError as e:
        sys.exit(str(e))
