#!/usr/bin/env python3
"""scripts/check-includes.py on small trees: what it must flag and what it must let pass."""
import importlib.util
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"
spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
check_includes = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_includes)

FLOORS = {"base": 0, "quic": 1, "app/src/low": 2, "app/src/mid": 3, "app/src/top": 4}
UNIT_ROOTS = ["app/src"]

# Files of a tree that breaks nothing: the app includes down the floors, by path from app/src and
# by a public base header.
CLEAN = {
    "base/include/velmora/base/error.hpp": "",
    "quic/include/velmora/quic/endpoint.hpp": '#include "velmora/base/error.hpp"\n',
    "app/src/low/table.hpp": '#include "velmora/base/error.hpp"\n',
    "app/src/low/table.cpp": '#include "low/table.hpp"\n',
    "app/src/mid/relay.hpp": '#include "low/table.hpp"\n',
    "app/src/mid/relay.cpp": '#include "mid/relay.hpp"\n#include "mid/flow.hpp"\n',
    "app/src/mid/flow.hpp": '#include <vector>\n#include "generated_elsewhere.hpp"\n',
    "app/src/top/session.cpp": '#include "mid/relay.hpp"\n#include "low/table.hpp"\n#include "velmora/quic/endpoint.hpp"\n',
}

CASES = [
    # (what, files added to CLEAN, a text the report must contain)
    ("an include up a floor", {"app/src/low/table.cpp": '#include "mid/relay.hpp"\n'},
     "app/src/low/table.cpp: includes mid/relay.hpp: app/src/low (floor 2) -> app/src/mid (floor 3)"),
    ("a library including a higher one's public header", {"base/src/log.cpp": '#include "velmora/quic/endpoint.hpp"\n'},
     "base/src/log.cpp: includes velmora/quic/endpoint.hpp: base (floor 0) -> quic (floor 1)"),
    ("two units of one folder including each other through their sources",
     {"app/src/mid/flow.cpp": '#include "mid/relay.hpp"\n'},
     "units include each other: app/src/mid/flow and app/src/mid/relay"),
    ("two units including each other by a sibling's bare name",
     {"app/src/mid/flow.hpp": '#include "relay.hpp"\n'},
     "units include each other: app/src/mid/flow and app/src/mid/relay"),
    ("a file outside every folder of the table", {"app/src/loose.cpp": ""}, "app/src/loose.cpp: in no folder"),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckIncludes(unittest.TestCase):
    def run_on(self, files, floors=FLOORS):
        with tempfile.TemporaryDirectory() as d:
            write_tree(pathlib.Path(d), files)
            return check_includes.check(pathlib.Path(d), floors, UNIT_ROOTS)

    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(self.run_on(CLEAN), [])

    def test_every_breach_is_reported(self):
        for what, change, expected in CASES:
            with self.subTest(what):
                problems = self.run_on({**CLEAN, **change})
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_a_sideways_include_between_two_folders_of_one_floor_is_reported(self):
        problems = self.run_on({**CLEAN, "app/src/mid2/other.hpp": "", "app/src/mid/relay.cpp": '#include "mid2/other.hpp"\n'},
                               floors={**FLOORS, "app/src/mid2": 3})
        self.assertEqual(problems, ["app/src/mid/relay.cpp: includes mid2/other.hpp: app/src/mid (floor 3) "
                                    "-> app/src/mid2 (floor 3) is not downward"])


if __name__ == "__main__":
    sys.exit(unittest.main())
