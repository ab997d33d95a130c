#!/usr/bin/python3
"""The topic classifier the demonstration serves, as scripts/demo_models.py trains it and as the
node's own engine runs it: it reaches its accuracy on sentences kept out of its training, the same
run gives the same bytes, a second run reuses them, and every text the demonstration classifies
(tools/registry-sim/demo.js) gets the topic a person would pick. The chat model needs torch, which
the tests do without: its training is the demonstration's, not the suite's.

Environment: QUIL_SOURCE_DIR (the checkout), QUIL_PROGRAM (quillon-dudo), QUIL_RUNTIME_DIR (the
runtime folder dev-infer loads ONNX Runtime from).
"""
import hashlib
import json
import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ['QUIL_SOURCE_DIR']
SCRIPT = os.path.join(SOURCE, 'scripts', 'demo_models.py')
DRIVER = os.path.join(SOURCE, 'tools', 'registry-sim', 'demo.js')
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:')


def make(out):
    return subprocess.run(['/usr/bin/python3', SCRIPT, out, '--classifier-only'],
                          capture_output=True, text=True, timeout=300)


def digests(folder):
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, 'rb') as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


class DemoClassifier(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, 'models')
        cls.first = make(cls.out)
        cls.topics = os.path.join(cls.out, 'topics')

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_reaches_its_accuracy_on_held_out_sentences(self):
        self.assertEqual(self.first.returncode, 0, self.first.stdout + self.first.stderr)
        with open(os.path.join(self.topics, 'training.json'), encoding='utf-8') as f:
            report = json.load(f)
        self.assertGreaterEqual(report['heldOut'], 100)
        self.assertGreaterEqual(report['heldOutAccuracy'], 0.95)
        self.assertIn(f'{report["heldOutRight"]} of {report["heldOut"]} held-out sentences right',
                      self.first.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.out, 'chat')))

    def test_the_same_bytes_every_time_and_a_second_run_trains_nothing(self):
        made = digests(self.topics)
        for name in ('config.json', 'tokenizer.json', 'tokenizer_config.json', 'onnx/model.onnx'):
            self.assertIn(name, made)
        again = make(self.out)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn('reusing', again.stdout)
        self.assertNotIn('trained on', again.stdout)
        self.assertEqual(digests(self.topics), made)
        elsewhere = os.path.join(self.tmp.name, 'elsewhere')
        fresh = make(elsewhere)
        self.assertEqual(fresh.returncode, 0, fresh.stderr)
        self.assertIn('trained on', fresh.stdout)
        # training.json holds the training's time
        fresh_made = digests(os.path.join(elsewhere, 'topics'))
        self.assertEqual({k: v for k, v in fresh_made.items() if k != 'training.json'},
                         {k: v for k, v in made.items() if k != 'training.json'})

    def test_the_nodes_engine_gives_every_demo_text_its_topic(self):
        listed = subprocess.run(
            ['node', '-p', 'const d = require(process.argv[1]); '
             'JSON.stringify(d.TASKS.concat(d.LOCAL_CALLS))', DRIVER],
            capture_output=True, text=True, check=True)
        texts = [t for t in json.loads(listed.stdout) if t['model'] == 'onnx']
        self.assertGreaterEqual(len({t['expect'] for t in texts}), 5)  # every topic at least once
        for task in texts:
            with self.subTest(text=task['text']):
                run = subprocess.run(
                    [os.environ['QUIL_PROGRAM'], 'dev-infer', '--dir', self.topics,
                     '--task-type', 'iab_classify', '--kind', 'sequence_classification',
                     '--runtime-dir', os.environ['QUIL_RUNTIME_DIR'], '--cpu-only'],
                    input=task['text'] + '\n', capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, run.stdout + run.stderr)
                # the load line, then three runs of "TIME ms  ANSWER"
                last = run.stdout.splitlines()[-1]
                answer = json.loads(last[last.index('{'):])
                self.assertEqual(max(answer, key=answer.get), task['expect'], answer)


if __name__ == '__main__':
    unittest.main()
