"""Writes the third-party notices of the program from the components the build links and ships.

Each component is named with its version and its project page, and counted under its licence;
then each distinct licence text follows once, with the components it covers. A text is either
one of the licences Debian installs in full under /usr/share/common-licenses (Apache-2.0, the
LGPL, ...), which a package's copyright file only points to, or the licence and copyright of the
package's own files as its copyright file states them; the packaging's own licences (debian/*,
build scripts) are left out. The fonts and icons compiled into the program are listed by the
program itself at the place of the line "@FONTS@" (it carries their notices already).

usage:
  notices.py write OUTPUT CPP          write the notices document, and CPP that embeds it
  notices.py check PROGRAM NOTICES     fail when PROGRAM loads a library no component names
"""
import os
import re
import subprocess
import sys

COMMON_LICENCES = "/usr/share/common-licenses"

# The program's own licence, named at the top of the document.
PRODUCT_LICENCE = ("OPC Lumvar itself is proprietary software, Copyright (c) 2026 Tolvenhart, licensed "
                   "under the OPC Lumvar licence agreement it was delivered with")

LICENCE_NAMES = {
    "MIT": "MIT License",
    "Apache-2.0": "Apache License 2.0",
    "LGPL-2.1": "GNU Lesser General Public License 2.1",
    "BSD-3-Clause": "BSD 3-Clause \"New\" or \"Revised\" License",
    "Zlib": "zlib License",
    "BSL-1.0": "Boost Software License 1.0",
    "public-domain": "Public domain",
}

# name, Debian package (version and copyright file), licence, project page, the shared libraries
# it brings (file name prefixes; none for header-only or static components), and where its text
# comes from: "common:<file>" for a licence Debian installs in full, "package" for the package's
# own copyright file ("package-until:<line start>": its text up to the first line that starts so,
# where a free-form file goes on to the packaging's own licences). The libraries after GLib, libsecret and GLFW come in through them.
COMPONENTS = [
    ("Dear ImGui", "libimgui-dev", "MIT", "https://github.com/ocornut/imgui", [], "package"),
    ("GLFW", "libglfw3", "Zlib", "https://www.glfw.org", ["libglfw"], "package"),
    ("libglvnd (OpenGL dispatch)", "libglvnd0", "MIT", "https://gitlab.freedesktop.org/glvnd/libglvnd",
     ["libGL.", "libOpenGL", "libGLX", "libGLdispatch", "libEGL"], "package"),
    ("OpenSSL", "libssl3", "Apache-2.0", "https://www.openssl.org", ["libssl", "libcrypto"], "common:Apache-2.0"),
    ("fmt", "libfmt9", "MIT", "https://fmt.dev", ["libfmt"], "package"),
    ("nlohmann_json", "nlohmann-json3-dev", "MIT", "https://github.com/nlohmann/json", [], "package"),
    ("stb", "libstb0", "MIT", "https://github.com/nothings/stb", ["libstb"], "package"),
    ("RE2", "libre2-9", "BSD-3-Clause", "https://github.com/google/re2", ["libre2"], "package"),
    ("libsecret", "libsecret-1-0", "LGPL-2.1", "https://gitlab.gnome.org/GNOME/libsecret", ["libsecret"],
     "common:LGPL-2.1"),
    ("GLib", "libglib2.0-0", "LGPL-2.1", "https://gitlab.gnome.org/GNOME/glib",
     ["libglib", "libgio", "libgobject", "libgmodule"], "common:LGPL-2.1"),
    ("Asio", "libasio-dev", "BSL-1.0", "https://think-async.com/Asio", [], "package"),
    # Through libsecret.
    ("libgcrypt", "libgcrypt20", "LGPL-2.1", "https://gnupg.org/software/libgcrypt/", ["libgcrypt"],
     "common:LGPL-2.1"),
    ("libgpg-error", "libgpg-error0", "LGPL-2.1", "https://gnupg.org/software/libgpg-error/", ["libgpg-error"],
     "common:LGPL-2.1"),
    # Through GLib.
    ("PCRE2", "libpcre2-8-0", "BSD-3-Clause", "https://github.com/PCRE2Project/pcre2", ["libpcre2"], "package"),
    ("libffi", "libffi8", "MIT", "https://sourceware.org/libffi/", ["libffi"], "package"),
    ("zlib", "zlib1g", "Zlib", "https://zlib.net", ["libz."], "package"),
    ("libmount (util-linux)", "libmount1", "LGPL-2.1", "https://github.com/util-linux/util-linux", ["libmount"],
     "common:LGPL-2.1"),
    ("libblkid (util-linux)", "libblkid1", "LGPL-2.1", "https://github.com/util-linux/util-linux", ["libblkid"],
     "common:LGPL-2.1"),
    ("libselinux", "libselinux1", "public-domain", "https://github.com/SELinuxProject/selinux", ["libselinux"],
     "package-until:" + "-" * 30),
    # Through GLFW.
    ("libX11", "libx11-6", "MIT", "https://gitlab.freedesktop.org/xorg/lib/libx11", ["libX11."], "package"),
    ("libxcb", "libxcb1", "MIT", "https://xcb.freedesktop.org", ["libxcb."], "package"),
    ("libXau", "libxau6", "MIT", "https://gitlab.freedesktop.org/xorg/lib/libxau", ["libXau"], "package"),
    ("libXdmcp", "libxdmcp6", "MIT", "https://gitlab.freedesktop.org/xorg/lib/libxdmcp", ["libXdmcp"], "package"),
    ("libbsd", "libbsd0", "BSD-3-Clause", "https://libbsd.freedesktop.org", ["libbsd"], "package"),
    ("libmd", "libmd0", "BSD-3-Clause", "https://www.hadrons.org/software/libmd/", ["libmd."], "package"),
]

# The C and C++ run time of the system the program runs on: not shipped with the program.
SYSTEM_RUNTIME = ["libc.", "libm.", "libstdc++", "libgcc_s", "ld-linux", "libdl.", "libpthread", "librt.",
                  "linux-vdso"]
# The sanitizers' run time: only a developer's build under the sanitizers loads it, and such a
# build is never shipped, so it has no notice to carry.
SANITIZER_RUNTIME = ["libasan.", "libubsan.", "liblsan.", "libtsan.", "libhwasan."]


def version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=False)
        return out.stdout.strip() or "unknown version"
    except OSError:
        return "unknown version"


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            # The texts indent their titles: only the blank lines around them go.
            return f.read().rstrip().lstrip("\n")
    except OSError:
        return None


def paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each a dict of field to value lines."""
    out = []
    for block in re.split(r"\n[ \t]*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key].append(line)
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = [value.strip()]
        if fields:
            out.append(fields)
    return out


def unfold(lines):
    """A field's continuation lines as text: the leading space off, a lone "." an empty line."""
    out = []
    for line in lines:
        line = line[1:] if line[:1] in (" ", "\t") else line
        out.append("" if line.strip() == "." else line.rstrip())
    return "\n".join(out).strip()


def package_text(package):
    """The licence of the package's own files: the copyright file's "Files: *" paragraph with its
    licence's text, or the whole file when it is not in the machine-readable form."""
    text = read(os.path.join("/usr/share/doc", package, "copyright"))
    if text is None:
        sys.exit(f"the copyright file of {package} is not installed")
    if not text.startswith("Format:"):
        return text
    paras = paragraphs(text)
    main = next((p for p in paras if "Files" in p and p["Files"][0].split() == ["*"]), None)
    if main is None:
        return text
    licence = main.get("License", [""])
    name = licence[0]
    body = unfold(licence[1:])
    if not body:
        standalone = next((p for p in paras if "Files" not in p and p.get("License", [""])[0] == name), None)
        body = unfold(standalone["License"][1:]) if standalone else ""
    if not body:
        return text
    copyright_lines = [main["Copyright"][0]] + [line.strip() for line in main["Copyright"][1:]]
    copyright_text = "\n".join(line for line in copyright_lines if line)
    return f"Copyright: {copyright_text}\n\n{body}"


def licence_text(package, source):
    if source.startswith("common:"):
        text = read(os.path.join(COMMON_LICENCES, source[len("common:"):]))
        if text is None:
            sys.exit(f"{COMMON_LICENCES}/{source[7:]} is not installed (package base-files)")
        return text
    if source.startswith("package-until:"):
        marker = source[len("package-until:"):]
        text = package_text(package)
        kept = []
        for line in text.splitlines():
            if kept and line.startswith(marker):
                break
            kept.append(line)
        return "\n".join(kept).rstrip()
    return package_text(package)


def document():
    out = ["# Third-party notices", "",
           f"{PRODUCT_LICENCE}. It is built from the components below, each under its own licence. This "
           "document must travel with the program; the About dialog opens it from \"Open source licences\".", "",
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
    for _, _, licence, _, _, _ in COMPONENTS:
        counts[LICENCE_NAMES[licence]] = counts.get(LICENCE_NAMES[licence], 0) + 1
    for name in sorted(counts):
        out.append(f"- {name}: {counts[name]}")
    out.append("")
    # One section per distinct text, in the order the components first use it.
    sections = []
    for name, package, licence, url, _, source in COMPONENTS:
        text = licence_text(package, source)
        entry = f"[{name} {version(package)}]({url})"
        for section in sections:
            if section["text"] == text and section["licence"] == licence:
                section["used_by"].append(entry)
                break
        else:
            sections.append({"licence": licence, "text": text, "used_by": [entry]})
    for section in sections:
        out += [f"### {LICENCE_NAMES[section['licence']]}", "", "Used by: " + ", ".join(section["used_by"]), "",
                "~~~~text", section["text"].replace("\n~~~~", "\n ~~~~"), "~~~~", ""]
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


def loaded(program):
    """Every shared library the program loads, its own and theirs, as the system's loader finds them."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    names = []
    for line in out.splitlines():
        first = line.strip().split(" ", 1)[0]
        if first:
            names.append(os.path.basename(first))
    return names


def check(program, notices):
    with open(notices, encoding="utf-8") as f:
        text = f.read()
    failures = []
    libraries = loaded(program)
    if not libraries:
        failures.append(f"{program} loads no shared library")
    for lib in libraries:
        if any(lib.startswith(p) for p in SYSTEM_RUNTIME + SANITIZER_RUNTIME):
            continue
        owners = [c for c in COMPONENTS if any(lib.startswith(p) for p in c[4])]
        if not owners:
            failures.append(f"{lib} is linked but belongs to no listed component")
            continue
        for name, *_ in owners:
            if f"[{name} " not in text:
                failures.append(f"{lib} is linked but {name} is not named")
    for name, *_ in COMPONENTS:
        if f"[{name} " not in text:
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
