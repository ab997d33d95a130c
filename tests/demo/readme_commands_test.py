#!/usr/bin/python3
"""The README's commands that need nothing off this machine, as a new user types them: the
`dev-infer` examples (read from the README itself) on the demonstration's models, made here
without torch, and `scripts/run.sh`'s own options, which it answers or refuses before it installs
or builds anything.

Environment: QUIL_SOURCE_DIR (the checkout), QUIL_PROGRAM (quillon-dudo), QUIL_RUNTIME_DIR (the
runtime folder).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ['QUIL_SOURCE_DIR']
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'demo'))
import make_demo_chat  # noqa: E402

SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:')
RUN_SH = os.path.join(SOURCE, 'scripts', 'run.sh')


def readme_commands():
    """Every command of the README's sh blocks, continuation lines joined, comments dropped."""
    with open(os.path.join(SOURCE, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    out = []
    for block in re.findall(r'```sh\n(.*?)```', text, re.S):
        for command in block.replace('\\\n', ' ').splitlines():
            command = re.sub(r'\s+#\s.*$', '', command).strip()
            if command:
                out.append(' '.join(command.split()))
    return out


class DevInferExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.models = os.path.join(cls.tmp.name, 'demo-models')
        make_demo_chat.demo_models_without_torch(cls.models)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_dev_infer_example_runs_as_written(self):
        examples = [c for c in readme_commands() if ' dev-infer ' in c]
        self.assertEqual(len(examples), 2, examples)
        # The README's paths are those of a checkout after `scripts/run.sh`: its build, its
        # runtime folder, the models the demonstration made.
        swaps = [('build/bin/quillon-dudo', os.environ['QUIL_PROGRAM']),
                 ('build/lib/quillon-dudo/runtime/x86_64', os.environ['QUIL_RUNTIME_DIR']),
                 ('build/demo-models', self.models)]
        answers = {'topics': 'arts & entertainment', 'chat': 'Hello! It is nice to meet you.'}
        for example in examples:
            with self.subTest(example=example):
                command = example
                for written, here in swaps:
                    self.assertIn(written, command)
                    command = command.replace(written, here)
                run = subprocess.run(['bash', '-euo', 'pipefail', '-c', command], cwd=SOURCE,
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, run.stdout + run.stderr)
                # the load line, then runs of "TIME ms  ANSWER"
                last = run.stdout.splitlines()[-1]
                answer = json.loads(last[last.index('{'):])
                model = 'chat' if '/chat ' in command else 'topics'
                got = answer.get('text') if model == 'chat' else max(answer, key=answer.get)
                self.assertEqual(got, answers[model], run.stdout)


class RunScriptOptions(unittest.TestCase):
    def setUp(self):
        # Whatever set-up or the build would run first leaves its name here and fails.
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.ran = os.path.join(self.tmp.name, 'ran')
        stubs = os.path.join(self.tmp.name, 'bin')
        os.mkdir(stubs)
        for tool in ('dpkg-query', 'apt-get', 'sudo', 'npm', 'cmake', 'ninja', 'useradd',
                     'debootstrap', 'node', 'python3'):
            path = os.path.join(stubs, tool)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(f'#!/bin/sh\necho {tool} >> "{self.ran}"\nexit 1\n')
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=stubs + ':' + os.environ['PATH'])

    def run_sh(self, *args):
        return subprocess.run([RUN_SH, *args], env=self.env, capture_output=True, text=True,
                              timeout=120)

    def test_help_is_its_own(self):
        self.assertIn('scripts/run.sh --help', readme_commands())
        for flag in ('--help', '-h'):
            with self.subTest(flag=flag):
                run = self.run_sh(flag)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith('Usage: sudo scripts/run.sh [--keep]\n'),
                                run.stdout)
                self.assertIn('  --keep ', run.stdout)
                self.assertEqual(run.stderr, '')
        self.assertFalse(os.path.exists(self.ran))

    def test_an_unknown_option_is_refused_before_any_work(self):
        for args in (['--bogus'], ['--keep', '--bogus'], ['--bogus', '--keep'], ['-x']):
            with self.subTest(args=args):
                run = self.run_sh(*args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                bad = [a for a in args if a != '--keep'][0]
                self.assertTrue(run.stderr.startswith(f"run.sh: unknown option '{bad}'\n"),
                                run.stderr)
                self.assertIn('Usage: sudo scripts/run.sh', run.stderr)
                self.assertEqual(run.stdout, '')
        self.assertFalse(os.path.exists(self.ran), 'ran: ' + open(self.ran).read()
                         if os.path.exists(self.ran) else '')


if __name__ == '__main__':
    unittest.main()
