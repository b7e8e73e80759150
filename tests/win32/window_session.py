#!/usr/bin/env python3
"""Drives the real brelto.exe under Wine on the X display in DISPLAY (Xvfb) through a TCP session.

    window_session.py PROGRAM_FOLDER WORK_FOLDER

The program starts in WORK_FOLDER with a settings file for a server on 127.0.0.1 and a free port.
The test clicks Connect, connects a peer, sends from the peer and from the window's send bar,
copies the window's log through the clipboard, asks the window to close, and compares the
settings file it saved with the one the Linux build writes for the same settings. Exit code 0
when all of that held; every wait is bounded.
"""
import os
import socket
import subprocess
import sys
import time

TITLE = "Brelto - Network & Serial Flow Analyzer"


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=False).stdout.strip()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    sys.exit(f"window_session.py: gave up waiting for {what}")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def settings_text(port):
    # What the Linux build writes for these settings (its tests hold the format byte for byte).
    return ('{"mode": "TCP/IP", "com_port": "", "baudrate": "115200", "bytesize": "8", '
            '"parity": "None", "ip": "127.0.0.1", "port": "%d", "tcp_mode": "Server", '
            '"autoscroll": true, "display_format": "ASCII", "append_crlf": true}' % port)


def connect_button_centre():
    """The centre of the green Connect button on the screen, found in a screenshot."""
    shot = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                          check=True).stdout
    # Binary PPM: "P6\n<width> <height>\n255\n" then RGB triples.
    header, rest = shot.split(b"\n", 1)
    size, rest = rest.split(b"\n", 1)
    _, pixels = rest.split(b"\n", 1)
    width, height = map(int, size.split())
    xs, ys = [], []
    for y in range(0, height, 2):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        for x in range(0, width, 2):
            r, g, b = row[x * 3], row[x * 3 + 1], row[x * 3 + 2]
            if g > 100 and r < 40 and b < 40:
                xs.append(x)
                ys.append(y)
    if len(xs) < 100:
        return None
    return sum(xs) // len(xs), sum(ys) // len(ys)


def click(x, y):
    run("xdotool", "mousemove", str(x), str(y), "click", "1")


def main():
    program_folder, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    port = free_port()
    with open(os.path.join(work, "brelto_config.json"), "w", encoding="utf-8") as settings:
        settings.write(settings_text(port))
    program = subprocess.Popen(["wine", os.path.join(program_folder, "brelto.exe")], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: run("xdotool", "search", "--name", TITLE), 30, "the window")
        x, y = wait_for(connect_button_centre, 15, "the Connect button")
        click(x, y)
        peer = wait_for(lambda: try_connect(port), 15, "the server to listen")
        peer.settimeout(10)
        peer.sendall(b"ping from peer\r\n")
        # The send entry sits under the log, left of Send; the log fills the middle.
        click(x - 249, y + 586)
        run("xdotool", "type", "--delay", "20", "hello from brelto")
        run("xdotool", "key", "Return")
        received = b""
        while not received.endswith(b"hello from brelto\r\n"):
            chunk = peer.recv(4096)
            if not chunk:
                break
            received += chunk
        if received != b"hello from brelto\r\n":
            sys.exit(f"window_session.py: the peer got {received!r}")
        click(x - 400, y + 250)
        log = wait_for(lambda: copied_log() if "ping from peer" in copied_log() else None, 15,
                       "the peer's bytes in the window's log")
        print("the window's log:\n" + log)
        peer.close()
        run("wine", "taskkill", "/im", "brelto.exe")
        program.wait(30)
    finally:
        if program.poll() is None:
            program.kill()
    with open(os.path.join(work, "brelto_config.json"), "rb") as saved:
        text = saved.read()
    if text != settings_text(port).encode():
        sys.exit(f"window_session.py: the settings file saved at exit differs: {text!r}")
    print("brelto.exe under Wine: bytes both ways over TCP, settings file as the Linux build's")


def try_connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None


def copied_log():
    run("xdotool", "key", "ctrl+a")
    run("xdotool", "key", "ctrl+c")
    time.sleep(0.3)
    return run("xclip", "-o", "-selection", "clipboard")


if __name__ == "__main__":
    main()
