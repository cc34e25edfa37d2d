"""Writes the third-party notices of the program from the components the build links and ships.

Each component is named with its version, its project page and its licence; the licence text is
the component's own copyright file as the system that built the program installed it, so the
document always matches what was linked. The fonts and icons compiled into the program are listed
by the program itself at the place of the line "@FONTS@" (it carries their notices already).

usage:
  notices.py write OUTPUT CPP          write the notices document, and CPP that embeds it
  notices.py check PROGRAM NOTICES     fail when PROGRAM links a library no component names
"""
import os
import re
import subprocess
import sys

# name, Debian package (version and copyright file), licence name, project page, the shared
# libraries it brings (file name prefixes; none for header-only components)
COMPONENTS = [
    ("Dear ImGui", "libimgui-dev", "MIT License", "https://github.com/ocornut/imgui", ["libimgui"]),
    ("GLFW", "libglfw3", "zlib License", "https://www.glfw.org", ["libglfw"]),
    ("libglvnd (OpenGL dispatch)", "libglvnd0", "MIT License", "https://gitlab.freedesktop.org/glvnd/libglvnd",
     ["libGL.", "libOpenGL", "libGLX", "libGLdispatch", "libEGL"]),
    ("OpenSSL", "libssl3", "Apache License 2.0", "https://www.openssl.org", ["libssl", "libcrypto"]),
    ("fmt", "libfmt9", "MIT License", "https://fmt.dev", ["libfmt"]),
    ("nlohmann_json", "nlohmann-json3-dev", "MIT License", "https://github.com/nlohmann/json", []),
    ("stb", "libstb0", "MIT License", "https://github.com/nothings/stb", ["libstb"]),
    ("RE2", "libre2-9", "BSD 3-Clause \"New\" or \"Revised\" License", "https://github.com/google/re2", ["libre2"]),
    ("libsecret", "libsecret-1-0", "GNU Lesser General Public License 2.1",
     "https://gitlab.gnome.org/GNOME/libsecret", ["libsecret"]),
    ("GLib", "libglib2.0-0", "GNU Lesser General Public License 2.1", "https://gitlab.gnome.org/GNOME/glib",
     ["libglib", "libgio", "libgobject", "libgmodule"]),
    ("Asio", "libasio-dev", "Boost Software License 1.0", "https://think-async.com/Asio", []),
]

# The C and C++ run time of the system the program runs on: not shipped with the program.
SYSTEM_RUNTIME = ["libc.", "libm.", "libstdc++", "libgcc_s", "ld-linux", "libdl.", "libpthread", "librt."]


def version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=False)
        return out.stdout.strip() or "unknown version"
    except OSError:
        return "unknown version"


def licence_text(package):
    path = os.path.join("/usr/share/doc", package, "copyright")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return "The licence text was not installed with this component; see its project page."


def document():
    out = ["# Third-party notices", "",
           "OPC Lumvar is covered by the licence it was delivered under. It is built from the components "
           "below, each under its own licence. This document must travel with the program; the About "
           "dialog opens it from \"Open source licences\".", "",
           "## Fonts and icons", "", "@FONTS@", "",
           "## OPC UA information model", "",
           "The standard node identifiers, names and StatusCode tables compiled into OPC Lumvar are "
           "derived from the OPC Foundation's published information model and StatusCode data, "
           "Copyright (c) 2005-2024 The OPC Foundation, Inc., used under the OPC Foundation MIT "
           "License 1.00.", "",
           "## Mozilla Public License 2.0", "",
           "None of the components is under the Mozilla Public License 2.0; no source of a component was "
           "modified.", "",
           "## Linked components", ""]
    counts = {}
    for _, _, licence, _, _ in COMPONENTS:
        counts[licence] = counts.get(licence, 0) + 1
    for licence in sorted(counts):
        out.append(f"- {licence}: {counts[licence]}")
    out.append("")
    for name, package, licence, url, _ in COMPONENTS:
        out += [f"### {licence}", "", f"Used by: [{name} {version(package)}]({url})", "", "~~~~text",
                licence_text(package), "~~~~", ""]
    return "\n".join(out)


def replace(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def write(output, cpp):
    text = document()
    replace(output, text)
    data = text.encode("utf-8")
    rows = [", ".join(str(b) for b in data[i:i + 32]) for i in range(0, len(data), 32)]
    replace(cpp, "// Generated at build time by notices.py from the linked components.\n"
                 "#include <string_view>\n"
                 "namespace lumvar::app::shell {\n"
                 "namespace {\n"
                 "constexpr unsigned char kDocument[] = {\n" + ",\n".join(rows) + (",\n" if rows else "") + "0};\n"
                 "}  // namespace\n"
                 f"extern const std::string_view kLicenceNoticesDocument{{reinterpret_cast<const char*>(kDocument), {len(data)}}};\n"
                 "}  // namespace lumvar::app::shell\n")


def needed(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def check(program, notices):
    with open(notices, encoding="utf-8") as f:
        text = f.read()
    failures = []
    libraries = needed(program)
    if not libraries:
        failures.append(f"{program} names no shared library")
    for lib in libraries:
        if any(lib.startswith(p) for p in SYSTEM_RUNTIME):
            continue
        owners = [c for c in COMPONENTS if any(lib.startswith(p) for p in c[4])]
        if not owners:
            failures.append(f"{lib} is linked but belongs to no listed component")
            continue
        for name, *_ in owners:
            if f"Used by: [{name} " not in text:
                failures.append(f"{lib} is linked but {name} is not named")
    for name, *_ in COMPONENTS:
        if f"Used by: [{name} " not in text:
            failures.append(f"{name} is not named")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
