"""The installers' registry rows: Wine's registry files read, the rows that
registration's changes become, and the comparisons the installer test relies
on, on registry files small enough to read."""

import tempfile
import unittest
from pathlib import Path

import msi_registry as m

HEADER = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n"
CLSID = "{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}"
LIB = "{6211078C-CBB9-4DE8-A20E-7633EA68E547}"
DIR64 = "C:\\\\Program Files\\\\Lumisect\\\\"
DIR32 = "C:\\\\Program Files (x86)\\\\Lumisect\\\\"


class Prefix:
    """Snapshots written from registry text: system.reg (HKLM) and, when
    given, user.reg (HKCU)."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.count = 0

    def snap(self, system, user=""):
        self.count += 1
        folder = Path(self._dir.name) / f"s{self.count}"
        folder.mkdir()
        (folder / "system.reg").write_text(HEADER + system)
        (folder / "user.reg").write_text(HEADER + user)
        return m.Snapshot(folder)

    def close(self):
        self._dir.cleanup()


BASE = (
    "[Software\\\\Classes\\\\CLSID\\\\{00000000-0000-0000-0000-000000000001}] 1\n@=\"other\"\n\n"
    "[Software\\\\Classes\\\\Typelib\\\\{00000000-0000-0000-0000-000000000002}\\\\1.0] 1\n"
    "@=\"other library\"\n\n"
    "[Software\\\\Wine\\\\Fonts] 1\n\"x\"=\"1\"\n\n"
)


def typelib(kind, folder, module="Lumisect.dll"):
    return (
        f"[Software\\\\Classes\\\\Typelib\\\\{LIB}\\\\1.0] 2\n@=\"Lumisect 1.0 Type Library\"\n\n"
        f"[Software\\\\Classes\\\\Typelib\\\\{LIB}\\\\1.0\\\\0\\\\{kind}] 2\n@=\"{folder}{module}\"\n\n"
        f"[Software\\\\Classes\\\\Typelib\\\\{LIB}\\\\1.0\\\\HELPDIR] 2\n@=\"{folder}\"\n\n"
    )


AFTER32 = (
    BASE
    + f"[Software\\\\Classes\\\\Wow6432Node\\\\CLSID\\\\{CLSID}\\\\InprocServer32] 2\n"
    f"@=\"{DIR32}Lumisect.dll\"\n\"ThreadingModel\"=\"Apartment\"\n\n"
    f"[Software\\\\Classes\\\\Wow6432Node\\\\CLSID\\\\{CLSID}\\\\Implemented Categories\\\\"
    "{B4550858-0EF7-40C6-BA73-8DFB4B018341}] 2\n\n"
    + typelib("win32", DIR32)
)
AFTER64 = (
    AFTER32
    + f"[Software\\\\Classes\\\\CLSID\\\\{CLSID}\\\\InprocServer32] 3\n"
    f"@=\"{DIR64}Lumisect.dll\"\n\"ThreadingModel\"=\"Apartment\"\n\n"
    "[Software\\\\Classes\\\\DirectShow\\\\MediaObjects\\\\CD5E2918] 3\n"
    "\"InputTypes\"=hex:76,69,64,73,00,00,10,00,80,00,00,aa,00,38,9b,71,59,55,59,32,\\\n"
    "  00,00,10,00\n\n"
    + typelib("win64", DIR64)
).replace(f"1.0\\\\HELPDIR] 2\n@=\"{DIR32}\"", f"1.0\\\\HELPDIR] 3\n@=\"{DIR64}\"")

FILES = [
    m.ManifestFile(64, "Effect", "", "Lumisect.dll", "x", True),
    m.ManifestFile(32, "Effect", "", "Lumisect.dll", "x", True),
]


def rows_for(prefix, base, steps):
    snaps = [m.Step(m.component_id(FILES[1 if bits == 32 else 0]), bits, prefix.snap(text)) for bits, text in steps]
    return m.registry_rows(prefix.snap(base), snaps, m.references_for(FILES, "x64"), wow64=True)


class ReadingRegistryFiles(unittest.TestCase):
    def setUp(self):
        self.prefix = Prefix()

    def tearDown(self):
        self.prefix.close()

    def test_escapes_and_continued_binary_data(self):
        snap = self.prefix.snap(
            "[Software\\\\A\\[x\\]\\\\B] 1\n"
            '"q\\"uote"="C:\\\\dir\\\\\\x00e9t\\x00e9"\n'
            "\"bin\"=hex:01,02,\\\n  03,ff\n"
            "\"n\"=dword:0000002a\n\"e\"=str(2):\"%SystemRoot%\\\\x\"\n"
        )
        key = snap.hives["HKLM"]["software\\a[x]\\b"]
        self.assertEqual(key.path, "Software\\A[x]\\B")
        self.assertEqual(key.values['q"uote'].text(), "C:\\dir\\\u00e9t\u00e9")
        self.assertEqual(key.values["bin"].data(), b"\x01\x02\x03\xff")
        self.assertEqual(key.values["n"].number(), 42)
        self.assertEqual((key.values["e"].kind, key.values["e"].text()), ("expandable", "%SystemRoot%\\x"))

    def test_keys_listed_only_through_subkeys_exist(self):
        snap = self.prefix.snap(AFTER32)
        self.assertTrue(snap.key_exists("HKLM", f"Software\\Classes\\Typelib\\{LIB}"))
        self.assertTrue(snap.key_exists("HKLM", f"software\\classes\\typelib\\{LIB.lower()}\\1.0\\0"))
        self.assertFalse(snap.key_exists("HKLM", "Software\\Classes\\Typelib\\{nothing}"))


class RowsFromRegistration(unittest.TestCase):
    def setUp(self):
        self.prefix = Prefix()
        self.rows = rows_for(self.prefix, BASE, [(32, AFTER32), (64, AFTER64)])
        self.by = {(r.component, r.key, r.name): r for r in self.rows}

    def tearDown(self):
        self.prefix.close()

    def test_each_view_written_through_its_own_component(self):
        server = f"Software\\Classes\\CLSID\\{CLSID}\\InprocServer32"
        self.assertEqual(self.by[("x32_Lumisect.dll", server, "")].value, "[#Fx32_Lumisect.dll]")
        self.assertEqual(self.by[("x64_Lumisect.dll", server, "")].value, "[#Fx64_Lumisect.dll]")
        self.assertFalse([r for r in self.rows if "Wow6432Node" in r.key])

    def test_shared_value_written_once_with_the_last_registrations_data(self):
        helpdir = [r for r in self.rows if r.key.endswith("\\HELPDIR")]
        self.assertEqual([(r.component, r.value) for r in helpdir], [("x64_Lumisect.dll", "[INSTALLFOLDER]")])
        # The library's name, written alike by both, once too.
        names = [r for r in self.rows if r.key.endswith("\\1.0") and r.name == ""]
        self.assertEqual(len(names), 1)
        kinds = {r.key.rsplit("\\", 1)[1]: r.component for r in self.rows if "\\0\\" in r.key}
        self.assertEqual(kinds, {"win32": "x32_Lumisect.dll", "win64": "x64_Lumisect.dll"})

    def test_binary_data_and_empty_keys(self):
        inputs = [r for r in self.rows if r.name == "InputTypes"][0]
        self.assertEqual((inputs.kind, inputs.value), ("binary", "#x7669647300001000800000aa00389b715955593200001000"))
        empty = [r for r in self.rows if r.kind == "key"]
        self.assertEqual(len(empty), 1)
        self.assertTrue(empty[0].key.endswith("{B4550858-0EF7-40C6-BA73-8DFB4B018341}"))
        self.assertIn("\t*\t\t", empty[0].table_line())

    def test_refusals(self):
        cases = [
            ("a write outside the classes", 32, BASE + "[Software\\\\Vendor] 2\n\"x\"=\"1\"\n", "outside"),
            (
                "a 64-bit module in the 32-bit view",
                64,
                BASE + "[Software\\\\Classes\\\\Wow6432Node\\\\X] 2\n@=\"1\"\n",
                "32-bit view",
            ),
            ("an empty string", 32, BASE + "[Software\\\\Classes\\\\X] 2\n\"e\"=\"\"\n", "empty"),
            ("a multi-string", 32, BASE + "[Software\\\\Classes\\\\X] 2\n\"m\"=str(7):\"a\\0b\\0\"\n", "unsupported"),
        ]
        for what, bits, after, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(ValueError, message):
                    rows_for(self.prefix, BASE, [(bits, after)])

    def test_wines_own_keys_are_not_registration(self):
        noisy = AFTER32.replace('"x"="1"', '"x"="2"') + "[System\\\\Devices] 2\n\"d\"=\"1\"\n"
        rows = rows_for(self.prefix, BASE, [(32, noisy)])
        self.assertFalse([r for r in rows if "Wine" in r.key or r.key.startswith("System")])


class FormattedText(unittest.TestCase):
    def test_table_forms(self):
        refs = {"C:\\Program Files\\Lumisect\\Lumisect.dll": "[#F]", "C:\\Program Files\\Lumisect\\": "[DIR]"}
        cases = [
            ("path, other case", '"c:\\\\program files\\\\lumisect\\\\Lumisect.dll"', "[#F]"),
            ("folder", f'"{DIR64}"', "[DIR]"),
            ("brackets stay text", '"a[b]c"', "a[\\[]b[\\]]c"),
            ("leading hash doubled", '"#1"', "##1"),
            ("braces stay", f'"{CLSID}"', CLSID),
            ("negative integer", "dword:ffffffff", "#-1"),
            ("expandable", 'str(2):"%TEMP%"', "#%%TEMP%"),
        ]
        for what, raw, expected in cases:
            with self.subTest(what):
                self.assertEqual(m.table_value(m.Value("v", raw), refs)[1], expected)


class Comparisons(unittest.TestCase):
    def setUp(self):
        self.prefix = Prefix()
        self.base = self.prefix.snap(BASE)

    def tearDown(self):
        self.prefix.close()

    def test_compare_sees_type_and_data(self):
        as_binary = self.prefix.snap(AFTER64)
        as_text = self.prefix.snap(AFTER64.replace('"InputTypes"=hex:', '"InputTypes"="76,').replace("00,00,10,00\n", '00,00,10,00"\n'))
        self.assertEqual(m.compare(self.base, as_binary, self.prefix.snap(AFTER64)), [])
        self.assertTrue(m.compare(self.base, as_binary, as_text))
        missing_key = self.prefix.snap(AFTER64.replace("{B4550858-0EF7-40C6-BA73-8DFB4B018341}] 2\n\n", "{B4550858-0EF7-40C6-BA73-8DFB4B018341}] 2\n\"\"=\"x\"\n"))
        self.assertTrue(m.compare(self.base, as_binary, missing_key))

    def test_compare_leaves_out_the_installer_services_bookkeeping(self):
        booked = self.prefix.snap(AFTER64 + "[Software\\\\Classes\\\\Installer\\\\Products\\\\ABC] 4\n\"P\"=\"1\"\n")
        self.assertEqual(m.compare(self.base, self.prefix.snap(AFTER64), booked), [])

    def test_leftovers(self):
        settings = ("HKCU", "Software\\Quorvane")
        user = "[Software\\\\Quorvane\\\\Tovrin5\\\\Lumisect] 5\n\"Scale\"=dword:00000025\n"
        containers = "[Software\\\\Classes\\\\Installer\\\\Products] 5\n\n"
        clean = self.prefix.snap(BASE.replace('"x"="1"', '"x"="9"') + containers, user)
        self.assertEqual(m.leftovers(self.base, clean, [settings]), [])
        self.assertTrue(m.leftovers(self.base, clean, []))  # the settings, unless kept
        product = "[Software\\\\Classes\\\\Installer\\\\Products\\\\ABC] 5\n\"P\"=\"1\"\n"
        for what, text in [("a product's bookkeeping", BASE + product), ("a class key", AFTER32), ("a lost key", "")]:
            with self.subTest(what):
                self.assertTrue(m.leftovers(self.base, self.prefix.snap(text, user), [settings]))


class Mending(unittest.TestCase):
    def test_built_table_must_be_the_intended_but_for_binary_and_keys(self):
        rows = [
            m.Row("reg0001", "c", "Software\\Classes\\X", "", "string", "[#F]"),
            m.Row("reg0002", "c", "Software\\Classes\\X", "b", "binary", "#x0102"),
            m.Row("reg0003", "c", "Software\\Classes\\X\\E", None, "key", ""),
        ]
        with tempfile.TemporaryDirectory() as d:
            intended, built = Path(d) / "i.idt", Path(d) / "b.idt"
            m.write_table(intended, rows)
            wixl_rows = [
                m.Row("reg0001", "c", "Software\\Classes\\X", "", "string", "[#F]"),
                m.Row("reg0002", "c", "Software\\Classes\\X", "b", "binary", "0102"),
            ]
            m.write_table(built, wixl_rows)
            self.assertEqual(m.mend(built, intended), [])
            wixl_rows[0].value = "[#G]"
            m.write_table(built, wixl_rows + [m.Row("reg9999", "c", "K", "n", "string", "v")])
            problems = m.mend(built, intended)
            self.assertEqual(len(problems), 2, problems)


if __name__ == "__main__":
    unittest.main()
