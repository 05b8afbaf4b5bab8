#!/usr/bin/env python3
"""The include check against small planted trees."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_check  # noqa: E402


def plant(root, files):
    for rel, includes in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#pragma once\n")
            for inc in includes:
                f.write(f'#include "{inc}"\n')


ENGINE = "vantoro-engine/include/vantoro/engine/"
ENGINE_SRC = "vantoro-engine/src/"


class IncludeCheck(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as root:
            plant(root, files)
            return include_check.check(root)

    def test_layered_tree_passes(self):
        problems = self.check({
            "vantoro-util/include/vantoro/util/error.hpp": ["vantoro/util/other.hpp"],
            "vantoro-proto/include/vantoro/proto/seal.hpp": ["vantoro/util/error.hpp"],
            "vantoro-tls/src/tls.cpp": ["vantoro/version/identity.hpp", "vantoro/proto/seal.hpp"],
            ENGINE + "data/item.hpp": ["vantoro/util/error.hpp", "vantoro/engine/platform/file.hpp"],
            ENGINE + "session/options.hpp": ["vantoro/engine/data/item.hpp"],
            ENGINE_SRC + "session/options.cpp": ["vantoro/engine/session/options.hpp",
                                                 "vantoro/engine/step_report.hpp"],
            # The door gathers folders that include step_report.hpp beside it
            # without closing a cycle through it.
            ENGINE + "engine.hpp": ["vantoro/engine/data/item.hpp", "vantoro/engine/session/options.hpp"],
            # Private headers beside the sources, named from src/ or from their own folder.
            ENGINE_SRC + "data/rehash.hpp": ["vantoro/engine/data/item.hpp"],
            ENGINE_SRC + "data/rehash.cpp": ["data/rehash.hpp", "sink_threads.hpp"],
            ENGINE_SRC + "data/sink_threads.hpp": [],
            ENGINE_SRC + "session/receive.cpp": ["data/rehash.hpp", "blake3.h"],
            "vantoro-desktop/src/shell.cpp": ["vantoro/engine/engine.hpp",
                                              "vantoro/receive/client.hpp"],
            "testserver/tests/peer_test.cpp": ["vantoro/engine/engine.hpp", "support/scratch.hpp"],
        })
        self.assertEqual(problems, [])

    def test_cycle_through_a_private_header_fails(self):
        # session -> data through a header under src/, data -> session.
        problems = self.check({
            ENGINE_SRC + "session/receive.cpp": ["data/rehash.hpp"],
            ENGINE_SRC + "data/rehash.hpp": [],
            ENGINE_SRC + "data/rehash.cpp": ["vantoro/engine/session/options.hpp"],
            ENGINE + "session/options.hpp": [],
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("engine folders include each other: data, session", problems[0])
        self.assertIn('vantoro-engine/src/session/receive.cpp includes "data/rehash.hpp" '
                      "(vantoro/engine/data/rehash.hpp)", problems[0])

    def test_quoted_includes_are_read_from_the_including_file(self):
        # (what is planted, the one problem expected or None); every header
        # named is planted, as the compiler needs it to be there.
        desktop_src = "vantoro-desktop/src/"
        cases = [
            ("a private header beside the file", {
                desktop_src + "run/start.cpp": ["name_lists.hpp", "../../include/vantoro/desktop/run/a.hpp"],
                desktop_src + "run/name_lists.hpp": [],
                "vantoro-desktop/include/vantoro/desktop/run/a.hpp": [],
            }, None),
            ("folders that include each other through ../", {
                desktop_src + "link/open_link.cpp": ["../run/start.hpp"],
                desktop_src + "run/start.hpp": ["vantoro/desktop/link/open_link.hpp"],
                "vantoro-desktop/include/vantoro/desktop/link/open_link.hpp": [],
            }, 'desktop folders include each other: link, run\n'
               '  link -> run: vantoro-desktop/src/link/open_link.cpp includes "../run/start.hpp" '
               "(vantoro/desktop/run/start.hpp)"),
            ("the window past the worker's contract", {
                desktop_src + "run/run_worker.cpp": ["../../../vantoro-worker/include/vantoro/worker/wire/route.hpp"],
                "vantoro-worker/include/vantoro/worker/wire/route.hpp": [],
            }, "it reaches worker only through contract/"),
            ("a library above", {
                "vantoro-receive/src/lib/client.cpp": ["../../../vantoro-desktop/src/run/start.hpp"],
                desktop_src + "run/start.hpp": [],
            }, "of desktop, a library above it"),
            ("another library's sources", {
                desktop_src + "run/start.cpp": ["../../../vantoro-receive/src/lib/clashes.hpp"],
                "vantoro-receive/src/lib/clashes.hpp": [],
            }, "from the sources of receive, which offers only its include/ headers"),
            ("a name found nowhere is another project's", {
                "testserver/src/https_server.cpp": ["httplib.h"],
            }, None),
        ]
        for name, files, problem in cases:
            with self.subTest(name):
                problems = self.check(files)
                if problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(problem, problems[0])

    def test_cycle_through_a_third_folder_fails(self):
        # data -> session in a source file, session -> stream, stream -> data.
        problems = self.check({
            ENGINE_SRC + "data/dispatch.cpp": ["vantoro/engine/session/options.hpp"],
            ENGINE + "session/options.hpp": ["vantoro/engine/stream/frame.hpp"],
            ENGINE + "stream/frame.hpp": ["vantoro/engine/data/item.hpp"],
            ENGINE + "cc/ring.hpp": ["vantoro/engine/data/item.hpp"],
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("engine folders include each other: data, session, stream", problems[0])
        self.assertIn("vantoro-engine/src/data/dispatch.cpp includes vantoro/engine/session/options.hpp",
                      problems[0])
        self.assertNotIn("cc", problems[0].splitlines()[0])

    def test_top_level_header_joins_a_cycle(self):
        problems = self.check({
            ENGINE + "step_report.hpp": ["vantoro/engine/data/item.hpp"],
            ENGINE + "data/item.hpp": ["vantoro/engine/step_report.hpp"],
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("(top), data", problems[0])

    def test_cycle_between_desktop_folders_fails(self):
        # jobs -> link -> jobs, the desktop's records below both.
        desktop = "vantoro-desktop/include/vantoro/desktop/"
        problems = self.check({
            "vantoro-desktop/src/jobs/ticket_view.cpp": ["vantoro/desktop/link/safe_file_name.hpp",
                                                         "vantoro/desktop/records/job.hpp"],
            desktop + "link/open_link.hpp": ["vantoro/desktop/jobs/app_state.hpp",
                                             "vantoro/desktop/records/job.hpp"],
            "vantoro-desktop/src/run/start.cpp": ["vantoro/desktop/jobs/app_state.hpp"],
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("desktop folders include each other: jobs, link", problems[0])
        self.assertIn("vantoro-desktop/src/jobs/ticket_view.cpp includes vantoro/desktop/link/safe_file_name.hpp",
                      problems[0])
        self.assertNotIn("records", problems[0])

    def test_window_reaches_the_worker_only_through_its_contract(self):
        cases = [
            ("vantoro-desktop/src/run/run_worker.cpp", "vantoro/worker/contract/outcome.hpp", True),
            ("vantoro-desktop/src/run/run_worker.cpp", "vantoro/worker/wire/wire_route.hpp", False),
            ("vantoro-desktop/src/run/run_worker.cpp", "vantoro/worker/worker.hpp", False),
            ("vantoro-desktop/src/app/main.cpp", "vantoro/worker/worker.hpp", True),
            ("vantoro-worker/src/wire/wire_route.cpp", "vantoro/desktop/records/job.hpp", False),
            ("vantoro-desktop/src/jobs/pump.cpp", "vantoro/testserver/pki.hpp", False),
        ]
        for path, target, passes in cases:
            with self.subTest(path=path, target=target):
                problems = self.check({path: [target]})
                self.assertEqual(problems == [], passes, problems)

    def test_layer_above_reaching_past_the_engines_door_fails(self):
        cases = [
            # A private header, a public one the door is built from, a path
            # into the engine's folder, from sources, headers, tests and the
            # test server.
            ("vantoro-desktop/src/run/start.cpp", "vantoro/engine/data/rehash.hpp"),
            ("vantoro-receive/include/vantoro/receive/client.hpp", "vantoro/engine/ticket/ticket.hpp"),
            ("vantoro-desktop/tests/jobs_test.cpp", "../../vantoro-engine/src/data/rehash.hpp"),
            ("testserver/src/udp_server.cpp", "vantoro/engine/net/udp_io.hpp"),
            ("vantoro-engine/src/data/plan.cpp", "vantoro/engine/engine.hpp"),
        ]
        for path, target in cases:
            with self.subTest(path=path, target=target):
                problems = self.check({path: [target], ENGINE + "engine.hpp": []})
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(path, problems[0])
                self.assertIn("vantoro/engine/engine.hpp", problems[0])

    def test_library_including_one_above_it_fails(self):
        cases = [
            ("vantoro-util/src/util/clock.cpp", "vantoro/proto/seal.hpp"),
            ("vantoro-proto/src/util/clock.cpp", "vantoro/engine/data/item.hpp"),
            ("vantoro-proto/src/proto/seal.cpp", "vantoro/version/identity.hpp"),
            ("vantoro-version/src/rules.cpp", "vantoro/tls/client.hpp"),
            ("vantoro-tls/src/client.cpp", "vantoro/engine/data/item.hpp"),
            ("vantoro-engine/src/data/item.cpp", "vantoro/receive/client.hpp"),
            ("vantoro-receive/src/client.cpp", "vantoro/desktop/store/list.hpp"),
        ]
        for path, target in cases:
            with self.subTest(path=path, target=target):
                problems = self.check({path: [target]})
                self.assertEqual(len(problems), 1, problems)
                self.assertIn("a library above it", problems[0])

    def test_header_kept_in_another_librarys_folder_fails(self):
        problems = self.check({
            "vantoro-proto/include/vantoro/util/error.hpp": ["vantoro/util/other.hpp"],
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("a header of util kept in the proto library", problems[0])


if __name__ == "__main__":
    unittest.main()
