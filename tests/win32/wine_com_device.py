#!/usr/bin/env python3
"""Runs a Windows test program under Wine with a COM port that is a pseudo-terminal.

    wine_com_device.py PROGRAM [ARGS...]

The pseudo-terminal's far end (the test's device) is linked as the first free comN (N from 20) in
the Wine prefix's dosdevices folder, and the program learns the name from BRELTO_TEST_COM_PORT.
The device echoes every byte it receives, except for three requests that come alone:
  0x01 'S'  it answers "settings <baud> <data bits> <parity>\\n", as the pseudo-terminal's own
            line settings read them (termios on this side)
  0x01 'L'  it answers "line <stop bits> <flow control>\\n" from the same termios: 1 or 2 stop bits,
            and None, RTS/CTS or XON/XOFF
  0x01 'V'  it vanishes: the far end closes, as when a USB adapter is pulled out
The program's exit code is this script's.
"""
import os
import select
import subprocess
import sys
import termios
import threading
import tty

SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith("B") and name[1:].isdigit()}
CMSPAR = 0o10000000000  # constant parity (mark or space); not in Python's termios module


def line_settings(fd):
    attrs = termios.tcgetattr(fd)
    cflag = attrs[2]
    bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    if not cflag & termios.PARENB:
        parity = "None"
    elif cflag & CMSPAR:
        parity = "Mark" if cflag & termios.PARODD else "Space"
    else:
        parity = "Odd" if cflag & termios.PARODD else "Even"
    return f"settings {SPEEDS.get(attrs[5], attrs[5])} {bits} {parity}\n".encode()


def line_control(fd):
    attrs = termios.tcgetattr(fd)
    iflag, cflag = attrs[0], attrs[2]
    stop_bits = 2 if cflag & termios.CSTOPB else 1
    if cflag & termios.CRTSCTS:
        flow = "RTS/CTS"
    elif iflag & termios.IXON and iflag & termios.IXOFF:
        flow = "XON/XOFF"
    else:
        flow = "None"
    return f"line {stop_bits} {flow}\n".encode()


def serve(master, slave, stop_read):
    while True:
        ready, _, _ = select.select([master, stop_read], [], [])
        if stop_read in ready:
            return
        try:
            chunk = os.read(master, 65536)
        except OSError:
            return
        if chunk == b"\x01S":
            os.write(master, line_settings(slave))
        elif chunk == b"\x01L":
            os.write(master, line_control(slave))
        elif chunk == b"\x01V":
            os.close(master)
            os.close(slave)
            return
        else:
            os.write(master, chunk)


def main():
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    dosdevices = os.path.join(prefix, "dosdevices")
    master, slave = os.openpty()
    tty.setraw(slave)
    slave_path = os.ttyname(slave)
    link = None
    for number in range(20, 100):
        candidate = os.path.join(dosdevices, f"com{number}")
        try:
            os.symlink(slave_path, candidate)
        except FileExistsError:
            continue
        link, name = candidate, f"COM{number}"
        break
    if link is None:
        sys.exit("wine_com_device.py: no free COM name in " + dosdevices)
    stop_read, stop_write = os.pipe()
    device = threading.Thread(target=serve, args=(master, slave, stop_read), daemon=True)
    device.start()
    try:
        env = dict(os.environ, BRELTO_TEST_COM_PORT=name)
        code = subprocess.call(["wine", *sys.argv[1:]], env=env)
    finally:
        os.write(stop_write, b"x")
        device.join(5)
        os.unlink(link)
    sys.exit(code)


if __name__ == "__main__":
    main()
