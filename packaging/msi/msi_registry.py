#!/usr/bin/env python3
"""The installers' registry: what the modules' own registration writes, read
from a Wine prefix's registry files before and after regsvr32, becomes the
package's Registry table; the same reading compares what a package wrote with
what registration writes, and what an uninstall left behind.

  msi_registry.py generate --arch x64|x86 --version V --manifest FILE
                           --base SNAP --step BITS:MODULE=SNAP... --wxs OUT --table OUT
  msi_registry.py mend --built TABLE --intended TABLE
  msi_registry.py compare --base SNAP --left SNAP --right SNAP
  msi_registry.py leftovers --base SNAP --state SNAP [--keep HIVE\\KEY]...
  msi_registry.py value SNAP HIVE\\KEY [NAME]

A snapshot (SNAP) is a folder holding a copy of a prefix's system.reg
(HKLM) and user.reg (HKCU), taken after the server has written them.
"""

import argparse
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from xml.sax.saxutils import quoteattr

# ---- Wine's registry files ---------------------------------------------------

_ESCAPES = {"a": "\a", "b": "\b", "t": "\t", "n": "\n", "v": "\v", "f": "\f", "r": "\r", "e": "\x1b"}


def unescape(text):
    """Text as Wine's server writes it: backslash escapes, \\xHHHH (up to four
    hex digits) and octal for other characters."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out.append(c)
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2 :])
            if not m:
                raise ValueError(f"bad escape in {text!r}")
            out.append(chr(int(m.group(0), 16)))
            i += 2 + m.end(0)
        elif n in "01234567":
            m = re.match(r"[0-7]{1,3}", text[i + 1 :])
            out.append(chr(int(m.group(0), 8)))
            i += 1 + m.end(0)
        else:
            out.append(_ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def _closing_quote(text, start):
    """Index of the quote that ends the quoted text opening at `start`."""
    i = start + 1
    while i < len(text):
        if text[i] == "\\":
            i += 2
        elif text[i] == '"':
            return i
        else:
            i += 1
    raise ValueError(f"unterminated text: {text!r}")


@dataclass
class Value:
    name: str  # "" for the default value
    raw: str  # the data as the file writes it: its type and bytes, exactly

    @property
    def kind(self):
        if self.raw.startswith('"'):
            return "string"
        if self.raw.startswith('str(2):"'):
            return "expandable"
        if self.raw.startswith("dword:"):
            return "integer"
        if self.raw.startswith("hex:"):
            return "binary"
        return "other"

    def text(self):
        start = self.raw.index('"')
        return unescape(self.raw[start + 1 : _closing_quote(self.raw, start)])

    def number(self):
        return int(self.raw[len("dword:") :], 16)

    def data(self):
        hexes = self.raw[len("hex:") :].replace(",", "").replace("\\", "").split()
        return bytes.fromhex("".join(hexes))


@dataclass
class Key:
    path: str
    values: dict = field(default_factory=dict)  # lower-case name -> Value


def read_registry_file(path):
    """Keys by lower-case path. A key that the file lists only through its
    subkeys is not in the result; `key_exists` sees it."""
    keys = {}
    current = None
    lines = Path(path).read_text(encoding="utf-8", errors="surrogateescape").splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        # Long binary data goes on over several lines, each but the last
        # ending in a backslash.
        while line.endswith("\\") and not line.endswith('"') and i < len(lines):
            line = line[:-1] + lines[i].strip()
            i += 1
        if line.startswith("["):
            end = line.rindex("]")
            name = unescape(line[1:end])
            current = keys.setdefault(name.lower(), Key(name))
        elif current is not None and (line.startswith('"') or line.startswith("@=")):
            if line.startswith("@="):
                name, rest = "", line[2:]
            else:
                close = _closing_quote(line, 0)
                name, rest = unescape(line[1:close]), line[close + 1 :]
                if not rest.startswith("="):
                    raise ValueError(f"{path}: bad value line {line!r}")
                rest = rest[1:]
            current.values[name.lower()] = Value(name, rest)
    return keys


class Snapshot:
    """A prefix's registry: HKLM from system.reg, HKCU from user.reg."""

    def __init__(self, folder):
        folder = Path(folder)
        self.hives = {
            "HKLM": read_registry_file(folder / "system.reg"),
            "HKCU": read_registry_file(folder / "user.reg"),
        }
        self._all = {}
        for hive, keys in self.hives.items():
            names = set()
            for lower in keys:
                parts = lower.split("\\")
                for n in range(1, len(parts) + 1):
                    names.add("\\".join(parts[:n]))
            self._all[hive] = names

    def key_exists(self, hive, path):
        return path.lower() in self._all[hive]

    def subkeys_of(self, hive, path):
        prefix = path.lower() + "\\"
        return [k for k in self._all[hive] if k.startswith(prefix)]


@dataclass(frozen=True)
class Change:
    hive: str
    key: str  # as the later state spells it
    name: str | None  # None: the key itself
    before: str | None  # raw data; None: absent
    after: str | None

    def describe(self):
        where = f"{self.hive}\\{self.key}"
        if self.name is None:
            return f"key {where}: {'added' if self.after else 'removed'}"
        label = f"{where} [{self.name or '@'}]"
        return f"value {label}: {self.before or '(absent)'} -> {self.after or '(absent)'}"


def changes(old, new, hives=("HKLM", "HKCU")):
    """Every key added or removed and every value added, changed or removed."""
    found = []
    for hive in hives:
        a, b = old.hives[hive], new.hives[hive]
        for lower in sorted(set(a) | set(b)):
            ka, kb = a.get(lower), b.get(lower)
            key = (kb or ka).path
            if not old.key_exists(hive, lower) and new.key_exists(hive, lower):
                found.append(Change(hive, key, None, None, "key"))
            elif old.key_exists(hive, lower) and not new.key_exists(hive, lower):
                found.append(Change(hive, key, None, "key", None))
            va = ka.values if ka else {}
            vb = kb.values if kb else {}
            for name in sorted(set(va) | set(vb)):
                ra = va[name].raw if name in va else None
                rb = vb[name].raw if name in vb else None
                if ra != rb:
                    found.append(Change(hive, key, (vb.get(name) or va.get(name)).name, ra, rb))
    return found


def _under(key, prefix):
    return key.lower() == prefix.lower() or key.lower().startswith(prefix.lower() + "\\")


# Wine rewrites its own keys (fonts, devices) whenever it starts.
_WINE_OWN = ("Software\\Wine", "System")
_CLASSES = "Software\\Classes"
# The installer service's own bookkeeping of the products it installed. Its
# empty containers stay once made; what it keeps of a product does not.
_INSTALLER_OWN = ("Software\\Classes\\Installer",)
_INSTALLER_CONTAINERS = _INSTALLER_OWN + ("Software\\Microsoft\\Windows\\CurrentVersion\\Installer",)


def _wine_noise(change):
    return any(_under(change.key, p) for p in _WINE_OWN)


# ---- the package's Registry table ---------------------------------------------


@dataclass
class Row:
    id: str
    component: str
    key: str
    name: str | None  # None: a key of its own with no value ("*")
    kind: str  # string, expandable, integer, binary, key
    value: str  # the table's formatted text

    def table_line(self):
        name = "*" if self.name is None else self.name
        return "\t".join([self.id, "2", self.key, name, self.value, self.component])


def _escape_formatted(text):
    # Square brackets would be read as references.
    return re.sub(r"[\[\]]", lambda m: "[\\" + m.group(0) + "]", text)


def format_text(text, references):
    """`text` as formatted text, each occurrence of a path in `references`
    (path -> reference, matched without regard to case) replaced by its
    reference."""
    if not references:
        return _escape_formatted(text)
    paths = sorted(references, key=len, reverse=True)
    pattern = re.compile("|".join(re.escape(p) for p in paths), re.IGNORECASE)
    out = []
    last = 0
    for m in pattern.finditer(text):
        out.append(_escape_formatted(text[last : m.start()]))
        out.append(references[next(p for p in paths if p.lower() == m.group(0).lower())])
        last = m.end()
    out.append(_escape_formatted(text[last:]))
    return "".join(out)


def table_value(value, references):
    """The Registry table's text for a value: '#x' binary, '#' integer, '#%'
    expandable, and a leading '#' of a string doubled."""
    kind = value.kind
    if kind == "string":
        text = format_text(value.text(), references)
        if not text:
            raise ValueError(f"empty string value {value.name!r}: no table form")
        return kind, ("#" + text if text.startswith("#") else text)
    if kind == "expandable":
        return kind, "#%" + format_text(value.text(), references)
    if kind == "integer":
        n = value.number()
        return kind, "#" + str(n - (1 << 32) if n >= 1 << 31 else n)
    if kind == "binary":
        return kind, "#x" + value.data().hex()
    raise ValueError(f"value {value.name!r} of unsupported type: {value.raw}")


@dataclass
class Step:
    """One module registered: the component its keys belong to, and the
    snapshot after it."""

    component: str
    bits: int  # the module's bitness
    snapshot: Snapshot


def registry_rows(base, steps, references, wow64):
    """The rows that reproduce, through each component's registry view, what
    the steps wrote under HKEY_CLASSES_ROOT, in the order written. A value
    written by several steps belongs to the last one: the package writes
    each value once, with the data registration leaves."""
    owner = {}  # (key lower, name lower) -> (step index, key, Value)
    new_keys = {}  # key lower -> (step index, key)
    previous = base
    for index, step in enumerate(steps):
        for change in changes(previous, step.snapshot):
            if change.hive == "HKLM" and _under(change.key, _CLASSES) and not _wine_noise(change):
                if change.after is None:
                    raise ValueError(f"registration removed something: {change.describe()}")
                key = change.key
                if change.name is None:
                    new_keys.setdefault(key.lower(), (index, key))
                else:
                    value = step.snapshot.hives["HKLM"][key.lower()].values[change.name.lower()]
                    owner[(key.lower(), change.name.lower())] = (index, key, value)
            elif not _wine_noise(change) and change.after is not None:
                # Registration is expected to write only class registrations;
                # anything else must not be dropped without a word.
                raise ValueError(f"registration wrote outside the classes: {change.describe()}")
        previous = step.snapshot
    final = steps[-1].snapshot

    def view(index, key):
        """The key as the step's component writes it: its own view."""
        prefix = _CLASSES + "\\Wow6432Node"
        if wow64 and _under(key, prefix):
            if steps[index].bits != 32:
                raise ValueError(f"a 64-bit module wrote into the 32-bit view: {key}")
            return _CLASSES + key[len(prefix) :]
        return key

    rows = []
    for _, (index, key, value) in sorted(owner.items(), key=lambda item: item[1][0]):
        kind, text = table_value(value, references[steps[index].component])
        rows.append(Row("", steps[index].component, view(index, key), value.name, kind, text))
    # A key that registration made and left empty is a row of its own: made
    # at install, removed at uninstall.
    for lower, (index, key) in new_keys.items():
        k = final.hives["HKLM"].get(lower)
        if (k is None or not k.values) and not final.subkeys_of("HKLM", lower):
            rows.append(Row("", steps[index].component, view(index, key), None, "key", ""))
    for n, row in enumerate(rows, 1):
        row.id = f"reg{n:04d}"
    return rows


# ---- the package's source -----------------------------------------------------


@dataclass
class ManifestFile:
    bits: int
    feature: str  # Effect or Integration
    folder: str  # relative to the bitness's install folder, "" for itself
    name: str
    source: str
    module: bool  # registered: its registry rows go with its component


def read_manifest(path):
    """Lines: BITS FEATURE FOLDER|. NAME SOURCE [module]."""
    files = []
    for line in Path(path).read_text().splitlines():
        if not line.strip():
            continue
        parts = line.split("\t")
        bits, feature, folder, name, source = parts[:5]
        files.append(
            ManifestFile(
                int(bits), feature, "" if folder == "." else folder, name, source, parts[5:] == ["module"]
            )
        )
    return files


UPGRADE_CODE = "4B0A3A64-6A2E-4B7B-8B61-2C8B2B7E9D15"


def component_id(f):
    return f"x{f.bits}_{f.folder.replace('/', '_')}_{f.name}".replace("__", "_").replace("-", "_")


def file_id(f):
    return "F" + component_id(f)


def folder_id(bits, arch, folder=""):
    base = "INSTALLFOLDER" if (arch == "x64") == (bits == 64) else "INSTALLFOLDER_X86"
    if not folder:
        return base
    return base + "_" + re.sub(r"[^A-Za-z0-9_]", "_", folder).upper()


def install_paths(arch):
    """Each bitness's install folder on the target system, as registration
    under Wine sees it."""
    if arch == "x64":
        return {64: "C:\\Program Files\\Lumisect\\", 32: "C:\\Program Files (x86)\\Lumisect\\"}
    return {32: "C:\\Program Files\\Lumisect\\"}


def references_for(files, arch):
    """Per component: the module's path becomes its file reference, its
    folder the folder's property (which ends with a backslash, as the help
    folder does)."""
    paths = install_paths(arch)
    out = {}
    for f in files:
        if f.module:
            folder = paths[f.bits]
            out[component_id(f)] = {
                folder + f.name: f"[#{file_id(f)}]",
                folder: f"[{folder_id(f.bits, arch)}]",
            }
    return out


def write_wxs(path, arch, version, files, rows):
    attr = quoteattr
    bits_of = {64, 32} if arch == "x64" else {32}
    out = [
        '<?xml version="1.0" encoding="utf-8"?>',
        "<!-- Generated by packaging/msi/msi_registry.py from what the modules' own",
        "     registration writes; do not edit. -->",
        '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
        f'  <Product Id="*" Name="Lumisect" Language="1033" Version={attr(version)}'
        f' Manufacturer="Lumisect" UpgradeCode="{UPGRADE_CODE}">',
        '    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"'
        f' Description={attr("Lumisect video effect (" + arch + ")")}'
        ' Comments="A posterizing video effect for DirectShow and Media Foundation hosts"/>',
        '    <MajorUpgrade DowngradeErrorMessage="A newer version of Lumisect is already installed."/>',
        '    <Media Id="1" Cabinet="lumisect.cab" EmbedCab="yes"/>',
        '    <Property Id="ARPNOMODIFY" Value="1"/>',
        '    <Property Id="ARPCOMMENTS" Value="Video effect (DMO and Media Foundation transform)"/>',
        '    <Directory Id="TARGETDIR" Name="SourceDir">',
    ]

    def component(f, indent):
        cid = component_id(f)
        win64 = ' Win64="yes"' if f.bits == 64 else ""
        lines = [
            f'{indent}<Component Id="{cid}" Guid="*"{win64}>',
            f'{indent}  <File Id="{file_id(f)}" Name={attr(f.name)} Source={attr(f.source)}'
            ' KeyPath="yes"/>',
        ]
        for row in rows:
            if row.component != cid or row.kind == "key":
                continue
            # wixl writes binary data as text; the table is mended after.
            wix_type = {"string": "string", "integer": "integer", "binary": "binary"}.get(row.kind)
            if wix_type is None:
                continue
            value = row.value
            if row.kind == "integer":
                value = value[1:]
            elif row.kind == "binary":
                value = value[2:]
            elif value.startswith("##"):
                value = value[1:]
            name = f" Name={attr(row.name)}" if row.name else ""
            lines.append(
                f'{indent}  <RegistryValue Id="{row.id}" Root="HKLM" Key={attr(row.key)}{name}'
                f' Type="{wix_type}" Value={attr(value)}/>'
            )
        lines.append(f"{indent}</Component>")
        return lines

    for bits in sorted(bits_of, reverse=True):
        parent = "ProgramFiles64Folder" if bits == 64 else "ProgramFilesFolder"
        out.append(f'      <Directory Id="{parent}">')
        out.append(f'        <Directory Id="{folder_id(bits, arch)}" Name="Lumisect">')
        mine = [f for f in files if f.bits == bits]
        for f in mine:
            if not f.folder:
                out.extend(component(f, "          "))
        folders = sorted({f.folder for f in mine if f.folder})
        for folder in folders:
            indent = "          "
            closers = []
            for depth, part in enumerate(folder.split("/")):
                sub = "/".join(folder.split("/")[: depth + 1])
                out.append(f'{indent}<Directory Id="{folder_id(bits, arch, sub)}" Name={attr(part)}>')
                closers.append(f"{indent}</Directory>")
                indent += "  "
            for f in mine:
                if f.folder == folder:
                    out.extend(component(f, indent))
            out.extend(reversed(closers))
        out.append("        </Directory>")
        out.append("      </Directory>")
    out.append("    </Directory>")
    hosts = "32-bit and 64-bit hosts" if arch == "x64" else "32-bit hosts"
    features = [
        ("Effect", "Lumisect effect", "The effect, registered for " + hosts, 1),
        ("Integration", "Headers and type libraries", "For writing hosts of the effect", 1000),
    ]
    for fid, title, description, level in features:
        refs = [component_id(f) for f in files if f.feature == fid]
        if not refs:
            continue
        out.append(
            f'    <Feature Id="{fid}" Title={attr(title)} Description={attr(description)}'
            f' Level="{level}">'
        )
        out.extend(f'      <ComponentRef Id="{r}"/>' for r in refs)
        out.append("    </Feature>")
    out += ["  </Product>", "</Wix>", ""]
    Path(path).write_text("\n".join(out))


# ---- table files (msiinfo export / msibuild -i) --------------------------------

_TABLE_HEADER = ["Registry\tRoot\tKey\tName\tValue\tComponent_", "s72\ti2\tl255\tL255\tL0\ts72", "Registry\tRegistry"]


def write_table(path, rows):
    Path(path).write_text("\r\n".join(_TABLE_HEADER + [r.table_line() for r in rows]) + "\r\n")


def read_table(path):
    lines = Path(path).read_text().replace("\r\n", "\n").split("\n")
    return [tuple(line.split("\t")) for line in lines[3:] if line]


def mend(built_path, intended_path):
    """What wixl built must be the intended table but for the binary values it
    writes as text and the empty keys it cannot write."""
    built = {r[0]: r for r in read_table(built_path)}
    problems = []
    for row in read_table(intended_path):
        rid, root, key, name, value, component = row
        if name == "*" and value == "":
            if rid in built:
                problems.append(f"{rid}: an empty key wixl wrote itself")
            continue
        got = built.pop(rid, None)
        if got is None:
            problems.append(f"{rid}: missing from the built table")
        elif value.startswith("#x"):
            if got != (rid, root, key, name, value[2:], component):
                problems.append(f"{rid}: built {got}, intended {row}")
        elif got != row:
            problems.append(f"{rid}: built {got}, intended {row}")
    problems += [f"{rid}: not intended" for rid in built]
    return problems


# ---- checks of an installed prefix ---------------------------------------------


def class_changes(base, state):
    return {
        (c.key.lower(), (c.name or "").lower() if c.name is not None else None): c
        for c in changes(base, state, ("HKLM",))
        if _under(c.key, _CLASSES) and not any(_under(c.key, p) for p in _INSTALLER_OWN)
    }


def compare(base, left, right):
    """Differences between what two states hold under HKEY_CLASSES_ROOT
    beyond a common base: type and data of every value, and every key."""
    a, b = class_changes(base, left), class_changes(base, right)
    out = []
    for k in sorted(set(a) | set(b), key=str):
        ca, cb = a.get(k), b.get(k)
        if ca is None or cb is None or ca.after != cb.after or ca.key != cb.key:
            out.append(f"left:  {ca.describe() if ca else '(unchanged)'}")
            out.append(f"right: {cb.describe() if cb else '(unchanged)'}")
    return out


def leftovers(base, state, keep):
    """Everything a state holds beyond a base, and everything of the base it
    lost, in both hives, but for Wine's own keys and the kept keys."""
    def container(c):
        empty = c.name is None and c.after is not None and not state.subkeys_of(c.hive, c.key)
        return empty and c.hive == "HKLM" and any(_under(c.key, p) for p in _INSTALLER_CONTAINERS)

    return [
        c.describe()
        for c in changes(base, state)
        if not _wine_noise(c)
        and not container(c)
        and not any(c.hive == h and _under(c.key, k) for h, k in keep)
    ]


# ---- command line --------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--arch", choices=["x64", "x86"], required=True)
    g.add_argument("--version", required=True)
    g.add_argument("--manifest", required=True)
    g.add_argument("--base", required=True)
    g.add_argument("--step", action="append", default=[], help="BITS:MODULE=SNAPSHOT, in order")
    g.add_argument("--wxs", required=True)
    g.add_argument("--table", required=True)
    m = sub.add_parser("mend")
    m.add_argument("--built", required=True)
    m.add_argument("--intended", required=True)
    c = sub.add_parser("compare")
    c.add_argument("--base", required=True)
    c.add_argument("--left", required=True)
    c.add_argument("--right", required=True)
    lo = sub.add_parser("leftovers")
    lo.add_argument("--base", required=True)
    lo.add_argument("--state", required=True)
    lo.add_argument("--keep", action="append", default=[])
    v = sub.add_parser("value")
    v.add_argument("snapshot")
    v.add_argument("key")
    v.add_argument("name", nargs="?", default="")
    args = parser.parse_args(argv)

    try:
        if args.command == "generate":
            files = read_manifest(args.manifest)
            steps = []
            for step in args.step:
                which, _, snap = step.partition("=")
                bits, _, name = which.partition(":")
                found = [f for f in files if f.module and str(f.bits) == bits and f.name == name]
                if len(found) != 1:
                    raise ValueError(f"step {which}: no such module in the manifest")
                steps.append(Step(component_id(found[0]), found[0].bits, Snapshot(snap)))
            if not steps:
                raise ValueError("no registration step")
            rows = registry_rows(
                Snapshot(args.base), steps, references_for(files, args.arch), args.arch == "x64"
            )
            write_wxs(args.wxs, args.arch, args.version, files, rows)
            write_table(args.table, rows)
            print(f"msi_registry: {len(rows)} registry rows from {len(steps)} registrations")
            return 0
        if args.command == "mend":
            problems = mend(args.built, args.intended)
        elif args.command == "compare":
            problems = compare(Snapshot(args.base), Snapshot(args.left), Snapshot(args.right))
        elif args.command == "leftovers":
            keep = [tuple(k.split("\\", 1)) for k in args.keep]
            problems = leftovers(Snapshot(args.base), Snapshot(args.state), keep)
        else:
            hive, _, key = args.key.partition("\\")
            k = Snapshot(args.snapshot).hives[hive].get(key.lower())
            value = k.values.get(args.name.lower()) if k else None
            if value is None:
                return 1
            print(value.text() if value.kind in ("string", "expandable") else value.raw)
            return 0
    except (ValueError, OSError) as error:
        print(f"msi_registry: {error}", file=sys.stderr)
        return 2
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
