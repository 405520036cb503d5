#!/usr/bin/python3
"""Makes the benchmark's files under ROOT, one folder per share:

  movies/big.bin    1 GiB of random bytes (streaming, ranges)
  list/             100 entries: 90 files and 10 folders (listing)
  tree/             100,000 small files in 10 x 10 folders (media list)
  events/           small files whose downloads cause activity events

A folder that is already complete is left as it is, so a second run with
--keep is quick. Everything is made readable by all, since nginx's workers
run as another user.
"""

import argparse
import os
import sys

GIB = 1 << 30
MEDIA_EXTENSIONS = ["mp3", "jpg", "mp4", "txt", "flac", "png", "mkv", "md", "pdf", "ogg"]


def make_big(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    tmp = path + ".part"
    chunk = 4 << 20
    with open("/dev/urandom", "rb") as src, open(tmp, "wb") as dst:
        left = size
        while left > 0:
            piece = src.read(min(chunk, left))
            dst.write(piece)
            left -= len(piece)
    os.rename(tmp, path)


def make_list(folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(10):
        os.makedirs(os.path.join(folder, f"folder-{i:02d}"), exist_ok=True)
    for i in range(90):
        ext = MEDIA_EXTENSIONS[i % len(MEDIA_EXTENSIONS)]
        with open(os.path.join(folder, f"entry-{i:02d}.{ext}"), "wb") as f:
            f.write(b"x" * (100 + i))


def make_tree(folder, count):
    done_mark = os.path.join(os.path.dirname(folder), f".tree-{count}-done")
    if os.path.exists(done_mark):
        return
    per_leaf = count // 100
    made = 0
    for a in range(10):
        for b in range(10):
            leaf = os.path.join(folder, f"d{a}", f"d{b}")
            os.makedirs(leaf, exist_ok=True)
            for i in range(per_leaf):
                ext = MEDIA_EXTENSIONS[i % len(MEDIA_EXTENSIONS)]
                fd = os.open(os.path.join(leaf, f"f{i:04d}.{ext}"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.write(fd, b"%d\n" % i)
                os.close(fd)
                made += 1
    assert made == count
    open(done_mark, "w").close()


def make_events(folder, count):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, f"e{i:04d}.txt"), "wb") as f:
            f.write(b"event\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--big-bytes", type=int, default=GIB)
    parser.add_argument("--tree-files", type=int, default=100_000)
    parser.add_argument("--event-files", type=int, default=200)
    args = parser.parse_args()
    if args.tree_files % 100:
        sys.exit("--tree-files must be a multiple of 100")

    os.umask(0o022)
    os.makedirs(args.root, exist_ok=True)
    os.chmod(args.root, 0o755)
    os.makedirs(os.path.join(args.root, "movies"), exist_ok=True)
    make_big(os.path.join(args.root, "movies", "big.bin"), args.big_bytes)
    make_list(os.path.join(args.root, "list"))
    make_tree(os.path.join(args.root, "tree"), args.tree_files)
    make_events(os.path.join(args.root, "events"), args.event_files)


if __name__ == "__main__":
    main()
