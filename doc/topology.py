#!/usr/bin/env python3
"""Draws doc/msqlgate-topology.svg: clients, two msqlgate fronts, a
PostgreSQL primary and two hot standbys, and which way statements and
WAL go.  Run it after changing the picture:

    python3 doc/topology.py > doc/msqlgate-topology.svg

The test doc_topology_svg checks that the file is what this prints.
"""

W, H = 640, 390

BOXES = [
    # x, y, w, h, title, subtitle, fill
    (40, 20, 160, 46, "clients", "scripts, msqlsh, apps", "#eef2f7"),
    (240, 20, 160, 46, "clients", "read grants", "#eef2f7"),
    (440, 20, 160, 46, "clients", "of the second front", "#eef2f7"),
    (110, 110, 180, 50, "msqlgate", "--pg A,B,C --pg-standby B --pg-standby C", "#fff4d6"),
    (350, 110, 180, 50, "msqlgate", "own socket, own access list", "#fff4d6"),
    (40, 250, 170, 60, "n1: primary", "every write, catalog, DDL", "#dff0d8"),
    (235, 250, 170, 60, "n2: hot standby", "reads", "#d9edf7"),
    (430, 250, 170, 60, "n3: hot standby", "reads", "#d9edf7"),
]

ARROWS = [
    # x1, y1, x2, y2, colour, dashed
    (120, 66, 170, 110, "#555", False),
    (320, 66, 230, 110, "#555", False),
    (520, 66, 450, 110, "#555", False),
    (160, 160, 125, 250, "#3c763d", False),   # writes
    (240, 160, 300, 250, "#31708f", False),   # reads
    (270, 160, 480, 250, "#31708f", False),
    (400, 160, 140, 250, "#3c763d", False),
    (470, 160, 330, 250, "#31708f", False),
    (500, 160, 515, 250, "#31708f", False),
]

# WAL from the primary to each standby, under the boxes.
WAL = [[(125, 310), (125, 328), (320, 328), (320, 312)],
       [(125, 328), (515, 328), (515, 312)]]

LEGEND = [
    ("#3c763d", False, "writes, transactions, a writer's state-bound reads"),
    ("#31708f", False, "reads: read grants; a writer's plain selects after its last commit is replayed"),
    ("#8a6d3b", True, "streaming WAL (synchronous: a commit waits for one standby)"),
]


def esc(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'viewBox="0 0 {W} {H}" font-family="sans-serif">',
           '<defs><marker id="tip" markerWidth="8" markerHeight="8" refX="7" refY="4" '
           'orient="auto"><path d="M0,0 L8,4 L0,8 z" fill="#555"/></marker></defs>',
           f'<rect width="{W}" height="{H}" fill="white"/>']
    for x1, y1, x2, y2, colour, dashed in ARROWS:
        dash = ' stroke-dasharray="5,3"' if dashed else ""
        out.append(f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}" stroke="{colour}" '
                   f'stroke-width="1.5"{dash} marker-end="url(#tip)"/>')
    for points in WAL:
        d = " ".join(f"{x},{y}" for x, y in points)
        out.append(f'<polyline points="{d}" fill="none" stroke="#8a6d3b" stroke-width="1.5" '
                   'stroke-dasharray="5,3" marker-end="url(#tip)"/>')
    for x, y, w, h, title, sub, fill in BOXES:
        out.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="6" fill="{fill}" '
                   'stroke="#777"/>')
        out.append(f'<text x="{x + w / 2:g}" y="{y + 20}" text-anchor="middle" font-size="13" '
                   f'font-weight="bold">{esc(title)}</text>')
        out.append(f'<text x="{x + w / 2:g}" y="{y + 36}" text-anchor="middle" '
                   f'font-size="9">{esc(sub)}</text>')
    for i, (colour, dashed, text) in enumerate(LEGEND):
        y = 352 + i * 12
        dash = ' stroke-dasharray="5,3"' if dashed else ""
        out.append(f'<line x1="40" y1="{y - 3}" x2="70" y2="{y - 3}" stroke="{colour}" '
                   f'stroke-width="1.5"{dash}/>')
        out.append(f'<text x="78" y="{y}" font-size="9">{esc(text)}</text>')
    out.append("</svg>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
