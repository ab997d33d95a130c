#!/usr/bin/env node
// The registry side of the demonstration that scripts/run.sh starts: a registry and a model hub
// on loopback under their real names (the caller maps them to 127.0.0.1 and trusts the test
// authority), a node that registers, downloads and loads the two generated models, and a short
// run of plain and sealed tasks whose answers are printed as they come.
//
//   node demo.js --cert CHAIN.pem --key KEY.pem --onnx BUNDLE_DIR --gguf MODEL.gguf
//                --operator-key KEY --ports FILE [--ready-timeout S] [--task-timeout S]
//
// Once both servers listen, FILE gets the lines "registry=PORT" and "hub=PORT". The program ends
// with 0 when every task was answered, and with 1 and the reason otherwise. Lines for people go
// to standard output.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { SimServer } = require('./lib/servers');

const REGISTRY_HOST = 'registry.quillon.ai';
const HUB_HOST = 'huggingface.co';
const SUITE = 'hpke-p256-sha256-aes256gcm';
const OPERATOR_KEY_HEADER = 'x-edge-operator-key';
const ONNX_FILES = ['config.json', 'tokenizer.json', 'tokenizer_config.json', 'onnx/model.onnx'];

// What the registry sends, in order; ids are the models of assignment().
const TASKS = [
  { sealed: false, model: 'onnx', text: 'The match went to extra time before the home win' },
  { sealed: true, model: 'onnx', text: 'Shares fell sharply after the earnings call' },
  { sealed: false, model: 'gguf', text: 'Say hello.' },
  { sealed: true, model: 'gguf', text: 'Name three colours.' },
  { sealed: false, model: 'onnx', text: 'The new phone has a faster chip and a brighter screen' },
  { sealed: true, model: 'onnx', text: 'Doctors recommend more sleep and less sugar' },
];

const say = (text) => process.stdout.write('demo: ' + text + '\n');

function parseArgs(argv) {
  const out = { readyTimeout: 300, taskTimeout: 120 };
  const names = {
    '--cert': 'cert', '--key': 'key', '--onnx': 'onnx', '--gguf': 'gguf',
    '--operator-key': 'operatorKey', '--ports': 'ports',
    '--ready-timeout': 'readyTimeout', '--task-timeout': 'taskTimeout',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const name = names[argv[i]];
    if (!name || i + 1 >= argv.length) throw new Error('unknown or incomplete option ' + argv[i]);
    out[name] = argv[i + 1];
  }
  for (const k of ['cert', 'key', 'onnx', 'gguf', 'operatorKey', 'ports']) {
    if (!out[k]) throw new Error('missing option for ' + k);
  }
  out.readyTimeout = Number(out.readyTimeout);
  out.taskTimeout = Number(out.taskTimeout);
  return out;
}

function digests(file) {
  const bytes = fs.readFileSync(file);
  return {
    size: bytes.length,
    md5: crypto.createHash('md5').update(bytes).digest('hex'),
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
  };
}

// The two assigned models and the hub paths their files are served under.
function assignment(options, hubPort) {
  const base = (repo) => `https://${HUB_HOST}:${hubPort}/${repo}/resolve/main`;
  const files = [];
  const entry = (repo, name, file, type) => {
    const d = digests(file);
    files.push({ path: `/${repo}/resolve/main/${name}`, file });
    return { type, name, md5: d.md5, sha256: d.sha256, size: d.size };
  };
  const onnxRepo = 'quillon-demo/topics-tiny';
  const onnxFiles = ONNX_FILES.map((name) => entry(onnxRepo, name, path.join(options.onnx, name),
    name.endsWith('.onnx') ? 'model' : name.startsWith('tokenizer') ? 'tokenizer' : 'config'));
  const ggufRepo = 'quillon-demo/chat-tiny';
  const ggufName = path.basename(options.gguf);
  const ggufFiles = [entry(ggufRepo, ggufName, options.gguf, 'model')];
  const strip = (list) => list.map(({ type, name, md5, sha256 }) => ({ type, name, md5, sha256 }));
  const total = (list) => list.reduce((n, f) => n + f.size, 0);
  const models = {
    onnx: {
      modelId: onnxRepo,
      modelVersion: '1',
      taskType: 'iab_classify',
      inferenceFramework: 'onnx',
      inferenceKind: 'sequence_classification',
      modelUrl: base(onnxRepo),
      modelRepoId: onnxRepo,
      quantized: false,
      sizeBytes: total(onnxFiles),
      requiredFiles: strip(onnxFiles),
    },
    gguf: {
      modelId: ggufRepo,
      modelVersion: '1',
      taskType: 'chat',
      inferenceFramework: 'gguf',
      modelUrl: base(ggufRepo),
      modelRepoId: ggufRepo,
      quantized: false,
      sizeBytes: total(ggufFiles),
      requiredFiles: strip(ggufFiles),
      dudo: { contextTokens: 512, maxNewTokens: 16 },
    },
  };
  return { models, files };
}

// The answer to a registration the demonstration cannot go on with, or null: a wrong operator key
// as a real registry answers it, a device without a sealing key (the sealed tasks need it) as a
// refusal the node can explain.
function registrationProblem(entry, operatorKey) {
  if (entry.headers[OPERATOR_KEY_HEADER] !== operatorKey) {
    return { why: 'the operator key is missing or wrong', answer: { status: 401, json: {} } };
  }
  const refuse = (why) =>
    ({ why, answer: { json: { status: 'error', reason: 'sealed_delivery_required' } } });
  let body;
  try {
    body = JSON.parse(entry.body);
  } catch (e) {
    return { why: 'the body is not JSON', answer: { status: 400, json: {} } };
  }
  if (typeof body.deviceId !== 'string' || body.deviceId === '') {
    return { why: 'no deviceId', answer: { status: 400, json: {} } };
  }
  const device = body.device || {};
  const sealing = device.sealing || {};
  if (sealing.suite !== SUITE) return refuse('the device offers no sealing key of suite ' + SUITE);
  const key = Buffer.from(String(sealing.publicKey || ''), 'base64url');
  if (key.length !== 65 || key[0] !== 4) {
    return refuse('the offered public key is not an uncompressed P-256 point');
  }
  if (typeof sealing.keyId !== 'string' || sealing.keyId === '') {
    return refuse('the offered key has no keyId');
  }
  return null;
}

// With `sealed` the registry acknowledges sealed delivery: it then sends only sealed tasks, and
// the node refuses plain ones.
function registerAnswer(body, registryPort, sessionKey, models, sealed = true) {
  const answer = {
    status: 'ok',
    sessionKey,
    wsUrl: `wss://${REGISTRY_HOST}:${registryPort}/ws`,
    configSettings: { connection: { ping_interval_seconds: 30 } },
    slmConfig: [models.onnx, models.gguf],
    transport: { sessionHeader: true },
  };
  if (sealed) answer.sealing = { accepted: true, suite: SUITE, keyId: body.device.sealing.keyId };
  return answer;
}

// The length a sealed plaintext is padded to, as the node pads its answers.
function paddedLength(n) {
  if (n < 512) return 512;
  if (n < 65535) {
    let p = 1;
    while (p <= n) p *= 2;
    return Math.min(p, 65536);
  }
  return (Math.floor(n / 65536) + 1) * 65536;
}

function pad(text) {
  const bytes = Buffer.from(text, 'utf8');
  const out = Buffer.alloc(paddedLength(bytes.length + 1));
  bytes.copy(out);
  out[bytes.length] = 0x80;
  return out;
}

// tools/hpke-peer as a child process: one JSON line in, one out.
class SealPeer {
  constructor() {
    const script = path.join(__dirname, '..', 'hpke-peer', 'peer.mjs');
    this.child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const next = this.pending.shift();
      if (next) next(JSON.parse(line));
    });
  }

  ask(cmd) {
    return new Promise((resolve) => {
      this.pending.push(resolve);
      this.child.stdin.write(JSON.stringify(cmd) + '\n');
    });
  }

  close() {
    this.child.stdin.end();
  }
}

// "label (0.62)" for a classification, the text for a generation, else the JSON.
function summary(result) {
  if (!result) return '(no answer)';
  if (result.error) return 'error: ' + (result.errorMessage || 'unknown');
  const r = result.response;
  if (r && typeof r.text === 'string') return JSON.stringify(r.text);
  if (r && typeof r === 'object' && !Array.isArray(r)) {
    const scored = Object.entries(r).filter(([, v]) => typeof v === 'number');
    if (scored.length > 0) {
      const [label, score] = scored.reduce((a, b) => (b[1] > a[1] ? b : a));
      return `${label} (${score.toFixed(2)})`;
    }
  }
  return JSON.stringify(r);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function within(seconds, what, poll) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = poll();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${seconds} s`);
    await sleep(100);
  }
}

function jsonMessages(connection) {
  const out = [];
  for (const m of connection.messages) {
    if (typeof m !== 'string') continue;
    try {
      out.push(JSON.parse(m));
    } catch (e) {
      // pings and other texts
    }
  }
  return out;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const tls = { cert: options.cert, key: options.key };
  const registry = new SimServer('registry', { tls });
  const hub = new SimServer('hub', { tls });
  const registryPort = await registry.listen();
  const hubPort = await hub.listen();
  const { models, files } = assignment(options, hubPort);
  for (const f of files) hub.hub.set(f);

  const sessionKey = crypto.randomBytes(24).toString('base64url');
  let registered = null;
  let registrations = 0;
  registry.respond('POST', '/register', (entry) => {
    const problem = registrationProblem(entry, options.operatorKey);
    if (problem) {
      say('registration refused: ' + problem.why);
      return problem.answer;
    }
    const body = JSON.parse(entry.body);
    registered = body;
    registrations += 1;
    const sealed = registrations === 1;
    say(`registration from device ${body.deviceId} (sealing key ${body.device.sealing.keyId}) ` +
      `accepted; assigned ${models.onnx.modelId} and ${models.gguf.modelId}; ` +
      (sealed ? 'sealed delivery acknowledged' : 'plain delivery this time'));
    return { json: registerAnswer(body, registryPort, sessionKey, models, sealed) };
  });
  let events = 0;
  registry.respond('POST', '/events', () => {
    events += 1;
    return { json: {} };
  });
  registry.websocket().accept('/ws', [], { mode: 'match' });

  const tmp = options.ports + '.tmp';
  fs.writeFileSync(tmp, `registry=${registryPort}\nhub=${hubPort}\n`);
  fs.renameSync(tmp, options.ports);
  say(`registry on https://${REGISTRY_HOST}:${registryPort}, ` +
    `model hub on https://${HUB_HOST}:${hubPort}`);

  const peer = new SealPeer();
  const finish = async (code) => {
    peer.close();
    await registry.close();
    await hub.close();
    process.exit(code);
  };

  try {
    await within(options.readyTimeout, 'an accepted registration', () => registered);

    const ws = registry.websocket();
    let connection = await within(options.readyTimeout, 'the session', () => {
      const c = ws.connections[ws.connections.length - 1];
      return c && jsonMessages(c).some((m) => m.type === 'hello') ? c : null;
    });
    say('session open; the hello lists the models and their state');
    // The node reports readiness only when it changes after the acknowledgement (a pause, a
    // model that failed): the hello's model states tell whether it can serve.
    const hello = jsonMessages(connection).find((m) => m.type === 'hello');
    const states = (hello.slmConfig || []).map((m) => `${m.modelId}: ${m.status}`);
    say('models in the hello: ' + (states.length ? states.join(', ') : 'none'));
    if (!(hello.slmConfig || []).some((m) => m.status === 'idle')) {
      throw new Error('the node has no model ready');
    }
    // Give the acknowledgement a moment to reach the node before the first task.
    await new Promise((resolve) => setTimeout(resolve, 500));
    for (const m of jsonMessages(connection).filter((x) => x.type === 'hello_ack' && x.status)) {
      say('readiness report: ' + (m.errorMessage || m.status));
    }
    say('the node is ready');

    const downloads = hub.record.filter((r) => r.method === 'GET').length;
    say(`${downloads} file downloads from the hub, ${events} telemetry deliveries so far`);

    const deviceId = registered.deviceId;
    const sealing = registered.device.sealing;
    let failed = 0;
    // Sealed tasks first, while sealed delivery is in force; then the registry asks the node to
    // register again, answers without sealed delivery, and sends the plain tasks.
    const order = TASKS.filter((t) => t.sealed).concat(TASKS.filter((t) => !t.sealed));
    for (let i = 0; i < order.length; i++) {
      const task = order[i];
      if (!task.sealed && i > 0 && order[i - 1].sealed) {
        say('the registry asks the node to register again (reregister)');
        const before = ws.connections.length;
        connection.ws.send(JSON.stringify({ type: 'reregister', reason: 'demo', delay_jitter_ms: 0 }));
        connection = await within(options.readyTimeout, 'the new session', () => {
          const c = ws.connections[ws.connections.length - 1];
          return ws.connections.length > before && c &&
            jsonMessages(c).some((m) => m.type === 'hello') ? c : null;
        });
        await new Promise((resolve) => setTimeout(resolve, 500));
        say('new session open');
      }
      const model = models[task.model];
      const requestId = `demo-${i + 1}-${crypto.randomBytes(4).toString('hex')}`;
      const batch = {
        sessionKey,
        requests: [{ requestId, modelId: model.modelId, modelVersion: model.modelVersion,
          input: { text: task.text } }],
      };
      const seen = connection.messages.length;
      if (task.sealed) {
        const sealed = await peer.ask({
          op: 'seal_task', publicKey: sealing.publicKey, keyId: sealing.keyId, deviceId, sessionKey,
          requestId, plaintext: pad(JSON.stringify(batch)).toString('base64url'),
        });
        if (!sealed.frame) throw new Error('sealing failed: ' + JSON.stringify(sealed));
        connection.ws.send(JSON.stringify(Object.assign(sealed.frame, { type: 'sealed' })));
      } else {
        connection.ws.send(JSON.stringify(batch));
      }
      const reply = await within(options.taskTimeout, `the answer to task ${i + 1}`, () =>
        connection.messages.slice(seen).map((m) => {
          try { return JSON.parse(m); } catch (e) { return null; }
        }).find((m) => m && ((m.type === 'sealed_result' && m.requestId === requestId) ||
          (Array.isArray(m.requests) && m.requests.some((r) => r.requestId === requestId)))));
      let result;
      if (reply.type === 'sealed_result') {
        const opened =
          await peer.ask({ op: 'open_answer', requestId, nonce: reply.nonce, ct: reply.ct });
        if (!opened.ok) {
          throw new Error(`the sealed answer to task ${i + 1} does not open: ${opened.error}`);
        }
        result = JSON.parse(opened.json).requests.find((r) => r.requestId === requestId);
      } else {
        result = reply.requests.find((r) => r.requestId === requestId);
      }
      if (!result || result.error) failed += 1;
      say(`task ${i + 1} (${task.sealed ? 'sealed' : 'plain'}, ${model.modelId}): ` +
        `${JSON.stringify(task.text)} → ${summary(result)}`);
    }
    say((failed === 0 ? 'every task answered' : `${failed} tasks failed`) +
      `; ${events} telemetry deliveries`);
    await finish(failed === 0 ? 0 : 1);
  } catch (e) {
    say('stopped: ' + e.message);
    await finish(1);
  }
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write('demo: ' + (e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
  });
}

module.exports = { assignment, registrationProblem, registerAnswer, pad, summary, SealPeer, TASKS };
