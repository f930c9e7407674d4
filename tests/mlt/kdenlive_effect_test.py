#!/usr/bin/env python3
"""Kdenlive's description of the filter against the filter's metadata (the
YAML file and what MLT reports for the registered service) and against the
form of an effect file that Kdenlive ships.

Usage: kdenlive_effect_test.py EFFECT_XML FILTER_YAML MELT SHIPPED_XML
(MELT runs with the caller's MLT_REPOSITORY and MLT_DATA)."""
import subprocess
import sys
import xml.etree.ElementTree as ET

import yaml

effect_xml, filter_yaml, melt, shipped_xml = sys.argv[1:5]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def structure(root):
    """Each element's path from the root, with the attributes it carries."""
    out = {}

    def walk(node, path):
        path = f"{path}/{node.tag}"
        out.setdefault(path, set()).update(node.attrib)
        for child in node:
            walk(child, path)

    walk(root, "")
    return out


effect = ET.parse(effect_xml).getroot()
shipped = structure(ET.parse(shipped_xml).getroot())
for path, attributes in structure(effect).items():
    check(path in shipped, f"{path} is not an element of Kdenlive's effect files")
    extra = attributes - shipped.get(path, set())
    check(not extra, f"{path} has attributes {sorted(extra)} that Kdenlive's files lack")

with open(filter_yaml, encoding="utf-8") as f:
    metadata = yaml.safe_load(f)
query = subprocess.run([melt, "-query", "filter=lumisect"], capture_output=True, text=True,
                       check=True).stdout
service = yaml.safe_load(query[query.index("---"):].split("...")[0])

check(effect.get("tag") == metadata["identifier"] == service["identifier"],
      "the effect's tag is not the filter's identifier")
check(effect.get("id") == "lumisect", "the effect's id is not lumisect")
check(effect.findtext("name"), "the effect has no name")

xml_params = {p.get("name"): p for p in effect.findall("parameter")}
for source, params in (("YAML", metadata["parameters"]), ("MLT", service["parameters"])):
    animated = {p["identifier"]: p for p in params if p.get("animation") is True}
    check(set(xml_params) == set(animated),
          f"Kdenlive names {sorted(xml_params)}, the {source} animated {sorted(animated)}")
    for name, p in xml_params.items():
        want = animated.get(name)
        if not want:
            continue
        check(p.get("type") == "animated", f"{name}: not an animated parameter")
        for attr, key in (("min", "minimum"), ("max", "maximum"), ("default", "default")):
            check(int(p.get(attr)) == int(want[key]),
                  f"{name}: {attr}={p.get(attr)}, the {source} {key} {want[key]}")
        check(p.findtext("name") == want["title"], f"{name}: title differs from the {source}")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print(f"Kdenlive's effect file agrees with the filter on {len(xml_params)} parameters")
