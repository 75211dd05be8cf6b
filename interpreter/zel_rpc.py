"""The interpreter's link to the robot controller.

Every controller request is one frame over a new TCP connection, answered by one frame on the
same connection. A frame is a 16-byte header and a body; all header integers are big-endian:

    offset  size  request                      reply
    0       1     sync 0x5A                    0x5A  (searched for)
    1       1     version 0x02                 0x02  (searched for)
    2       2     seq_id                       -
    4       4     body length                  body length: exactly this many bytes are read
    8       2     rpc_code                     -
    10      2     reserved1                    -
    12      2     body length again            skip count: body bytes before the JSON text
    14      1     reserved2                    -
    15      1     tag 0x02                     -

Request bodies are pure-ASCII JSON with ", " and ": " spacing, so characters and bytes count the
same. With an empty `--rpc-server` nothing is sent: requests answer an empty object and the
navigation state is drawn at random, so that tasks run without a robot. A dry run
(zel_sollet.dry_run_main) sets `in_process`, and every request frame goes to it instead of a
connection, whatever the server.
"""
import json
import logging
import random
import socket
import struct
import time

from .zel_sollet_options import options

# Ports of the controller's services.
STATUS_PORT = 19204      # the robot's status
IO_PORT = 19205          # digital outputs
NAVIGATION_PORT = 19206  # navigation tasks: starting one, and pausing, resuming, canceling it

# Request codes, each served on one of the ports above.
ROBOT_STATUS = 1100          # STATUS_PORT: the whole status, navigation state included
SET_DIGITAL_OUTPUTS = 2035   # IO_PORT
PAUSE_NAVIGATION = 3001      # NAVIGATION_PORT, no body
RESUME_NAVIGATION = 3002     # NAVIGATION_PORT, no body
CANCEL_NAVIGATION = 3003     # NAVIGATION_PORT, no body
NAVIGATE = 3051              # NAVIGATION_PORT: to a station, a pose, an action; also audio
TRANSLATE = 3055             # NAVIGATION_PORT
ROTATE = 3056                # NAVIGATION_PORT

# Time limits of one exchange, in seconds. A controller on the robot's own network accepts a
# connection within milliseconds; 5 s still rides out two lost SYNs (retransmitted after 1 s and
# 3 s) and fails a task promptly when the controller is off. The controller answers a request as
# soon as it has taken it in (navigation requests are answered when the task is accepted, not when
# it ends), normally well within a second; 30 s leaves room for a controller busy loading a map or
# under a load spike, yet ends a task whose controller hangs instead of blocking it forever.
CONNECT_TIME_LIMIT = 5.0
REPLY_TIME_LIMIT = 30.0

# The second length field has 16 bits, which bounds every request body.
MAX_BODY_BYTES = 0xFFFF

# Most bytes asked of the socket at once. A reply header may announce up to 4 GiB, and a receive
# sets aside room for all it asks for: memory grows with the bytes that arrive, not with the
# length a header claims.
_RECV_CHUNK = 0x10000

# Set by a dry run: a function (port, request frame) -> reply frame that answers in place of
# the controller. None for every other run.
in_process = None

_HEADER = struct.Struct(">BBHIHHHBB")
_FRAME_START = b"\x5a\x02"


class ZEL_RPC_Request:
    """One controller request, made for a single `get_response`.

    Callers give `port`, `rpc_code` and, where the request has one, `body`; `ip_addr` defaults to
    `--rpc-server`, and an empty one selects no-server mode.
    """

    def __init__(self, *, port, rpc_code, body=None, ip_addr=None, sync=0x5A, version=2,
                 seq_id=0, reserved1=0, reserved2=0, tag=2):
        self.ip_addr = options.rpc_server if ip_addr is None else ip_addr
        self.port = port
        self.sync = sync
        self.version = version
        self.seq_id = seq_id
        self.rpc_code = rpc_code
        self.reserved1 = reserved1
        self.reserved2 = reserved2
        self.tag = tag
        self.body = body

    def get_response(self):
        """Send the request and return the controller's reply body, decoded from JSON."""
        # json.dumps' defaults are the wire form: insertion order, ", " and ": ", every character
        # outside printable ASCII escaped, shortest round-trip floats, NaN and Infinity allowed.
        text = "" if self.body is None else json.dumps(self.body)
        header = self._header(len(text))
        logging.debug(f"sollet.RPC 请求 ip_addr={self.ip_addr!r} port={self.port!r} "
                      f"header={header.hex(' ')!r} body={text!r}")
        if not self.ip_addr and in_process is None:
            logging.info("sollet.RPC no server")
            return {}
        if len(text) > MAX_BODY_BYTES:
            raise ValueError(f"request {self.rpc_code} body of {len(text)} bytes is longer than "
                             f"a controller frame carries ({MAX_BODY_BYTES} bytes)")
        request = header + text.encode("ascii")
        if in_process is not None:
            resp = in_process(self.port, request)
        else:
            resp = netcat(host=self.ip_addr, tcp_port=self.port, input=request)
        logging.debug(f"sollet.RPC 响应 resp={resp[12:212]!r}")
        (skip,) = struct.unpack_from(">H", resp, 12)
        return json.loads(resp[_HEADER.size + skip:].decode("utf-8-sig"))

    def _header(self, body_len):
        # The 16-bit copy is masked only so that an over-long body can still be logged; such a
        # body is refused before it is sent.
        return _HEADER.pack(self.sync, self.version, self.seq_id, body_len, self.rpc_code,
                            self.reserved1, body_len & 0xFFFF, self.reserved2, self.tag)


def netcat(*, host, tcp_port, input):
    """Send `input` over a new connection to host:tcp_port and return the reply frame.

    The reply frame is its 16-byte header and the body that the header announces; bytes before
    the frame start are skipped, bytes after the body are left unread. The connection is closed
    on every path.
    """
    where = f"controller {host}:{tcp_port}"
    try:
        sock = socket.create_connection((host, tcp_port), timeout=CONNECT_TIME_LIMIT)
    except socket.timeout:
        raise TimeoutError(f"{where} did not accept the connection within "
                           f"{CONNECT_TIME_LIMIT:g} s") from None
    with sock:
        deadline = time.monotonic() + REPLY_TIME_LIMIT
        try:
            sock.settimeout(REPLY_TIME_LIMIT)
            sock.sendall(input)
            last = b"\x00\x00"
            while last != _FRAME_START:
                byte = _recv_exact(sock, 1, deadline)
                if not byte:
                    raise ConnectionError(f"{where} closed the connection before a reply frame")
                last = last[1:] + byte
            rest = _recv_exact(sock, _HEADER.size - 2, deadline)
            if len(rest) < _HEADER.size - 2:
                raise ConnectionError(f"{where} closed the connection after {2 + len(rest)} "
                                      f"of {_HEADER.size} reply header bytes")
            header = _FRAME_START + rest
            (body_len,) = struct.unpack_from(">I", header, 4)
            body = _recv_exact(sock, body_len, deadline)
            if len(body) < body_len:
                raise ConnectionError(f"{where} closed the connection after {len(body)} of "
                                      f"{body_len} reply body bytes")
        except socket.timeout:
            raise TimeoutError(f"{where} did not answer within {REPLY_TIME_LIMIT:g} s") from None
    return header + body


def _recv_exact(sock, count, deadline):
    """Read `count` bytes, or fewer when the stream ends; socket.timeout past `deadline`."""
    data = bytearray()
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("timed out")
        sock.settimeout(left)
        chunk = sock.recv(min(count - len(data), _RECV_CHUNK))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def robot_navigation_status():
    """The state of the controller's navigation task: "running", "suspended", "failed" or
    "unknown"."""
    resp = ZEL_RPC_Request(port=STATUS_PORT, rpc_code=ROBOT_STATUS).get_response()
    if not options.rpc_server and in_process is None:
        logging.info("sollet.robot_is_executing_cmd mock")
        return random.choice(("running", "suspended", "unknown"))
    task_status = resp["navigation"]["taskStatus"]
    # Compared by value: 2.0 counts as 2, the text "2" does not.
    for value, state in ((2, "running"), (3, "suspended"), (5, "failed")):
        if task_status == value:
            return state
    return "unknown"
