#!/usr/bin/python3
"""Draws a flame graph as a self-contained SVG from folded stacks, the lines
"frame;frame;...;frame COUNT" that `perf script report stackcollapse` writes.

    flame_svg.py FOLDED OUT.svg [--title TEXT] [--min-share 0.002]

The root spans the width; each frame sits on its caller, as wide as its share of the
samples. Frames narrower than --min-share of the whole are left out. Hovering a frame
shows its name, its samples and its share (the SVG <title>). Only the standard library.
"""

import argparse
import html
import sys
import zlib

WIDTH = 1200
FRAME_HEIGHT = 16
TOP = 36
FONT_SIZE = 11
CHAR_WIDTH = 6.2  # of the font at FONT_SIZE, for cutting names to their box


class Node:
    __slots__ = ("name", "count", "children")

    def __init__(self, name):
        self.name = name
        self.count = 0
        self.children = {}


def read_folded(path):
    root = Node("all")
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            stack, _, count = line.rpartition(" ")
            if not stack or not count.isdigit():
                continue
            n = int(count)
            root.count += n
            node = root
            for frame in stack.split(";"):
                child = node.children.get(frame)
                if child is None:
                    child = node.children[frame] = Node(frame)
                child.count += n
                node = child
    return root


def colour(name):
    # Steady per name, warm for the host's and libraries' code, blue for the kernel's.
    h = zlib.crc32(name.encode())
    if name.endswith("_[k]") or "[kernel" in name:
        return "rgb(%d,%d,%d)" % (90 + h % 40, 140 + (h >> 8) % 50, 210 + (h >> 16) % 40)
    return "rgb(%d,%d,%d)" % (205 + h % 50, 80 + (h >> 8) % 120, 40 + (h >> 16) % 40)


def depth_of(node):
    return 1 + max((depth_of(c) for c in node.children.values()), default=0)


def draw(root, title, min_share):
    total = root.count or 1
    depth = depth_of(root)
    height = TOP + depth * FRAME_HEIGHT + 10
    out = ['<?xml version="1.0" standalone="no"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="%d" height="%d" '
           'viewBox="0 0 %d %d">' % (WIDTH, height, WIDTH, height),
           '<rect x="0" y="0" width="100%%" height="100%%" fill="#f8f8f0"/>',
           '<text x="%d" y="22" font-family="sans-serif" font-size="15" text-anchor="middle">%s</text>'
           % (WIDTH // 2, html.escape(title)),
           '<g font-family="monospace" font-size="%d">' % FONT_SIZE]

    def frame(node, x, level):
        w = node.count / total * (WIDTH - 20)
        if node.count / total < min_share:
            return
        y = height - 10 - (level + 1) * FRAME_HEIGHT
        label = "%s (%d samples, %.2f%%)" % (node.name, node.count, 100.0 * node.count / total)
        out.append('<g><title>%s</title><rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" '
                   'rx="2"/>' % (html.escape(label), x, y, max(w - 0.5, 0.5), FRAME_HEIGHT - 1,
                                 colour(node.name)))
        chars = int((w - 4) / CHAR_WIDTH)
        if chars >= 3:
            text = node.name if len(node.name) <= chars else node.name[:chars - 2] + ".."
            out.append('<text x="%.1f" y="%d">%s</text>' % (x + 2, y + FRAME_HEIGHT - 4,
                                                           html.escape(text)))
        out.append("</g>")
        cx = x
        for child in sorted(node.children.values(), key=lambda c: c.name):
            frame(child, cx, level + 1)
            cx += child.count / total * (WIDTH - 20)

    frame(root, 10, 0)
    out += ["</g>", "</svg>", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folded")
    ap.add_argument("out")
    ap.add_argument("--title", default="Flame graph")
    ap.add_argument("--min-share", type=float, default=0.002)
    args = ap.parse_args()
    sys.setrecursionlimit(10000)
    root = read_folded(args.folded)
    if root.count == 0:
        sys.exit("flame_svg: no samples in %s" % args.folded)
    with open(args.out, "w") as f:
        f.write(draw(root, args.title, args.min_share))
    print("flame_svg: %d samples into %s" % (root.count, args.out))


if __name__ == "__main__":
    main()
