"""Writes the licence notice of a font from its own name table.

The font names its copyright holder and licence (name ids 0 and 13); the full text of the
SIL Open Font License 1.1 is taken from the "License: OFL-1.1" paragraph of a Debian
copyright file that carries it, since Debian's copyright file of a font can lag behind the
licence the font itself declares.

usage: font_licence.py FONT OFL_SOURCE OUTPUT
"""
import sys

from fontTools.ttLib import TTFont


def name(font, ident):
    for record in font["name"].names:
        if record.nameID == ident:
            return record.toUnicode()
    return ""


def ofl_text(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    out, inside = [], False
    for line in lines:
        if line.startswith("License: OFL-1.1"):
            inside = True
            continue
        if inside:
            if line and not line.startswith(" "):
                break
            text = line[1:] if line.startswith(" ") else line
            out.append("" if text == "." else text)
    return "\n".join(out).strip() + "\n"


def main():
    font_path, ofl_source, output = sys.argv[1:4]
    font = TTFont(font_path, lazy=True)
    notice = name(font, 0)
    licence = name(font, 13)
    if "Open Font License" not in licence:
        sys.exit(f"{font_path}: does not declare the SIL Open Font License")
    text = f"{notice}\n\n{licence}\n\nSIL OPEN FONT LICENSE Version 1.1 (OFL-1.1)\n\n{ofl_text(ofl_source)}"
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
