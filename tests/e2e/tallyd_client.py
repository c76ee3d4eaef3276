"""An independent RaftInternal client (Python gRPC) for the tallyd process tests.

Usage: tallyd_client.py GEN_DIR SOCKET AUTH METHOD [REQUEST_JSON]
       tallyd_client.py serve GEN_DIR

GEN_DIR holds the generated modules (api/internalpb/state_pb2.py, tallyd_pb2.py). AUTH is "-" for
no authorization metadata, "raw:<value>" to send <value> as it stands, otherwise the token, sent as
"Bearer <token>". REQUEST_JSON is the request in its JSON form (field names as in the schema); for
Apply, a "command" key holds a Command in JSON form that is encoded into the payload.

Prints one JSON object: {"code": <status code name>, "details": <status message>,
"response": <response in JSON form, field names as in the schema, defaults included>}.

With "serve", one interpreter answers many calls: each line of standard input is a JSON object
{"id": N, "argv": [SOCKET, AUTH, METHOD, REQUEST_JSON]}, each answer one line {"id": N, "out":
<the object above, as text>}. Every call opens a channel of its own, as a fresh interpreter would.
"""

import json
import sys

import line_server  # beside this script

SERVING = sys.argv[1] == "serve"
sys.path.insert(0, sys.argv[2] if SERVING else sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from api.internalpb import state_pb2, tallyd_pb2  # noqa: E402

service = tallyd_pb2.DESCRIPTOR.services_by_name["RaftInternal"]


def call(socket, auth, method, fields):
    desc = service.methods_by_name[method]
    request = getattr(tallyd_pb2, desc.input_type.name)()
    response_class = getattr(tallyd_pb2, desc.output_type.name)
    if "command" in fields:
        command = json_format.ParseDict(fields.pop("command"), state_pb2.Command())
        request.payload = command.SerializeToString()
    json_format.ParseDict(fields, request)

    metadata = []
    if auth.startswith("raw:"):
        metadata.append(("authorization", auth[4:]))
    elif auth != "-":
        metadata.append(("authorization", "Bearer " + auth))

    # No subchannel shared with an earlier call: a restarted tallyd is met afresh.
    channel = grpc.insecure_channel("unix:" + socket, options=[("grpc.use_local_subchannel_pool", 1)])
    stub = channel.unary_unary("/%s/%s" % (service.full_name, method),
                               request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=response_class.FromString)
    out = {"code": "OK", "details": "", "response": {}}
    try:
        answer = stub(request, metadata=metadata, timeout=30)
        out["response"] = json_format.MessageToDict(answer, preserving_proto_field_name=True,
                                                    including_default_value_fields=True)
    except grpc.RpcError as e:
        out["code"] = e.code().name
        out["details"] = e.details()
    finally:
        channel.close()
    return out


if SERVING:
    def handle(a):
        print(json.dumps(call(a[0], a[1], a[2], json.loads(a[3]) if len(a) > 3 else {})), end="")

    line_server.serve(handle)
else:
    print(json.dumps(call(sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5]) if len(sys.argv) > 5 else {})))
