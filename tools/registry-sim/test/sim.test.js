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

  // An answer cut mid-way: the headers announce the whole body, the client sees it end early.
  await sim.command({ op: 'script', method: 'POST', path: '/cut',
    answers: [{ json: { wsUrl: 'wss://registry.example/ws' }, cutAfter: 5 }] });
  const cut = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/cut', method: 'POST' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', () => {});
      res.on('close', () => resolve({ length: res.headers['content-length'], complete: res.complete,
        body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', () => {});
    req.end();
  });
  assert.deepStrictEqual(cut, { length: '37', complete: false, body: '{"wsU' });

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

test('WebSocket side: scripted hello_ack, waits, binary and oversize frames, closes', async () => {
  const sim = startSim();
  await sim.ready;
  const { port } = await sim.command({ op: 'listen' });
  const hello = JSON.stringify({ type: 'hello', deviceId: 'dev-a', sessionKey: 'k1' });
  const open = async (wsPath) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${wsPath}`);
    const got = [];
    ws.on('message', (m, binary) => got.push(binary ? { binary: m.toString('base64') } : m.toString()));
    await new Promise((resolve) => ws.once('open', resolve));
    return { ws, got };
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 100));

  const cases = [
    ['match', { type: 'hello_ack', deviceId: 'dev-a', sessionKey: 'k1' }],
    ['bare', { type: 'hello_ack' }],
    ['mismatch_device', { type: 'hello_ack', deviceId: 'dev-b', sessionKey: 'k1' }],
    ['mismatch_key', { type: 'hello_ack', deviceId: 'dev-a', sessionKey: 'k1x' }],
  ];
  for (const [mode, expected] of cases) {
    await sim.command({ op: 'ws_accept', path: '/' + mode, ack: { mode, repeat: 2, then: ['after'] } });
    const c = await open('/' + mode);
    c.ws.send(hello);
    await settle();
    assert.deepStrictEqual(c.got, [JSON.stringify(expected), JSON.stringify(expected), 'after'], mode);
    c.ws.terminate();
  }

  await sim.command({ op: 'ws_accept', path: '/late', ack: { mode: 'match', delay_ms: 300 } });
  const late = await open('/late');
  late.ws.send(hello);
  await settle();
  assert.deepStrictEqual(late.got, []);
  late.ws.send('ping');
  late.ws.send('ping');
  assert.strictEqual((await sim.command({ op: 'ws_wait', type: 'ping', count: 2 })).met, true);
  assert.strictEqual((await sim.command({ op: 'ws_wait', type: 'metrics', timeout_ms: 50 })).met, false);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.strictEqual(late.got.length, 1);

  await sim.command({ op: 'ws_send', binary: Buffer.from([0xff, 0x7b]).toString('base64') });
  await sim.command({ op: 'ws_send', text: '{"n":{i}}', repeat: 3 });
  await sim.command({ op: 'ws_send_oversize', size: 1000 });
  await settle();
  assert.deepStrictEqual(late.got.slice(1, 5),
    [{ binary: Buffer.from([0xff, 0x7b]).toString('base64') }, '{"n":0}', '{"n":1}', '{"n":2}']);
  assert.strictEqual(late.got[5].length, 1000);

  const closed = new Promise((resolve) => late.ws.once('close', (code) => resolve(code)));
  await sim.command({ op: 'ws_close_bare' });
  assert.strictEqual(await closed, 1005);
  assert.strictEqual((await sim.command({ op: 'ws_wait', closed: true })).met, true);
  const { connections } = await sim.command({ op: 'ws_record' });
  assert.deepStrictEqual(connections[connections.length - 1].messages, [hello, 'ping', 'ping']);
  assert.strictEqual(connections[connections.length - 1].at.length, 3);

  const cut = await open('/late');
  const ended = new Promise((resolve) => cut.ws.once('close', (code) => resolve(code)));
  await sim.command({ op: 'ws_terminate' });
  assert.strictEqual(await ended, 1006);

  sim.child.stdin.end();
  await new Promise((resolve) => sim.child.on('exit', resolve));
});

function get(port, urlPath, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString() }));
      res.on('error', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString(), cut: true }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('model hub: ranges, If-Range, 416, scripted answers first, cut-off bodies', async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-hub-'));
  const file = path.join(dir, 'model.bin');
  fs.writeFileSync(file, '0123456789');
  const sim = startSim();
  await sim.ready;
  const { port } = await sim.command({ op: 'listen' });
  await sim.command({ op: 'hub_file', path: '/org/m/resolve/main/model.bin', file, etag: '"v1"' });
  const at = '/org/m/resolve/main/model.bin';

  const whole = await get(port, at, {});
  assert.deepStrictEqual([whole.status, whole.body, whole.headers.etag], [200, '0123456789', '"v1"']);
  const part = await get(port, at, { range: 'bytes=4-', 'if-range': '"v1"' });
  assert.deepStrictEqual([part.status, part.body, part.headers['content-range']],
    [206, '456789', 'bytes 4-9/10']);
  const other = await get(port, at, { range: 'bytes=4-', 'if-range': '"v0"' });
  assert.deepStrictEqual([other.status, other.body], [200, '0123456789']);
  const past = await get(port, at, { range: 'bytes=10-' });
  assert.deepStrictEqual([past.status, past.headers['content-range']], [416, 'bytes */10']);

  // Without validators nothing names the version, and a range is still honoured.
  const bare = '/org/m/resolve/main/bare.bin';
  await sim.command({ op: 'hub_file', path: bare, file });
  const unnamed = await get(port, bare, { range: 'bytes=4-' });
  assert.deepStrictEqual(
    [unnamed.status, unnamed.body, unnamed.headers.etag, unnamed.headers['last-modified']],
    [206, '456789', undefined, undefined]);

  await sim.command({ op: 'script', method: 'GET', path: at, answers: [{ status: 503 }] });
  assert.strictEqual((await get(port, at, {})).status, 503);
  assert.strictEqual((await get(port, at, {})).status, 200);

  await sim.command({ op: 'hub_file', path: at, file, cutAfter: 3, chunkSize: 2 });
  const cut = await get(port, at, {}).catch(() => ({ cut: true, body: '' }));
  assert.ok(cut.cut || cut.body.length < 10);
  assert.strictEqual((await get(port, at, {})).body, '0123456789');

  sim.child.stdin.end();
  await new Promise((resolve) => sim.child.on('exit', resolve));
  fs.rmSync(dir, { recursive: true });
});
