"""The serve mode the process tests' Python clients share: one interpreter answering many requests.

Each line of standard input is a JSON object {"id": N, "argv": [...]}; each answer is one line
{"id": N, "out": TEXT}, TEXT being what the handler printed, or {"id": N, "error": TRACEBACK} when
it raised. Requests are answered one at a time, in order.
"""

import contextlib
import io
import json
import sys
import traceback


def serve(handle):
    """Calls handle(argv) for every request until standard input ends."""
    out = sys.stdout
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        answer = {"id": req.get("id")}
        captured = io.StringIO()
        try:
            with contextlib.redirect_stdout(captured):
                handle(req["argv"])
            answer["out"] = captured.getvalue()
        except Exception:  # noqa: BLE001 - the test sees the failure in the answer
            answer["error"] = traceback.format_exc()
        out.write(json.dumps(answer) + "\n")
        out.flush()
