"""A headless Firefox driven through its own remote protocol, Marionette: length-prefixed JSON
messages on a TCP port, [0, id, command, parameters] out and [1, id, error, result] back. Enough
of it to load a page and run scripts in it (Debian packages Firefox but not its WebDriver server)."""
import json
import os
import socket
import subprocess
import time

MARIONETTE_PORT = 2828


class MarionetteError(Exception):
    pass


class Firefox:
    def __init__(self, binary, profile_dir):
        profile_dir.mkdir(parents=True, exist_ok=True)
        (profile_dir / "user.js").write_text(
            f'user_pref("marionette.port", {MARIONETTE_PORT});\n'
            'user_pref("browser.shell.checkDefaultBrowser", false);\n')
        self.process = subprocess.Popen(
            [str(binary), "--marionette", "--no-remote", "--profile", str(profile_dir)],
            env=dict(os.environ, MOZ_HEADLESS="1"), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.next_id = 0
        try:
            self.socket = self._connect(timeout=60)
            self.reader = self.socket.makefile("rb")
            self._receive()  # the greeting
            self._command("WebDriver:NewSession", {"capabilities": {}})
        except BaseException:
            self.quit()
            raise

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                return socket.create_connection(("127.0.0.1", MARIONETTE_PORT), timeout=30)
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def _receive(self):
        length = b""
        while not length.endswith(b":"):
            byte = self.reader.read(1)
            if not byte:
                raise MarionetteError("Firefox closed the connection")
            length += byte
        return json.loads(self.reader.read(int(length[:-1])))

    def _command(self, name, parameters):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, parameters]).encode()
        self.socket.sendall(str(len(data)).encode() + b":" + data)
        _, _, error, result = self._receive()
        if error:
            raise MarionetteError(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def get(self, url):
        self._command("WebDriver:Navigate", {"url": url})

    def execute_script(self, script, *args):
        return self._command("WebDriver:ExecuteScript",
                             {"script": script, "args": list(args)})["value"]

    def quit(self):
        if hasattr(self, "socket"):
            self.socket.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
