"""Controller request frames as the interpreter sends them, for comparing with what the robot
simulator received."""
import struct
import time


def request(port, code, text=b""):
    """(port, frame) of a request: header with both length fields set, then the JSON text."""
    header = struct.pack(">BBHIHHHBB", 0x5A, 0x02, 0, len(text), code, 0, len(text), 0, 0x02)
    return port, header + text


STATUS = request(19204, 1100)
PAUSE, RESUME, CANCEL = (request(19206, code) for code in (3001, 3002, 3003))


def received(sim):
    """What the simulator received so far, in the form of request()."""
    return [(r.port, r.raw) for r in sim.requests]


def wait_for_requests(sim, count, timeout=30):
    """Returns once the simulator has received at least count requests."""
    deadline = time.monotonic() + timeout
    while len(sim.requests) < count:
        assert time.monotonic() < deadline, f"no {count} requests within {timeout} s"
        time.sleep(0.01)
