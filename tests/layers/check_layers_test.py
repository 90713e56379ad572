#!/usr/bin/env python3
"""scripts/check-layers against small throw-away source trees and the real layer table."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def run(files, table=None):
    """Writes files (path -> text) under a temporary src/ and runs the checker on it."""
    with tempfile.TemporaryDirectory(prefix="check-layers-") as tmp:
        root = pathlib.Path(tmp) / "src"
        root.mkdir()
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        cmd = [sys.executable, str(CHECKER), str(root)]
        if table is not None:
            table_path = pathlib.Path(tmp) / "layers.txt"
            table_path.write_text(table, encoding="utf-8")
            cmd += ["--table", str(table_path)]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


class RealTable(unittest.TestCase):
    # (case, files, exit status, texts the output must hold)
    CASES = [
        ("upward include",
         {"config/x.cpp": '#include <string>\n#include "control/message.hpp"\n',
          "control/message.hpp": ""},
         1, ['src/config/x.cpp:2: config -> control ("control/message.hpp")']),
        ("sideways include without an allow line",
         {"net/dial.cpp": '#include "rules/rules.hpp"\n'},
         1, ["src/net/dial.cpp:1: net -> rules"]),
        ("generated header is scanned too",
         {"core/build_info.hpp.in": '#  include "app/cli.hpp"\n'},
         1, ["src/core/build_info.hpp.in:1: core -> app"]),
        ("folder the table does not place",
         {"extra/a.cpp": '#include "core/log.hpp"\n'},
         1, ["folder extra is on no level"]),
        ("own folder, lower levels, an allowed sideways edge, libraries and comments",
         {"rules/a.cpp": '#include "rules/geoip/geoip.hpp"\n#include "config/store.hpp"\n'
                         '#include "platform/x.hpp"\n#include "core/log.hpp"\n'
                         '#include "local.hpp"\n#include "boost/asio.hpp"\n'
                         '// #include "control/router.hpp"\n',
          "control/b.hpp": '#include "vpn/vpn_control.hpp"\n#include "monitor/m.hpp"\n'},
         0, ["check-layers: 6 includes in 2 files follow"]),
    ]

    def test_cases(self):
        for case, files, status, texts in self.CASES:
            with self.subTest(case):
                code, out = run(files)
                self.assertEqual(code, status, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_every_offence_is_listed(self):
        code, out = run({"api/a.hpp": '#include "control/message.hpp"\n',
                         "api/b.cpp": '#include "app/program.hpp"\n#include "api/a.hpp"\n'
                                      '#include "control/router.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("src/api/a.hpp:1: api -> control", out)
        self.assertIn("src/api/b.cpp:1: api -> app", out)
        self.assertIn("src/api/b.cpp:3: api -> control", out)
        self.assertIn("3 offences", out)


class MalformedTable(unittest.TestCase):
    CASES = [
        ("upward allow", "level: a\nlevel: b\nallow: b -> a\n", "not sideways"),
        ("folder on two levels", "level: a b\nlevel: b\n", "already on a level"),
        ("allow before its level", "allow: a -> b\nlevel: a b\n", "on no level"),
        ("unknown key", "levels: a\n", "want 'level:' or 'allow:'"),
        ("sideways cycle", "level: a b c\nallow: a -> b\nallow: b -> c\nallow: c -> a\n",
         "cycle: a -> b -> c -> a"),
    ]

    def test_cases(self):
        for case, table, text in self.CASES:
            with self.subTest(case):
                code, out = run({"a/x.cpp": ""}, table)
                self.assertEqual(code, 2, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
