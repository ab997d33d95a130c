#!/usr/bin/env node
// The registry side of the demonstration that scripts/run.sh starts: a registry and a model hub
// on loopback under their real names (the caller maps them to 127.0.0.1 and trusts the test
// authority), a node that registers, downloads and loads the two demo models, and a short run of
// plain and sealed tasks whose answers are printed as they come; then what an operator does
// next: the node's status, and one chat completion and one classification through its local API.
//
//   node demo.js --cert CHAIN.pem --key KEY.pem --onnx BUNDLE_DIR --gguf MODEL.gguf
//                --operator-key KEY --ports FILE --done FILE --program QUILLON_DUDO
//                --data DATA_DIR --local-api PORT --token-file FILE
//                [--ready-timeout S] [--task-timeout S]
//
// Once both servers listen, the ports FILE gets the lines "registry=PORT" and "hub=PORT". When
// the steps are over, the done FILE gets "ok", or "failed: " and the steps that failed; the
// servers stay up until SIGTERM or SIGINT, and the program then ends with 0 when every step
// succeeded and 1 otherwise. Lines for people go to standard output.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { spawn, spawnSync } = require('child_process');
const { SimServer } = require('./lib/servers');

const REGISTRY_HOST = 'registry.quillon.ai';
const HUB_HOST = 'huggingface.co';
const SUITE = 'hpke-p256-sha256-aes256gcm';
const OPERATOR_KEY_HEADER = 'x-edge-operator-key';
const ONNX_FILES = ['config.json', 'tokenizer.json', 'tokenizer_config.json', 'onnx/model.onnx'];

// What the registry sends, in order; `model` names a model of assignment(). `expect` is the
// answer a person would give: the topic for the classifier, for the chat model the answer
// scripts/demo_models.py trained it to give.
const TASKS = [
  { sealed: false, model: 'onnx', text: 'The match went to extra time before the home win',
    expect: 'sports' },
  { sealed: true, model: 'onnx', text: 'Shares fell sharply after the earnings call',
    expect: 'business & finance' },
  { sealed: false, model: 'gguf', text: 'Say hello.', expect: 'Hello! It is nice to meet you.' },
  { sealed: true, model: 'gguf', text: 'Name three colours.', expect: 'Red, green and blue.' },
  { sealed: false, model: 'onnx', text: 'The new phone has a faster chip and a brighter screen',
    expect: 'technology' },
  { sealed: true, model: 'onnx', text: 'Doctors recommend more sleep and less sugar',
    expect: 'health' },
];

// What is then asked of the node's local API, as a program on the machine asks it.
const LOCAL_CALLS = [
  { model: 'gguf', text: 'What is the capital of France?',
    expect: 'The capital of France is Paris.' },
  { model: 'onnx', text: 'The band played a sold out concert at the theatre',
    expect: 'arts & entertainment' },
];

const say = (text) => process.stdout.write('demo: ' + text + '\n');

function parseArgs(argv) {
  const out = { readyTimeout: 300, taskTimeout: 120 };
  const names = {
    '--cert': 'cert', '--key': 'key', '--onnx': 'onnx', '--gguf': 'gguf',
    '--operator-key': 'operatorKey', '--ports': 'ports', '--done': 'done',
    '--program': 'program', '--data': 'data', '--local-api': 'localApi',
    '--token-file': 'tokenFile', '--ready-timeout': 'readyTimeout', '--task-timeout': 'taskTimeout',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const name = names[argv[i]];
    if (!name || i + 1 >= argv.length) throw new Error('unknown or incomplete option ' + argv[i]);
    out[name] = argv[i + 1];
  }
  for (const k of ['cert', 'key', 'onnx', 'gguf', 'operatorKey', 'ports', 'done', 'program', 'data',
    'localApi', 'tokenFile']) {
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
      // room for the longest answer scripts/demo_models.py trains (CHAT_ANSWER_TOKENS)
      dudo: { contextTokens: 512, maxNewTokens: 32 },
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
    // The demonstration often runs right after a build, or beside one: other programs' CPU does
    // not make the node step aside here (heat, memory and the other lines still do).
    configSettings: {
      connection: { ping_interval_seconds: 30 },
      native: {
        guardrails: { thermal: { cpu_others_max_fraction: 1, cpu_total_max_fraction: 1 } },
      },
    },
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

// The best label and its score of a classification's response, or null.
function topLabel(response) {
  if (!response || typeof response !== 'object' || Array.isArray(response)) return null;
  const scored = Object.entries(response).filter(([, v]) => typeof v === 'number');
  if (scored.length === 0) return null;
  return scored.reduce((a, b) => (b[1] > a[1] ? b : a));
}

// What a person reads as the answer: the label of a classification, the text of a generation;
// null when the response is neither.
function answerOf(response) {
  if (response && typeof response.text === 'string') return response.text;
  const top = topLabel(response);
  return top ? top[0] : null;
}

// "label (0.62)" for a classification, the text for a generation, else the JSON.
function summary(result) {
  if (!result) return '(no answer)';
  if (result.error) return 'error: ' + (result.errorMessage || 'unknown');
  const r = result.response;
  if (r && typeof r.text === 'string') return JSON.stringify(r.text);
  const top = topLabel(r);
  if (top) return `${top[0]} (${top[1].toFixed(2)})`;
  return JSON.stringify(r);
}

// "1.9 MB", "712 kB", "243 B"
function size(bytes) {
  if (bytes >= 1e6) return (bytes / 1e6).toFixed(1) + ' MB';
  if (bytes >= 1e3) return Math.round(bytes / 1e3) + ' kB';
  return bytes + ' B';
}

// "1 telemetry delivery", "4 telemetry deliveries"
function counted(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// One line per file the hub sent: its name under the repository, size, time and rate.
function downloadLine({ path: route, size: total, start, sent, ms }) {
  const name = route.replace('/resolve/main/', '/').replace(/^\//, '');
  const time = ms >= 1000 ? (ms / 1000).toFixed(1) + ' s' : Math.max(1, Math.round(ms)) + ' ms';
  const rate = size(Math.round(sent / (Math.max(ms, 1) / 1000))) + '/s';
  const part = start > 0 ? ` from byte ${start}` : '';
  const cut = start + sent < total ? `, cut off at ${size(start + sent)} of ${size(total)}` : '';
  return `download ${name}: ${size(sent)}${part} in ${time} (${rate})${cut}`;
}

// A shell word as a person would type it: bare when it holds nothing the shell treats specially.
function shellWord(word) {
  return /^[A-Za-z0-9_.:\/=@%+-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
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

// The node rewrites its status files every 10 s while it serves: waits (30 s at most) for the
// first write after `since` (milliseconds since the epoch), so that the status counts every task.
async function statusWrittenAfter(options, since) {
  const file = path.join(options.data, 'public', 'status.json');
  for (let waited = 0; waited < 30000; waited += 200) {
    try {
      if (Date.parse(JSON.parse(fs.readFileSync(file, 'utf8')).updatedAt) > since) return true;
    } catch (e) {
      // not written yet, or replaced while read
    }
    await sleep(200);
  }
  return false;
}

// `quillon-dudo status` for the running node, as an administrator runs it; true when it printed
// the status.
function showStatus(options) {
  say(`$ QUIL_DATA_DIR=${shellWord(options.data)} ${shellWord(options.program)} status`);
  const run = spawnSync(options.program, ['status'], {
    env: Object.assign({}, process.env, { QUIL_DATA_DIR: options.data }), encoding: 'utf8',
    timeout: 30000,
  });
  const text = (run.stdout || '') + (run.stderr || '');
  process.stdout.write(text.replace(/^/gm, '    ').replace(/ +$/, ''));
  if (!text.endsWith('\n')) process.stdout.write('\n');
  return run.status === 0;
}

// One request to the node's local API with curl, as an OpenAI-style client sends it; the line is
// shown with the token read from its file, never with the token itself. Returns the reason the
// call failed, or null.
function callLocalApi(options, models, call) {
  const model = models[call.model];
  const chat = model.taskType === 'chat';
  const route = chat ? '/v1/chat/completions' : '/infer';
  const body = chat
    ? { model: model.modelId, messages: [{ role: 'user', content: call.text }] }
    : { model: model.modelId, text: call.text };
  const url = `http://127.0.0.1:${options.localApi}${route}`;
  const json = JSON.stringify(body);
  say(`$ curl -s ${url} \\\n` +
    '      -H "Content-Type: application/json" \\\n' +
    `      -H "Authorization: Bearer $(cat ${shellWord(options.tokenFile)})" \\\n` +
    `      -d ${shellWord(json)}`);
  // The same headers; the token goes to curl on its standard input, out of the process list.
  const token = fs.readFileSync(options.tokenFile, 'utf8').trim();
  const run = spawnSync('curl', ['-s', url, '-H', 'Content-Type: application/json', '-H', '@-',
    '-d', json], { input: `Authorization: Bearer ${token}\n`, encoding: 'utf8', timeout: 120000 });
  const text = (run.stdout || '').trim();
  if (text) process.stdout.write('    ' + text + '\n');
  if (run.error) return 'curl did not run: ' + run.error.message;
  if (run.status !== 0) return `curl ended with ${run.status} ${(run.stderr || '').trim()}`.trim();
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (e) {
    return 'the answer is not JSON';
  }
  if (answer.error) return answer.error.message || 'an error answer';
  const choice = Array.isArray(answer.choices) ? answer.choices[0] : null;
  const got = chat ? choice && choice.message && choice.message.content : answerOf(answer.response);
  if (typeof got !== 'string') return 'the answer holds no ' + (chat ? 'message' : 'label');
  if (got !== call.expect) {
    return `answered ${JSON.stringify(got)}, not ${JSON.stringify(call.expect)}`;
  }
  return null;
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
  hub.hub.onServed = (served) => say(downloadLine(served));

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
  const failed = [];
  let step = 'registration';
  try {
    await within(options.readyTimeout, 'an accepted registration', () => registered);

    step = 'session';
    const ws = registry.websocket();
    let connection = await within(options.readyTimeout, 'the session', () => {
      const c = ws.connections[ws.connections.length - 1];
      return c && jsonMessages(c).some((m) => m.type === 'hello') ? c : null;
    });
    say('session open; the hello lists the models and their state');
    // The node reports readiness only when it changes after the acknowledgement (a pause, a
    // model that failed): the hello's model states tell whether it can serve.
    step = 'model preparation';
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
    say(`${counted(downloads, 'file download', 'file downloads')} from the hub, ` +
      `${counted(events, 'telemetry delivery', 'telemetry deliveries')} so far`);

    const deviceId = registered.deviceId;
    const sealing = registered.device.sealing;
    // Sealed tasks first, while sealed delivery is in force; then the registry asks the node to
    // register again, answers without sealed delivery, and sends the plain tasks.
    const order = TASKS.filter((t) => t.sealed).concat(TASKS.filter((t) => !t.sealed));
    for (let i = 0; i < order.length; i++) {
      const task = order[i];
      if (!task.sealed && i > 0 && order[i - 1].sealed) {
        step = 'registering again';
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
      step = `task ${i + 1}`;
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
      const got = result && !result.error ? answerOf(result.response) : null;
      let note = '';
      if (!result || result.error) {
        failed.push(step);
      } else if (got !== task.expect) {
        failed.push(step);
        note = ` (a person would answer ${JSON.stringify(task.expect)})`;
      }
      say(`task ${i + 1} (${task.sealed ? 'sealed' : 'plain'}, ${model.modelId}): ` +
        `${JSON.stringify(task.text)} → ${summary(result)}${note}`);
    }
    say((failed.length === 0 ? 'every task answered'
      : `${counted(failed.length, 'task', 'tasks')} failed`) +
      `; ${counted(events, 'telemetry delivery', 'telemetry deliveries')}`);

    step = 'status';
    if (!(await statusWrittenAfter(options, Date.now()))) {
      say('the node has not rewritten its status for 30 s; it is shown as it stands');
    }
    if (!showStatus(options)) failed.push(step);
    for (const call of LOCAL_CALLS) {
      step = models[call.model].taskType === 'chat' ? 'local API chat completion'
        : 'local API classification';
      const why = callLocalApi(options, models, call);
      if (why) {
        say(`${step} failed: ${why}`);
        failed.push(step);
      }
    }
  } catch (e) {
    say(`stopped at the ${step}: ${e.message}`);
    failed.push(step);
  }
  peer.close();
  say(failed.length === 0 ? 'every task, the status and both local API calls succeeded'
    : 'failed: ' + failed.join(', '));
  const outcome = failed.length === 0 ? 'ok' : 'failed: ' + failed.join(', ');
  fs.writeFileSync(options.done + '.tmp', outcome + '\n');
  fs.renameSync(options.done + '.tmp', options.done);
  // The servers stay for the node until the caller is done with both.
  await new Promise((resolve) => {
    process.once('SIGTERM', resolve);
    process.once('SIGINT', resolve);
  });
  await registry.close();
  await hub.close();
  process.exit(failed.length === 0 ? 0 : 1);
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write('demo: ' + (e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
  });
}

module.exports = {
  assignment, registrationProblem, registerAnswer, pad, summary, answerOf, downloadLine, shellWord,
  SealPeer, TASKS, LOCAL_CALLS,
};
