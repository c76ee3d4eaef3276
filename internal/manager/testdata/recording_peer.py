"""A ManagerService peer for the peer client's tests: python3-grpcio that records what every unary
call brings.

  recording_peer.py GEN_DIR [CERT KEY]
      Serves every unary method on 127.0.0.1 (TLS with CERT and KEY), prints "ready <port>", then
      for each call one line "call <n> <json>" with the method, the "authorization" values, the
      "varnel-forwarded" values and the request as JSON, before it answers. Answers: ListNetworks
      fails with Unauthenticated "peer refuses"; ReportJailPhase answers error "not leader" with
      leader_hint "10.9.9.9:17600"; Status answers manager_node_id "python"; others an empty answer.
"""

import json
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from api.rpc import manager_pb2  # noqa: E402

SERVICE = manager_pb2.DESCRIPTOR.services_by_name["ManagerService"]
PREFIX = "/" + SERVICE.full_name + "/"
lock = threading.Lock()
count = [0]


def handler_for(method):
    req_class = getattr(manager_pb2, method.input_type.name)
    resp_class = getattr(manager_pb2, method.output_type.name)

    def handle(raw, context):
        md = context.invocation_metadata()
        request = req_class.FromString(raw)
        with lock:
            count[0] += 1
            print("call %d %s" % (count[0], json.dumps({
                "method": method.name,
                "authorization": [v for k, v in md if k == "authorization"],
                "forwarded": [v for k, v in md if k == "varnel-forwarded"],
                "request": json_format.MessageToDict(request, preserving_proto_field_name=True),
            }, sort_keys=True)), flush=True)
        if method.name == "ListNetworks":
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "peer refuses")
        answer = resp_class()
        if method.name == "ReportJailPhase":
            answer.error = "not leader"
            answer.leader_hint = "10.9.9.9:17600"
        if method.name == "Status":
            answer.manager_node_id = "python"
        return answer.SerializeToString()

    return grpc.unary_unary_rpc_method_handler(handle, request_deserializer=None, response_serializer=None)


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        name = details.method[len(PREFIX):] if details.method.startswith(PREFIX) else None
        method = SERVICE.methods_by_name.get(name) if name else None
        if method is None or method.client_streaming or method.server_streaming:
            return None
        return handler_for(method)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Generic()])
    if len(sys.argv) > 3:
        with open(sys.argv[2], "rb") as c, open(sys.argv[3], "rb") as k:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("ready %d" % port, flush=True)
    threading.Event().wait()  # until the test kills it


main()
