"""An independent RaftInternal client (Python gRPC) for the tallyd process tests.

Usage: tallyd_client.py GEN_DIR SOCKET AUTH METHOD [REQUEST_JSON]

GEN_DIR holds the generated modules (api/internalpb/state_pb2.py, tallyd_pb2.py). AUTH is "-" for
no authorization metadata, "raw:<value>" to send <value> as it stands, otherwise the token, sent as
"Bearer <token>". REQUEST_JSON is the request in its JSON form (field names as in the schema); for
Apply, a "command" key holds a Command in JSON form that is encoded into the payload.

Prints one JSON object: {"code": <status code name>, "details": <status message>,
"response": <response in JSON form, field names as in the schema, defaults included>}.
"""

import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from api.internalpb import state_pb2, tallyd_pb2  # noqa: E402

socket, auth, method = sys.argv[2], sys.argv[3], sys.argv[4]
fields = json.loads(sys.argv[5]) if len(sys.argv) > 5 else {}

service = tallyd_pb2.DESCRIPTOR.services_by_name["RaftInternal"]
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

channel = grpc.insecure_channel("unix:" + socket)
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
print(json.dumps(out))
