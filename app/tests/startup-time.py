#!/usr/bin/env python3
"""startup-time.py TOLVEK [--meetings N] [--library FILE] [--runs N] [--timeout S] [--against OTHER]...

Starts the application on the tours' seeded library (with its three-hour meeting, light
theme, the engine on the simulated sound system) and prints, as JSON lines, the
milliseconds from launch to its main window on the screen and from launch to the meetings
list painted in it, read straight from the X server. The first start writes every
meeting's note; the later ones find them current. --library starts on a copy of a library
seeded before (seed-library.py --long; a million segments take minutes to seed). --against
(once or more) starts another build of the application after each start of TOLVEK, so that
a comparison sees the same moments of a shared machine; each line names its build. Each build has a
home and XDG folders of its own, with its own copy of the library, its own notes and its
own WebKit caches, and a first start of its own (which also migrates the library to its
schema): a build never starts on what the other wrote. A library for two builds of
different schemas is seeded by the older build's seed-library.py and given as --library.
Run it inside xvfb-session.sh (an X server with a window manager).

Before the first start the script flushes what it has written (the seeded library and its
copies, hundreds of megabytes for a large library) to the disk, and starts each build once
on a small library of its own in a throwaway home, printed as "warm-up" and not compared:
otherwise the first start alone pays for the script's own writes and for the first
process of a fresh X server loading the toolkit and WebKit, which have nothing to do with
the library or its first start.

The list counts as painted once the window's content area (right of the sidebar) shows at
least LIST_LINES separate lines of text; the loading screen shows one."""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LIST_LINES = 12
ZPIXMAP = 2
# Byte value → 1 when dark enough to be text, else 0.
DARK = bytes(1 if value < 110 else 0 for value in range(256))
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
# A window that goes away between two reads must not end the script.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
x11.XSetErrorHandler(ERROR_HANDLER)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


IS_VIEWABLE = 2
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XClassHint)]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                   ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
x11.XFree.argtypes = [ctypes.c_void_p]


def children(display, window):
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    found, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(found), ctypes.byref(count)):
        return []
    try:
        return [found[i] for i in range(count.value)]
    finally:
        if found:
            x11.XFree(found)


def role(display, window):
    kind, size = ctypes.c_ulong(), ctypes.c_int()
    items, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    atom = x11.XInternAtom(display, b"WM_WINDOW_ROLE", 0)
    if x11.XGetWindowProperty(display, window, atom, 0, 64, 0, 0, ctypes.byref(kind), ctypes.byref(size),
                              ctypes.byref(items), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
        return None
    try:
        return ctypes.string_at(data, items.value).decode(errors="replace")
    finally:
        x11.XFree(data)


def main_window(display):
    """The viewable window of the application whose role is "main", with its size, or None.
    Read straight from the X server, so that finding it adds no delay of its own."""
    pending = [x11.XDefaultRootWindow(display)]
    while pending:
        window = pending.pop()
        hint = XClassHint()
        if x11.XGetClassHint(display, window, ctypes.byref(hint)):
            name = ctypes.string_at(hint.res_name) if hint.res_name else b""
            for text in (hint.res_name, hint.res_class):
                if text:
                    x11.XFree(text)
            if name == b"tolvek" and role(display, window) == "main":
                attributes = XWindowAttributes()
                if x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)) and attributes.map_state == IS_VIEWABLE:
                    return window, attributes.width, attributes.height
                continue
        pending.extend(children(display, window))
    return None


def text_lines(display, window, width, height):
    """Separate runs of pixel rows holding dark (text) pixels in the content area."""
    left = width // 4
    image = x11.XGetImage(display, window, left, 0, width - left, height, ALL_PLANES, ZPIXMAP)
    if not image:
        return 0
    try:
        img = image.contents
        if img.bits_per_pixel != 32:
            return 0
        raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        lines, inside = 0, False
        for y in range(img.height):
            row = raw[y * img.bytes_per_line: y * img.bytes_per_line + img.width * 4]
            # Blue, green, red, pad, every fourth pixel: a pixel counts as text when all three
            # are dark. Done with byte operations, so that a check takes a few milliseconds and
            # the figure is not the script's own delay.
            blue, green, red = (int.from_bytes(row[channel::16].translate(DARK), "little") for channel in range(3))
            dark = (blue & green & red).bit_count()
            if dark >= 3 and not inside:
                lines += 1
            inside = dark >= 3
        return lines
    finally:
        x11.XDestroyImage(image)


def measure(binary, env, display, timeout, log, before_stop=lambda: None):
    started = time.monotonic()
    app = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=log, env=env)
    elapsed = lambda: int((time.monotonic() - started) * 1000)
    try:
        found = None
        while found is None:
            if time.monotonic() - started > timeout:
                raise SystemExit("no main window")
            found = main_window(display)
            if found is None:
                time.sleep(0.005)
        shown = elapsed()
        window, width, height = found
        while text_lines(display, window, width, height) < LIST_LINES:
            if time.monotonic() - started > timeout:
                raise SystemExit("the meetings list never showed")
            time.sleep(0.01)
        painted = elapsed()
        before_stop()
        return shown, painted
    finally:
        app.terminate()
        try:
            app.wait(20)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tolvek")
    parser.add_argument("--meetings", type=int, default=200)
    parser.add_argument("--library", help="a library seeded before, copied instead of seeding one")
    parser.add_argument("--runs", type=int, default=3, help="starts after the first")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--against", action="append", default=[], help="another build, started after each start of TOLVEK")
    args = parser.parse_args()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    builds = [args.tolvek] + args.against
    work = Path(tempfile.mkdtemp(prefix="tolvek-startup-time."))
    try:
        compare(args, display, builds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compare(args, display, builds, work):
    library = work / "library.db"
    if args.library:
        shutil.copyfile(args.library, library)
        args.meetings = sqlite3.connect(library).execute("SELECT COUNT(*) FROM meetings").fetchone()[0]
    else:
        subprocess.run([sys.executable, str(HERE / "seed-library.py"), str(library), "--long", "--theme", "light",
                        "--meetings", str(args.meetings)], check=True, stdout=subprocess.DEVNULL)
    sound = work / "startup-sound.json"
    sound.write_text(json.dumps({
        "devices": [
            {"uid": "usb-mic", "name": "USB Mic", "transport": "usb", "input": {"rate": 48000, "channels": 1}},
            {"uid": "speakers", "name": "Speakers", "transport": "built-in", "output": {"rate": 48000, "channels": 2}},
        ],
        "defaultInput": "usb-mic",
        "defaultOutput": "speakers",
    }))
    segments = sqlite3.connect(library).execute("SELECT COUNT(*) FROM segments").fetchone()[0]
    # The goal of a library of a million transcript lines is a little wider.
    goal = 2000 if segments >= 1_000_000 else 1500

    def home(root, seeded):
        """A home and XDG folders under `root`, with a copy of `seeded` as the library."""
        env = dict(os.environ, HOME=str(root / "home"), XDG_DATA_HOME=str(root / "data"), XDG_CONFIG_HOME=str(root / "config"),
                   XDG_CACHE_HOME=str(root / "cache"), XDG_RUNTIME_DIR=str(root / "runtime"),
                   TOLVEK_AUDIO_BACKEND="sim", TOLVEK_AUDIO_SIM=str(sound))
        for name in ("home/Documents", "data/dev.tolvek.app", "config", "cache", "runtime"):
            (root / name).mkdir(parents=True, exist_ok=True)
        (root / "runtime").chmod(0o700)
        database = root / "data" / "dev.tolvek.app" / "tolvek.db"
        shutil.copyfile(seeded, database)
        return env, database

    def folders(index):
        """A build's own home and XDG folders, with its copy of the library."""
        root = work / f"build-{index}"
        env, database = home(root, library)
        return env, database, root / "home" / "Documents" / "Tolvek"

    def notes_written(database, notes):
        """The first start writes every ready meeting's note: the later starts find them current."""
        def wait():
            expected = sqlite3.connect(database).execute("SELECT COUNT(*) FROM meetings WHERE status = 'ready'").fetchone()[0]
            deadline = time.monotonic() + args.timeout
            while time.monotonic() < deadline and len(list(notes.glob("*/transcript.json"))) < expected:
                time.sleep(0.5)
        return wait

    places = [folders(index) for index in range(len(builds))]
    warm_up = work / "warm-up.db"
    subprocess.run([sys.executable, str(HERE / "seed-library.py"), str(warm_up), "--theme", "light", "--meetings", "20"], check=True,
                   stdout=subprocess.DEVNULL)
    warm_ups = [home(work / f"warm-up-{index}", warm_up)[0] for index in range(len(builds))]
    os.sync()

    with open(work / "startup-time.log", "w") as log:
        for build, env in zip(builds, warm_ups):
            shown, painted = measure(build, env, display, args.timeout, log)
            print(json.dumps({"what": "launch_to_painted_list", "start": "warm-up", "window_shown_ms": shown, "value": painted,
                              "unit": "ms", "meetings": 20, "build": build, "load_average_1min": round(os.getloadavg()[0], 1)}),
                  flush=True)
        for run in range(1 + args.runs):
            for build, (env, database, notes) in zip(builds, places):
                shown, painted = measure(build, env, display, args.timeout, log,
                                         notes_written(database, notes) if run == 0 else lambda: None)
                print(json.dumps({"what": "launch_to_painted_list", "start": "first" if run == 0 else "again",
                                  "window_shown_ms": shown, "value": painted, "unit": "ms", "goal": goal,
                                  "meetings": args.meetings, "segments": segments, "build": build,
                                  "load_average_1min": round(os.getloadavg()[0], 1)}), flush=True)


main()
