#!/usr/bin/env python3
"""compare-shots.py BEFORE_DIR AFTER_DIR [DIFF_DIR]

Compares the screenshots (*.png) of two runs of a tour pixel for pixel, pairing them by
file name. For each pair it prints the number of differing pixels, the boxes (WxH+X+Y) of
the places where they lie and the largest difference of one colour channel (0-255): a few pixels of small
differences at the edges of glyphs are anti-aliasing, a changed colour or a moved edge shows
as large differences over a whole region. With DIFF_DIR, each differing pair leaves a picture
there with the differing pixels marked in red. Exits 1 when any pair differs or a picture is
in one run only, 2 when a picture cannot be read. Needs ImageMagick (compare, convert)."""
import pathlib
import subprocess
import sys


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


def size(path):
    result = run("identify", "-format", "%wx%h", str(path))
    if result.returncode != 0:
        sys.exit(f"cannot read {path}: {result.stderr.strip()}")
    return result.stdout.strip()


def differing_pixels(before, after, diff):
    # compare prints the count of differing pixels on standard error; status 1 means "differ".
    result = run("compare", "-metric", "AE", "-fuzz", "0", str(before), str(after), str(diff) if diff else "null:")
    if result.returncode > 1:
        sys.exit(f"compare failed on {before.name}: {result.stderr.strip()}")
    return int(float(result.stderr.split()[0]))


def difference_regions_and_peak(before, after):
    # The per-pixel largest channel difference as one grey picture: the boxes of its groups
    # of differing pixels (those less than 8 pixels apart join one group), largest first,
    # and its brightest value.
    grey = ["convert", str(before), str(after), "-compose", "difference", "-composite", "-separate",
            "-evaluate-sequence", "max"]
    peak = run(*grey, "-format", "%[fx:round(maxima*255)]", "info:").stdout.strip()
    found = run(*grey, "-threshold", "0", "-morphology", "Dilate", "Square:4", "-define",
                "connected-components:verbose=true", "-connected-components", "8", "null:").stdout
    regions = []
    for line in found.splitlines()[1:]:
        fields = line.split()
        # "id: WxH+X+Y centroid area colour": white groups are the differing ones.
        if len(fields) >= 5 and fields[-1] in ("gray(255)", "srgb(255,255,255)", "white"):
            regions.append((int(fields[3]), fields[1]))
    regions.sort(reverse=True)
    return [box for _, box in regions], int(peak or 0)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    before_dir, after_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    diff_dir = pathlib.Path(sys.argv[3]) if len(sys.argv) == 4 else None
    if diff_dir:
        diff_dir.mkdir(parents=True, exist_ok=True)
    before = {path.name for path in before_dir.glob("*.png")}
    after = {path.name for path in after_dir.glob("*.png")}
    differing = 0
    for name in sorted(before ^ after):
        print(f"{name}: only in {before_dir if name in before else after_dir}")
    for name in sorted(before & after):
        old, new = before_dir / name, after_dir / name
        if size(old) != size(new):
            print(f"{name}: size {size(old)} before, {size(new)} after")
            differing += 1
            continue
        count = differing_pixels(old, new, diff_dir / name if diff_dir else None)
        if count == 0:
            print(f"{name}: identical")
            if diff_dir:
                (diff_dir / name).unlink(missing_ok=True)
            continue
        differing += 1
        regions, peak = difference_regions_and_peak(old, new)
        shown = ", ".join(regions[:6]) + (f" and {len(regions) - 6} more" if len(regions) > 6 else "")
        print(f"{name}: {count} pixels differ in {shown}; largest channel difference {peak}")
    same = len(before & after) - differing
    print(f"{same} identical, {differing} differing, {len(before ^ after)} unpaired")
    sys.exit(1 if differing or before ^ after else 0)


main()
