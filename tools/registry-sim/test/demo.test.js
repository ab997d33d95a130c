'use strict';
// The demonstration's printed command lines: each word, pasted into a shell, is the word the
// demonstration itself ran.

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { shellWord } = require('../demo');

test('a shown word reads back as itself in bash', () => {
  const words = [
    'http://127.0.0.1:8080/v1/chat/completions',
    '/tmp/quillon-demo.Ab12/data',
    '/tmp/a folder with blanks/local-api-token',
    JSON.stringify({ model: 'quillon-demo/chat-tiny',
      messages: [{ role: 'user', content: "What's $HOME? `id` \\ \"x\"" }] }),
    "it's",
    '',
  ];
  const line = words.map(shellWord).join(' ');
  const run = spawnSync('bash', ['-c', `printf '%s\\0' ${line}`], { encoding: 'utf8' });
  assert.strictEqual(run.status, 0, run.stderr);
  assert.deepStrictEqual(run.stdout.split('\0').slice(0, -1), words);
});
