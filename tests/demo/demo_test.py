#!/usr/bin/python3
"""The demonstration as scripts/run.sh ends in it: scripts/demo.sh against the built program and
models already made (here without torch), with a registry and model hub on loopback under their
real names. Once with --keep behind a pipe, which must end with the script although the node and
the simulator go on (the kept folder is looked at, then both are stopped as the script says), and
once without, which must succeed and leave no demo folder behind.

Needs root and unshare (a private mount namespace maps the names to 127.0.0.1) and the test
peers' packages; exits 77 otherwise.

Environment: QUIL_SOURCE_DIR (the checkout), QUIL_BUILD_DIR (holds bin/quillon-dudo and
lib/quillon-dudo/runtime).
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ['QUIL_SOURCE_DIR']
BUILD = os.environ['QUIL_BUILD_DIR']
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'demo'))
import make_demo_chat  # noqa: E402

DEMO = os.path.join(SOURCE, 'scripts', 'demo.sh')
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:')
# Only catches a demonstration that hangs: it takes well under a minute on an idle machine.
HANG = 900


def cannot_run_here():
    if os.geteuid() != 0:
        return 'needs root: the demonstration maps names in a private mount namespace'
    if shutil.which('unshare') is None:
        return 'needs unshare'
    for peer in ('registry-sim', 'hpke-peer', 'tokenizer-reference'):
        if not os.path.isdir(os.path.join(SOURCE, 'tools', peer, 'node_modules')):
            return f'tools/{peer} is not installed (scripts/setup.sh)'
    return None


def wait_for_end(pid):
    """Waits until the process (not a child of this one) has ended."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], HANG)[0])
    finally:
        os.close(fd)


class Demonstration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.models = os.path.join(cls.tmp.name, 'models')
        make_demo_chat.demo_models_without_torch(cls.models)
        # The demo folders are made here, where the test can see what is left of them.
        cls.demo_tmp = os.path.join(cls.tmp.name, 'tmp')
        os.mkdir(cls.demo_tmp)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def demo(self, *args):
        env = dict(os.environ, TMPDIR=self.demo_tmp)
        # Its output is a pipe read to its end, as `scripts/run.sh | tee log` reads it.
        run = subprocess.run([DEMO, BUILD, '--models', self.models, *args], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=HANG)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, run.stdout + run.stderr)
        return run

    def left_behind(self):
        return [n for n in os.listdir(self.demo_tmp) if n.startswith('quillon-demo.')]

    def what_happened(self, run):
        """The script's output, and the end of the node's own output and trace in the folders a
        failed demonstration keeps: why a node stopped with an error shows only there."""
        parts = [run.stdout, run.stderr]
        for name in self.left_behind():
            folder = os.path.join(self.demo_tmp, name)
            for root, _, files in os.walk(folder):
                for file in files:
                    if file in ('node.log', 'trace.log'):
                        path = os.path.join(root, file)
                        with open(path, encoding='utf-8', errors='replace') as f:
                            lines = f.read().splitlines()[-60:]
                        parts.append(f'--- the end of {path}\n' + '\n'.join(lines))
        return '\n'.join(parts)

    def test_1_kept_node_and_registry_do_not_hold_the_pipe(self):
        run = self.demo('--keep')
        stop = re.search(r'^demo:   stop both:  kill -TERM (\d+) (\d+)$', run.stdout, re.M)
        self.assertIsNotNone(stop, run.stdout + run.stderr)
        pids = [int(p) for p in stop.groups()]
        try:
            if run.returncode != 0:
                self.fail(f'exit status {run.returncode}\n' + self.what_happened(run))
            self.assertIn('demo: every task, the status and both local API calls succeeded',
                          run.stdout)
            # The simulator's lines were shown, and are kept in the folder too.
            self.assertIn('demo: task 6 (plain, quillon-demo/topics-tiny)', run.stdout)
            [folder] = self.left_behind()
            folder = os.path.join(self.demo_tmp, folder)
            with open(os.path.join(folder, 'registry.log'), encoding='utf-8') as f:
                self.assertIn('demo: the node is ready', f.read())
            self.assertIn(f'then remove the demo folder (its keys, the node\'s data, trace and '
                          f'logs): rm -rf {folder}', run.stdout)
        finally:
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            for pid in pids:
                self.assertTrue(wait_for_end(pid), f'{pid} did not end after SIGTERM')
        with open(os.path.join(folder, 'node.log'), encoding='utf-8', errors='replace') as f:
            node_log = f.read()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, node_log)
        shutil.rmtree(folder)

    def test_2_without_keep_it_stops_the_node_and_removes_its_folder(self):
        run = self.demo()
        if run.returncode != 0:
            self.fail(f'exit status {run.returncode}\n' + self.what_happened(run))
        self.assertIn('demo: every task, the status and both local API calls succeeded',
                      run.stdout)
        self.assertIn('demo: the node stopped (exit status 0)', run.stdout)
        self.assertIn('demo: removed the demo folder ', run.stdout)
        self.assertEqual(self.left_behind(), [])


if __name__ == '__main__':
    why = cannot_run_here()
    if why:
        print('skipped: ' + why)
        sys.exit(77)
    unittest.main()
