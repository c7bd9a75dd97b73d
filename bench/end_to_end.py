#!/usr/bin/env python3
"""End-to-end timings of tailsum and tailsum-check against cp and cksum on the
same files; with --diagnosis, tailsum-check on a good image against a failed
one that it reads again to name the cause; with --pack, of tailsum-pack
making a sealed slot with its HEX and ELF from an ELF, against tailsum and
objcopy on the same bytes.

Runs are interleaved so that both sides see the same machine state; each
figure is the median wall time of several runs, and the ratio is
tailsum / other (lower is better).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, repeat=1):
    """Wall time of running cmd repeat times, divided by repeat."""
    start = time.perf_counter()
    for _ in range(repeat):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) / repeat


def processor():
    """The first processor's name in /proc/cpuinfo, with its family and model where given."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        return "unknown"
    name = fields.get("model name", fields.get("CPU part", "unknown"))
    if "cpu family" in fields and "model" in fields:
        name += f" (family {fields['cpu family']}, model {fields['model']})"
    return name


def compare(title, ours, theirs, runs, repeat=1, cleanup=(), labels=None):
    ours_t, theirs_t = [], []
    for _ in range(runs):
        for cmd, times in ((theirs, theirs_t), (ours, ours_t)):
            subprocess.run(["sync"], check=False)
            times.append(timed(cmd, repeat))
            for path in cleanup:
                if os.path.exists(path):
                    os.unlink(path)
    a, b = statistics.median(ours_t), statistics.median(theirs_t)
    unit, scale = ("ms", 1e3) if a > 1e-2 else ("us", 1e6)
    print(f"{title}")
    if labels is None:
        labels = [' '.join(os.path.basename(c) for c in cmd) for cmd in (ours, theirs)]
    for label, t in zip(labels, (a, b)):
        print(f"  {label}: median {t * scale:.1f} {unit}")
    print(f"  ratio {a / b:.2f}  (runs {runs}, each the mean of {repeat})")


def diagnosis(tailsum, check, work, size_mib, runs):
    """tailsum-check on a sealed image against the same image with a trailer
    that no known cause explains (the failed file is read a second time and
    every try runs, the worst case), and against a slot of the same size
    padded with 0xFF after sealing a small image."""
    image = os.path.join(work, "image.bin")
    with open(image, "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(1 << 20))
    good = os.path.join(work, "good.sealed")
    subprocess.run([tailsum, image, good], stdout=subprocess.DEVNULL, check=False)
    os.unlink(image)
    failed = os.path.join(work, "failed.sealed")
    shutil.copyfile(good, failed)
    with open(failed, "r+b") as f:
        f.seek(-4, os.SEEK_END)
        trailer = f.read(4)
        f.seek(-4, os.SEEK_END)
        f.write(bytes(b ^ 0x5A for b in trailer))
    # A slot of the same size: a 4 KiB sealed image, then 0xFF to the end.
    padded = os.path.join(work, "padded.sealed")
    with open(good, "rb") as f:
        small = f.read(4096)
    with open(padded + ".body", "wb") as f:
        f.write(small)
    subprocess.run([tailsum, padded + ".body", padded], stdout=subprocess.DEVNULL, check=False)
    os.unlink(padded + ".body")
    with open(padded, "ab") as f:
        f.write(b"\xff" * ((size_mib << 20) + 4 - 4100))
    print(f"processor: {processor()}; {size_mib} MiB images of random bytes on {filesystem_of(work)}")
    for path in (failed, padded):
        result = subprocess.run([check, "--json", path], capture_output=True, text=True)
        print(f"  {result.stdout.strip()}")
    compare(f"tailsum-check: failed {size_mib} MiB image, no cause found (every try runs) vs good",
            [check, failed], [check, good], runs)
    compare(f"tailsum-check: {size_mib} MiB slot padded after sealing vs good", [check, padded], [check, good], runs)


def filesystem_of(path):
    """The type of the file system that holds path, as stat -f names it."""
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def pack_figures(tailsum, pack, objcopy, work, runs):
    """tailsum-pack --pad-to 1 MiB --hex --elf on a 1 MiB ARM ELF, against
    tailsum sealing the same bytes and objcopy -O ihex writing the HEX."""
    slot = 1 << 20
    image = os.path.join(work, "image.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(slot - 4))
    elf = os.path.join(work, "app.elf")
    subprocess.run([objcopy, "-I", "binary", "-O", "elf32-littlearm", "-B", "arm",
                    "--change-section-address", ".data=0x08000000", image, elf], check=True)
    outputs = [os.path.join(work, name) for name in ("x.sealed", "x.hex", "x.elf", "t.sealed", "t.hex")]
    x_sealed, x_hex, x_elf, t_sealed, t_hex = outputs
    ours = [pack, "-q", "--pad-to", "0x100000", "--hex", x_hex, "--elf", x_elf, elf, x_sealed]
    theirs = ["sh", "-c", f"'{tailsum}' '{image}' '{t_sealed}' >/dev/null; "
              f"'{objcopy}' -I binary -O ihex --change-addresses 0x08000000 '{t_sealed}' '{t_hex}'"]
    # Both sides make the same slot.
    for cmd in (ours, theirs):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=False)
    with open(x_sealed, "rb") as a, open(t_sealed, "rb") as b:
        if a.read() != b.read():
            sys.exit("tailsum-pack and tailsum sealed different slots")
    compare("1 MiB slot from an ELF with --hex and --elf vs tailsum + objcopy -O ihex", ours, theirs, runs,
            cleanup=outputs, labels=["tailsum-pack --pad-to 0x100000 --hex x.hex --elf x.elf app.elf x.sealed",
                                     "tailsum image.bin t.sealed; objcopy -I binary -O ihex t.sealed t.hex"])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tailsum", required=True, help="the tailsum binary to measure")
    parser.add_argument("--tailsum-check", help="the tailsum-check binary to measure")
    parser.add_argument("--pack", help="measure only this tailsum-pack binary, against tailsum and objcopy")
    parser.add_argument("--objcopy", default="objcopy", help="objcopy for --pack (any that knows elf32-littlearm)")
    parser.add_argument("--size-mib", type=int, default=1024, help="image size in MiB")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where to put the images (default: TMPDIR)")
    parser.add_argument("--baseline", help="an earlier build's tailsum to compare sealing with")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each command per timing, for small images")
    parser.add_argument("--diagnosis", action="store_true",
                        help="only time tailsum-check on a failed image against a good one "
                             "(needs --tailsum-check; try --size-mib 64 --dir /dev/shm --runs 21)")
    args = parser.parse_args()

    tailsum = os.path.abspath(args.tailsum)
    work = tempfile.mkdtemp(prefix="tailsum-bench-", dir=args.dir)
    try:
        if args.diagnosis:
            if not args.tailsum_check:
                parser.error("--diagnosis needs --tailsum-check")
            diagnosis(tailsum, os.path.abspath(args.tailsum_check), work, args.size_mib, args.runs)
            return 0
        if args.pack:
            print(f"processor: {processor()}; files on {filesystem_of(work)}")
            pack_figures(tailsum, os.path.abspath(args.pack), args.objcopy, work, args.runs)
            return 0
        image = os.path.join(work, "image.bin")
        with open(image, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        with open(image, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        out = os.path.join(work, "out")
        filesystem = filesystem_of(work)
        print(f"processor: {processor()}; image {args.size_mib} MiB of random bytes, in the page cache; "
              f"files on {filesystem}")

        if args.baseline:
            compare(f"seal {args.size_mib} MiB image vs the baseline build", [tailsum, image, out],
                    [os.path.abspath(args.baseline), image, out], args.runs, args.repeat, cleanup=[out])
            if filesystem != "tmpfs":
                # A build that syncs the image waits for the disk; one that
                # does not returns once the image is in the page cache.
                print("  on a disk, a difference is the time the disk takes to store the image")
        compare(f"seal {args.size_mib} MiB image vs copy", [tailsum, image, out], ["cp", image, out],
                args.runs, args.repeat, cleanup=[out])
        compare(f"checksum only: {args.size_mib} MiB image to /dev/null vs cksum",
                [tailsum, image, "/dev/null"], ["cksum", image], args.runs)
        if args.tailsum_check:
            sealed = os.path.join(work, "image.sealed")
            subprocess.run([tailsum, image, sealed], stdout=subprocess.DEVNULL, check=False)
            os.unlink(image)  # keep only one large file in the page cache
            with open(sealed, "rb") as f:
                while f.read(1 << 24):
                    pass
            compare(f"check a {args.size_mib} MiB sealed image vs cksum",
                    [os.path.abspath(args.tailsum_check), sealed], ["cksum", sealed], args.runs)
        small = os.path.join(work, "small.bin")
        with open(small, "wb") as f:
            f.write(b"abc")
        compare("3-byte image vs copy", [tailsum, small, out], ["cp", small, out], args.runs, repeat=200)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
