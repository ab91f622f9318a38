#!/usr/bin/env python3
"""wait-pixel.py WINDOW X Y TIMEOUT_S COMMAND...

Runs COMMAND (the click that opens something), then polls a 3x3 patch of an X window
centred at (X, Y) until it shows the strong green of speaker colour slot 0, and prints the
milliseconds from running the command to that picture. The display is opened before the
command runs and reading the patch straight from the X server takes well under a
millisecond, so the figure is padded neither by starting up nor by the polling. Exits 1 on
timeout."""
import ctypes
import ctypes.util
import subprocess
import sys
import time

ZPIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


def green(display, window, x, y):
    image = x11.XGetImage(display, window, x - 1, y - 1, 3, 3, ALL_PLANES, ZPIXMAP)
    if not image:
        return False
    try:
        r = g = b = 0
        for dx in range(3):
            for dy in range(3):
                pixel = x11.XGetPixel(image, dx, dy)
                r += (pixel >> 16) & 0xFF
                g += (pixel >> 8) & 0xFF
                b += pixel & 0xFF
        return g > r + 270 and g > b + 90  # over nine pixels: 30 and 10 each
    finally:
        x11.XDestroyImage(image)


def main():
    window, x, y, timeout = int(sys.argv[1], 0), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    started = time.monotonic()
    subprocess.run(sys.argv[5:], check=True)
    deadline = started + timeout
    while time.monotonic() < deadline:
        if green(display, window, x, y):
            print(int((time.monotonic() - started) * 1000))
            return
        time.sleep(0.002)
    sys.exit(1)


main()
