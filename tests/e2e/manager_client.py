"""An independent ManagerService client (Python gRPC) for the keeperd process tests.

  manager_client.py call GEN_DIR TARGET AUTH METHOD [REQUEST_JSON] [CA_FILE] [SERVER_NAME]
      One unary call; prints {"code", "details", "response"} as JSON. AUTH is "-" for no
      "authorization" metadata, "raw:<value>" to send <value> as it stands, otherwise the key,
      sent as "Bearer <key>". With CA_FILE the call goes over TLS against that CA, verifying
      SERVER_NAME when given (else the target's host).
  manager_client.py table GEN_DIR TARGET MODE [VIEWER OPERATOR ADMIN]
      Calls every method of the service once per caller (no key, then each key) and checks each
      outcome against the access rules written out below, independently of keeperd's own table.
      MODE "keyless" is a Colony that never had a key (every call must reach its handler); MODE
      "keyed" checks the refusals. Prints one JSON line per mismatch, then "summary <checked>
      <mismatches>".

Streams are opened with an empty request iterator that never yields before the call has ended, so
a refusal shows that the check ran before any frame was read.
"""

import json
import sys
import threading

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
OpenColonyJoinWindow CloseColonyJoinWindow GetColonyJoinWindow AdvanceColonyEpoch SetColonyDiskSize
GetColonyDiskSize VerifyJoinIntroduction ReissueJoinSecondPin
GetNodeConfig UpdateNodeConfig UpdateKeeperdBindAddress GetFrontendConfig UpdateFrontendConfig GetFerrydConfig
UpdateFerrydConfig GetTallydConfig
GetLocalNodeHealth ClusterHealth GetMonitoringNodes GetMonitoringCluster ListAssumptionResults
PurgeStaleAssumptionResults ListAssumptionClaims SaveAssumptionClaim DeleteAssumptionClaim
ListNodeServices RestartNodeService PreflightRestartNodeService ReserveRestartLease ConfirmRestartCompleted
StepAsideForRestart ExecuteNodeRestartPlan
RequestJoinColony GetJoinRequestStatus ListJoinRequests RejectJoinRequest CancelJoinRequest PurgeJoinRequest
ApproveJoinRequest PreflightApproveJoinRequest UpdateVoterAddress ConvertStandaloneToJoiner
PinPeerCertificate UnpinPeerCertificate ListTrustedPeers TransitionPeerCertificate
ActivatePeerCertificateTransition AbandonPeerCertificateTransition
IssueColonyRaftLeaf PrepareCertificateReservation IssuePreparedCertificate ListCertificateReservations
DropCertificateReservation""".split())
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


def channel_for(target, ca, server_name=None):
    if ca:
        with open(ca, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        options = [("grpc.ssl_target_name_override", server_name)] if server_name else []
        return grpc.secure_channel(target, creds, options=options)
    return grpc.insecure_channel(target)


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
                # Nothing is sent until the call is over: a refusal arrives without a frame.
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
            answer = call(request, metadata=md, timeout=30)
            out["response"] = json_format.MessageToDict(answer, preserving_proto_field_name=True,
                                                        including_default_value_fields=True)
    except grpc.RpcError as e:
        out["code"] = e.code().name
        out["details"] = e.details()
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


def main():
    mode = sys.argv[1]
    if mode == "call":
        target, auth, method = sys.argv[3], sys.argv[4], sys.argv[5]
        request_json = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else None
        ca = sys.argv[7] if len(sys.argv) > 7 and sys.argv[7] else None
        server_name = sys.argv[8] if len(sys.argv) > 8 else None
        print(json.dumps(invoke(channel_for(target, ca, server_name), method, auth, request_json)))
    elif mode == "table":
        table(sys.argv[3], sys.argv[4], sys.argv[5:8])
    else:
        sys.exit("unknown mode " + mode)


main()
