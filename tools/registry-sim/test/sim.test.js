'use strict';
// The simulator's own control channel, as later tests rely on it: scripted answers in order,
// the record of requests, and the WebSocket side.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');

function startSim() {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'sim.js')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  let ready;
  const readyP = new Promise((resolve) => { ready = resolve; });
  lines.on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.event === 'ready') ready();
    if (waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  let next = 1;
  const command = (cmd) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify(Object.assign({ id }, cmd)) + '\n');
  });
  return { child, command, ready: readyP };
}

function post(port, urlPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, method: 'POST' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('scripted answers, fallback, record and WebSocket side', async () => {
  const sim = startSim();
  await sim.ready;
  const { port } = await sim.command({ op: 'listen' });
  await sim.command({ op: 'script', method: 'POST', path: '/register',
    answers: [{ status: 503, body: 'first' }, { json: { wsUrl: 'x' } }] });
  await sim.command({ op: 'fallback', method: 'POST', path: '/register', answer: { status: 418 } });

  assert.deepStrictEqual(await post(port, '/register', 'a'), { status: 503, body: 'first' });
  assert.deepStrictEqual(await post(port, '/register', 'b'), { status: 200, body: '{"wsUrl":"x"}' });
  assert.strictEqual((await post(port, '/register', 'c')).status, 418);
  assert.strictEqual((await post(port, '/other', '')).status, 404);
  const { requests } = await sim.command({ op: 'requests' });
  assert.deepStrictEqual(requests.map((r) => r.body), ['a', 'b', 'c', '']);

  await sim.command({ op: 'ws_accept', path: '/ws', send_on_open: ['hello_ack'] });
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?x=1`, { headers: { 'x-ql-session': 's' } });
  const first = await new Promise((resolve) => ws.once('message', (m) => resolve(m.toString())));
  assert.strictEqual(first, 'hello_ack');
  ws.send('ping');
  const second = new Promise((resolve) => ws.once('message', (m) => resolve(m.toString())));
  await sim.command({ op: 'ws_send', text: 'pong' });
  assert.strictEqual(await second, 'pong');
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  await sim.command({ op: 'ws_close', code: 4001, reason: 'bye' });
  assert.strictEqual(await closed, 4001);
  const { connections } = await sim.command({ op: 'ws_record' });
  assert.strictEqual(connections.length, 1);
  assert.strictEqual(connections[0].headers['x-ql-session'], 's');
  assert.deepStrictEqual(connections[0].messages, ['ping']);

  const bad = await sim.command({ op: 'nonsense' });
  assert.strictEqual(bad.ok, false);
  sim.child.stdin.end();
  await new Promise((resolve) => sim.child.on('exit', resolve));
});
