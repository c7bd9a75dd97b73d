#!/usr/bin/env python3
"""Every relative link in the Markdown pages leads to a file or folder of the
tree, and every #anchor to a heading of the page it names (GitHub's rule:
lower case, punctuation dropped, spaces as hyphens).

usage: docs_links_check.py SOURCE_DIR
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def pages(root):
    yield root / "README.md"
    yield from sorted((root / "doc").glob("*.md"))
    for name in ("bench/README.md", "tests/README.md"):
        if (root / name).exists():
            yield root / name


def outside_code(text):
    """The lines of a page that are not in a fenced code block."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
        elif not fenced:
            yield number, line


def anchors(path):
    found = set()
    for _, line in outside_code(path.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if match:
            slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    problems = []
    checked = 0
    for page in pages(root):
        for number, line in outside_code(page.read_text(encoding="utf-8")):
            # Code spans hold no links.
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # an absolute address
                checked += 1
                where = f"{page.relative_to(root)}:{number}: {target}"
                file_part, _, anchor = target.partition("#")
                linked = (page.parent / file_part).resolve() if file_part else page
                if not linked.exists():
                    problems.append(f"{where}: no such file")
                elif root not in linked.parents and linked != root:
                    problems.append(f"{where}: outside the tree")
                elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
                    problems.append(f"{where}: no heading for #{anchor}")
    for problem in problems:
        print(problem)
    print(f"{checked} links checked, {len(problems)} broken")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
