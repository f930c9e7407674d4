#!/usr/bin/env python3
"""Makes a section 1 manual page from a program's --help text.

Usage: help-to-man.py PROGRAM VERSION DATE SECTIONS OUTPUT

PROGRAM is run with --help. Its first paragraph gives NAME, the "Usage:" line
SYNOPSIS, the "Positionals:", "Options:" and "Subcommands:" lists OPTIONS and
COMMANDS, and the paragraphs after the lists DESCRIPTION. SECTIONS is a roff
file with what --help does not say (EXIT STATUS, FILES, SEE ALSO and the
like), appended as it is.
"""

import re
import subprocess
import sys

LISTS = {"Positionals": "ARGUMENTS", "Options": "OPTIONS", "Subcommands": "COMMANDS"}


def escape(text):
    """Roff text: backslashes escaped, a dash that starts a word a minus."""
    text = text.replace("\\", "\\e")
    return re.sub(r"(^|[\s('\"\[,=/])(-+)", lambda m: m.group(1) + "\\-" * len(m.group(2)), text)


def literal(text):
    """A name typed as it stands: every dash a minus."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def line(text):
    """One input line: a leading dot or quote would be a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def term(entry, section):
    """The tag of a list entry: names bold, values italic."""
    if section == "ARGUMENTS":
        name = entry.split(" ")[0]
        return "\\fI%s\\fR" % literal(name)
    if section == "COMMANDS":
        return "\\fB%s\\fR" % literal(entry)
    words = entry.split(" ")
    names = ", ".join("\\fB%s\\fR" % literal(n) for n in words[0].split(","))
    rest = []
    for w in words[1:]:
        env = re.fullmatch(r"\(Env:(\w+)\)", w)
        rest.append("(environment: \\fB%s\\fR)" % env.group(1) if env else "\\fI%s\\fR" % escape(w))
    return " ".join([names] + rest)


def parse(help_text):
    lines = help_text.splitlines()
    lead, usage, lists, tail = [], "", {}, []
    section, entries = None, None
    for raw in lines:
        if raw.startswith("Usage:"):
            usage = raw[len("Usage:"):].strip()
            continue
        heading = re.fullmatch(r"(\w+):", raw)
        if heading and heading.group(1) in LISTS:
            section = LISTS[heading.group(1)]
            entries = lists.setdefault(section, [])
            continue
        if section is None:
            lead.append(raw)
        elif raw.startswith("  ") and entries is not None:
            body = raw.strip()
            if raw.startswith("    ") and entries:
                entries[-1][1].append(body)  # the description, on a line of its own
            else:
                entry, desc = re.fullmatch(r"(\S.*?)(?:\s{2,}(.*))?", body).groups()
                entries.append((entry, [desc] if desc else []))
        elif raw.strip():
            entries = None  # the text after the lists
            tail.append(raw)
        else:
            if entries is None and tail and tail[-1] != "":
                tail.append("")
    return lead, usage, lists, tail


def paragraphs(lines):
    out, cur = [], []
    for l in lines + [""]:
        if l.strip():
            cur.append(l.strip())
        elif cur:
            out.append(" ".join(cur))
            cur = []
    return out


def main():
    program, version, date, sections, output = sys.argv[1:6]
    help_text = subprocess.run([program, "--help"], check=True, capture_output=True,
                               text=True).stdout
    lead, usage, lists, tail = parse(help_text)
    lead = paragraphs(lead)
    if not lead or not usage or "OPTIONS" not in lists:
        sys.exit("help-to-man: no description, usage or options in the --help text")
    name = usage.split()[0]
    summary = lead[0].rstrip(".")
    summary = summary[:1].lower() + summary[1:]

    page = ['.TH %s 1 "%s" "%s %s" "User Commands"' % (name.upper(), date, name, version)]
    page += [".SH NAME", "%s \\- %s" % (name, escape(summary))]
    page += [".SH SYNOPSIS", ".B %s" % name]
    page.append(" ".join(re.sub(r"\[([^\]]+)\]", lambda m: "[\\fI%s\\fR]" % escape(m.group(1)), w)
                         for w in usage.split()[1:]))
    page.append(".SH DESCRIPTION")
    body = lead[1:] + paragraphs(tail)
    for i, p in enumerate([lead[0]] + body):
        if i:
            page.append(".PP")
        page.append(line(escape(p)))
    for section in ("ARGUMENTS", "OPTIONS", "COMMANDS"):
        if section not in lists:
            continue
        page.append(".SH " + section)
        for entry, desc in lists[section]:
            page += [".TP", term(entry, section), line(escape(" ".join(desc)))]
    with open(sections, encoding="utf-8") as f:
        page.append(f.read().rstrip("\n"))
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
