"""Benchmark 7: the controller round trip. 1,000 `ZEL_RPC_Request(...).get_response()` calls
(the status request 1100 that navigation polling sends) against tools/robot-sim on loopback,
against a plain socket client that sends the same frames and decodes the same replies.

Both run in one client process (`python3 controller_rpc.py PACKAGE_PARENT HOST ROUNDS`) that
imports the interpreter package through its entry module, so that it logs as the interpreter does
(to a discarded standard error).
Calls alternate between the two; the figures are medians of the rounds' sums.
"""
import importlib
import json
import socket
import struct
import subprocess
import sys
import time

from benchlib import RobotSim, Row, at_most, median

CALLS = 1000
ROUNDS = 3
PORT = 19204
CODE = 1100


def plain_call(host, frame):
    """One request over a new connection: the reply frame read whole, its body decoded."""
    with socket.create_connection((host, PORT)) as sock:
        sock.sendall(frame)
        reply = b""
        while len(reply) < 16 or len(reply) < 16 + struct.unpack_from(">I", reply, 4)[0]:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("the controller closed the connection early")
            reply += chunk
    skip = struct.unpack_from(">H", reply, 12)[0]
    return json.loads(reply[16 + skip:])


def client(package_parent, host, rounds):
    """Seconds per CALLS calls of each client, one list per client, as JSON on stdout."""
    sys.path.insert(0, package_parent)
    sys.argv = ["scripts", "--task=unused.json", f"--rpc-server={host}"]
    importlib.import_module("scripts.__main__")  # options and logging, as the interpreter has them
    zel_rpc = importlib.import_module("scripts.zel_rpc")
    frame = zel_rpc.ZEL_RPC_Request(port=PORT, rpc_code=CODE)._header(0)

    def product():
        zel_rpc.ZEL_RPC_Request(port=PORT, rpc_code=CODE).get_response()

    def plain():
        plain_call(host, frame)

    # Calls alternate one by one, so that both clients meet the same load on this machine.
    times = {"product": [], "plain": []}
    for _ in range(rounds):
        spent = {"product": 0.0, "plain": 0.0}
        for index in range(CALLS):
            order = [("product", product), ("plain", plain)]
            for name, call in order if index % 2 == 0 else reversed(order):
                start = time.perf_counter()
                call()
                spent[name] += time.perf_counter() - start
        for name, seconds in spent.items():
            times[name].append(seconds)
    print(json.dumps(times))


def run(bench):
    top = bench.script_package().parent
    with RobotSim(bench) as sim:
        out = subprocess.run([bench.python, __file__, str(top), sim.host, str(ROUNDS)],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=600).stdout
    times = json.loads(out)
    yield Row(7, f"{CALLS:,} controller requests vs plain socket client", "ms",
              median(times["product"]) * 1000, median(times["plain"]) * 1000, at_most(1.3))


if __name__ == "__main__":
    client(sys.argv[1], sys.argv[2], int(sys.argv[3]))
