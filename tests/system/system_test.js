#!/usr/bin/env node
// The node as an administrator meets it: its Debian package installed with apt on a Debian 12
// booted under a real systemd (one boot, tests/system/container.js), serving a registry on the
// host's loopback, watched, updated through dpkg from a signed manifest, removed while it serves
// and purged.
//
//   node system_test.js --packages DIR --key PEM --models DIR [--root CACHED_ROOT]
//
// DIR holds quillon-dudo_V_amd64.deb and the next version's node package, both built with the
// public half of PEM as their update key (scripts/package.sh --for-tests). MODELS holds the
// generated test models (onnx/seqcls, gguf/chat.gguf). Ends with 0 when every check held, 1 with
// the first that did not, 77 (skipped) with the reason when this machine cannot boot the
// container.
//
// Inside the container the service's environment comes from its unit; the test adds what it
// needs with a drop-in (ai.quillon.dudo.service.d/test.conf): the test authority as the trust
// store and its issuing key among the pins, the registry's address, and a short watchdog time
// (45 s instead of the shipped 3 min) so that the stopped service is killed sooner. The names
// registry.quillon.ai, huggingface.co and updates.quillon.ai are 127.0.0.1 in the container's
// /etc/hosts; the container shares the host's network, where the simulator listens.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { Container, cannotBoot } = require('./container');

const sim = path.join(__dirname, '..', '..', 'tools', 'registry-sim');
const { SimServer } = require(path.join(sim, 'lib', 'servers'));
const { assignment, registerAnswer, pad, summary, SealPeer } = require(path.join(sim, 'demo'));

const SKIPPED = 77;
const SUITE = 'hpke-p256-sha256-aes256gcm';
const ARTIFACT = 'linux-amd64-deb';
const DATA = '/var/lib/quillon-dudo';
const PUBLIC = DATA + '/public';
const SERVICE = 'ai.quillon.dudo.service';
const TIMER = 'ai.quillon.dudo.watchdog.timer';
const TOOL = '/usr/lib/quillon-dudo/service-control';
const PACKAGES_INSIDE = '/srv/quillon-packages';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const started = Date.now();
const say = (text) =>
  process.stdout.write(`system [${((Date.now() - started) / 1000).toFixed(1)} s]: ${text}\n`);

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = { '--packages': 'packages', '--key': 'key', '--models': 'models',
      '--root': 'root' }[argv[i]];
    if (!name || i + 1 >= argv.length) throw new Error('unknown or incomplete option ' + argv[i]);
    out[name] = path.resolve(argv[i + 1]);
  }
  for (const k of ['packages', 'key', 'models']) {
    if (!out[k]) throw new Error('missing --' + k);
  }
  // Where scripts/setup.sh makes the root file system.
  out.root = out.root || path.join(process.env.QUIL_CACHE_DIR ||
    path.join(os.homedir(), '.cache', 'quillon-dudo'), 'debian12-root');
  return out;
}

function check(condition, what, detail = '') {
  if (!condition) throw new Error(what + (detail ? '\n' + detail : ''));
}

async function within(seconds, what, poll) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await poll();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${seconds} s`);
    await sleep(250);
  }
}

// ---- the test's certificate authority ------------------------------------------------------

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('openssl ' + args.join(' ') + ': ' + r.stderr);
  return r.stdout;
}

// A root, an issuing authority and one server certificate for the three names; the node trusts
// the root alone and pins the issuing authority's key, as scripts/demo.sh sets it up.
function makeAuthority(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const k of ['root', 'issuer', 'server']) {
    openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out',
      `${k}.key`], dir);
  }
  openssl(['req', '-x509', '-new', '-key', 'root.key', '-days', '2', '-subj',
    '/O=Quillon Dudo system test/CN=System Test Root', '-addext',
    'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-out', 'root.pem'], dir);
  fs.writeFileSync(path.join(dir, 'issuer.ext'), ['basicConstraints=critical,CA:TRUE,pathlen:0',
    'keyUsage=critical,keyCertSign,cRLSign', 'subjectKeyIdentifier=hash',
    'authorityKeyIdentifier=keyid:always'].join('\n') + '\n');
  openssl(['req', '-new', '-key', 'issuer.key', '-subj',
    '/O=Quillon Dudo system test/CN=System Test Issuing CA', '-out', 'issuer.csr'], dir);
  openssl(['x509', '-req', '-in', 'issuer.csr', '-CA', 'root.pem', '-CAkey', 'root.key',
    '-CAcreateserial', '-days', '2', '-extfile', 'issuer.ext', '-out', 'issuer.pem'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'), ['basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature', 'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:registry.quillon.ai,DNS:huggingface.co,DNS:updates.quillon.ai',
    'subjectKeyIdentifier=hash', 'authorityKeyIdentifier=keyid:always'].join('\n') + '\n');
  openssl(['req', '-new', '-key', 'server.key', '-subj',
    '/O=Quillon Dudo system test/CN=registry.quillon.ai', '-out', 'server.csr'], dir);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'issuer.pem', '-CAkey', 'issuer.key',
    '-CAcreateserial', '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  fs.writeFileSync(path.join(dir, 'chain.pem'), fs.readFileSync(path.join(dir, 'server.pem')) +
    fs.readFileSync(path.join(dir, 'issuer.pem')));
  const der = crypto.createPublicKey(fs.readFileSync(path.join(dir, 'issuer.pem')))
    .export({ type: 'spki', format: 'der' });
  return {
    chain: path.join(dir, 'chain.pem'),
    key: path.join(dir, 'server.key'),
    root: fs.readFileSync(path.join(dir, 'root.pem'), 'utf8'),
    pin: 'sha256/' + crypto.createHash('sha256').update(der).digest('base64'),
  };
}

// ---- the registry, the model hub and the update host ---------------------------------------

class Registry {
  constructor(tls, models) {
    this.registry = new SimServer('registry', { tls });
    this.hub = new SimServer('hub', { tls });
    this.models = models;
    this.sealedNext = true;
    this.registrations = [];
    this.peer = new SealPeer();
  }

  async start(operatorKey) {
    this.registryPort = await this.registry.listen();
    this.hubPort = await this.hub.listen();
    const { models, files } = assignment(this.models, this.hubPort);
    this.assigned = models;
    for (const f of files) this.hub.hub.set(f);
    this.sessionKey = crypto.randomBytes(24).toString('base64url');
    this.registry.respond('POST', '/register', (entry) => {
      if (entry.headers['x-edge-operator-key'] !== operatorKey) return { status: 401, json: {} };
      const body = JSON.parse(entry.body);
      const sealed = this.sealedNext && body.device && body.device.sealing &&
        body.device.sealing.suite === SUITE;
      this.registrations.push({ body, sealed, at: Date.now() });
      // The answer's settings keep other programs' CPU from making the node step aside: this
      // machine is busy with other work.
      return { json: registerAnswer(body, this.registryPort, this.sessionKey, models, sealed) };
    });
    this.registry.respond('POST', '/events', () => ({ json: {} }));
    this.registry.websocket().accept('/ws', [], { mode: 'match' });
  }

  ws() {
    return this.registry.websocket();
  }

  // The newest session whose hello lists a model as ready, opened after `since`.
  async readySession(since, seconds) {
    return within(seconds, 'a session whose hello lists the models as ready', () => {
      const c = this.ws().connections[this.ws().connections.length - 1];
      if (!c || c.closed || c.at.length === 0 || c.at[0] < since) return null;
      const hello = messages(c).find((m) => m.type === 'hello');
      if (!hello || !(hello.slmConfig || []).some((m) => m.status === 'idle')) return null;
      return c;
    });
  }

  // One task on the connection; the answer's result (opened when sealed).
  async task(connection, { sealed, model, text }, seconds = 120) {
    const registered = this.registrations[this.registrations.length - 1].body;
    const m = this.assigned[model];
    const requestId = `system-${crypto.randomBytes(6).toString('hex')}`;
    const batch = { sessionKey: this.sessionKey, requests: [{ requestId, modelId: m.modelId,
      modelVersion: m.modelVersion, input: { text } }] };
    const seen = connection.messages.length;
    if (sealed) {
      const s = registered.device.sealing;
      const frame = await this.peer.ask({ op: 'seal_task', publicKey: s.publicKey, keyId: s.keyId,
        deviceId: registered.deviceId, sessionKey: this.sessionKey, requestId,
        plaintext: pad(JSON.stringify(batch)).toString('base64url') });
      check(frame.frame, 'the task could be sealed', JSON.stringify(frame));
      connection.ws.send(JSON.stringify(Object.assign(frame.frame, { type: 'sealed' })));
    } else {
      connection.ws.send(JSON.stringify(batch));
    }
    const reply = await within(seconds, `the answer to ${requestId}`, () =>
      messages(connection, seen).find((x) => (x.type === 'sealed_result' && x.requestId === requestId) ||
        (Array.isArray(x.requests) && x.requests.some((r) => r.requestId === requestId))));
    if (reply.type === 'sealed_result') {
      const opened = await this.peer.ask({ op: 'open_answer', requestId, nonce: reply.nonce,
        ct: reply.ct });
      check(opened.ok, 'the sealed answer opens', JSON.stringify(opened));
      return { requestId, kind: 'sealed',
        result: JSON.parse(opened.json).requests.find((r) => r.requestId === requestId) };
    }
    return { requestId, kind: 'plain', result: reply.requests.find((r) => r.requestId === requestId) };
  }

  async close() {
    this.peer.close();
    await this.registry.close();
    await this.hub.close();
  }
}

function messages(connection, from = 0) {
  const out = [];
  for (const m of connection.messages.slice(from)) {
    if (typeof m !== 'string') continue;
    try {
      out.push(JSON.parse(m));
    } catch (e) {
      // pings
    }
  }
  return out;
}

// A signed envelope of the manifest, as the update host serves it.
function envelope(manifest, privateKey) {
  const bytes = Buffer.from(JSON.stringify(manifest));
  return JSON.stringify({ v: 1, manifest: bytes.toString('base64'),
    sig: crypto.sign(null, bytes, privateKey).toString('base64') });
}

// ---- the steps -------------------------------------------------------------------------------

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const why = cannotBoot(options.root);
  if (why) {
    process.stdout.write(`system: skipped: ${why}\n`);
    return SKIPPED;
  }
  const debs = fs.readdirSync(options.packages).filter((f) => /^quillon-dudo_.*\.deb$/.test(f)).sort(
    (a, b) => a.localeCompare(b, undefined, { numeric: true }));
  check(debs.length >= 2, `two node packages in ${options.packages}`, debs.join(', '));
  const [first, next] = [debs[0], debs[debs.length - 1]];
  const version = (name) => name.split('_')[1];
  const updateKey = crypto.createPrivateKey(fs.readFileSync(options.key));

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-system-'));
  const tls = makeAuthority(path.join(work, 'tls'));
  const operatorKey = 'quil-key-system-' + crypto.randomBytes(12).toString('hex');
  const registry = new Registry({ cert: tls.chain, key: tls.key }, {
    onnx: path.join(options.models, 'onnx', 'seqcls'), gguf: path.join(options.models, 'gguf', 'chat.gguf'),
  });
  await registry.start(operatorKey);
  say(`registry on 127.0.0.1:${registry.registryPort}, hub and update host on 127.0.0.1:${registry.hubPort}`);

  const hostsLine = '127.0.0.1 localhost registry.quillon.ai huggingface.co updates.quillon.ai\n';
  const dropIn = ['[Service]',
    'Environment=SSL_CERT_FILE=/etc/quillon-test/root.pem SSL_CERT_DIR=/etc/quillon-test/no-certs',
    `Environment=QUIL_REGISTRY_URL=https://registry.quillon.ai:${registry.registryPort}`,
    `Environment=QUIL_EXTRA_SPKI_PINS=${tls.pin} QUIL_TLS_PIN_MODE=enforce`,
    'WatchdogSec=45s', ''].join('\n');
  const container = new Container({
    root: options.root, work: path.join(work, 'container'), name: `quil-sys-${process.pid}`,
    binds: [{ host: options.packages, inside: PACKAGES_INSIDE, readOnly: true }],
    files: {
      '/etc/hosts': hostsLine,
      '/etc/quillon-test/root.pem': tls.root,
      '/etc/quillon-test/no-certs/.keep': '',
      '/etc/systemd/system/ai.quillon.dudo.service.d/test.conf': dropIn,
      // dpkg syncs every file it writes; on a busy machine that is most of an installation's
      // time, and this root is thrown away after the run.
      '/etc/dpkg/dpkg.cfg.d/unsafe-io-for-tests': 'force-unsafe-io\n',
    },
  });
  // What an earlier version left: a data folder of a user id without an account, open to all;
  // in it a state folder open to all with files of root's and of that user id and a link planted
  // in it, and a link planted where the models folder belongs.
  const upper = path.join(work, 'container', 'upper');
  const upperData = path.join(upper, DATA.slice(1));
  fs.mkdirSync(path.join(upperData, 'state'), { recursive: true });
  fs.mkdirSync(path.join(upper, 'etc', 'quillon-test', 'target-dir'), { recursive: true });
  fs.writeFileSync(path.join(upper, 'etc', 'quillon-test', 'target'), 'root only\n');
  fs.writeFileSync(path.join(upperData, 'state', 'left-by-root.json'), '{}');
  fs.writeFileSync(path.join(upperData, 'state', 'leftover.json'), '{}');
  fs.chownSync(path.join(upperData, 'state', 'leftover.json'), 4242, 4242);
  fs.symlinkSync('/etc/quillon-test/target', path.join(upperData, 'state', 'planted'));
  fs.symlinkSync('/etc/quillon-test/target-dir', path.join(upperData, 'models'));
  fs.chmodSync(path.join(upperData, 'state'), 0o777);
  fs.chownSync(upperData, 4242, 4242);
  fs.chmodSync(upperData, 0o777);
  fs.chmodSync(path.join(upper, 'etc', 'quillon-test', 'target'), 0o600);
  fs.chmodSync(path.join(upper, 'etc', 'quillon-test', 'target-dir'), 0o700);

  const stopAll = async () => {
    await container.stop().catch(() => {});
    await registry.close().catch(() => {});
  };
  process.on('SIGTERM', () => stopAll().then(() => process.exit(143)));

  const env = {
    DEBIAN_FRONTEND: 'noninteractive', SSL_CERT_FILE: '/etc/quillon-test/root.pem',
    SSL_CERT_DIR: '/etc/quillon-test/no-certs', QUIL_EXTRA_SPKI_PINS: tls.pin,
    QUIL_TLS_PIN_MODE: 'enforce', QUIL_REGISTRY_URL: `https://registry.quillon.ai:${registry.registryPort}`,
  };
  const sh = (line, opts = {}) => container.sh(line, Object.assign({ env }, opts));
  const mainPid = () => Number(container.property(SERVICE, 'MainPID'));
  const active = (unit) => container.run(['systemctl', 'is-active', unit], { check: false }).stdout.trim();
  const statOf = (p) => {
    const [mode, user, group, type] = sh(`stat -c '%a %U %G %F' '${p}'`).stdout.trim().split(' ');
    return { mode, user, group, type };
  };
  // The installed version, or '' when the package is not installed (removed, or never there).
  const installed = () => {
    const [state, v] = sh("dpkg-query -W -f '${db:Status-Status} ${Version}' quillon-dudo",
      { check: false }).stdout.trim().split(' ');
    return state === 'installed' ? v : '';
  };
  const diagnose = () => {
    const lines = [];
    try {
      lines.push('--- journal of the service', container.journal(SERVICE, 80));
      lines.push('--- trace', sh(`tail -n 60 ${PUBLIC}/trace.log`, { check: false }).stdout);
    } catch (e) {
      lines.push(String(e));
    }
    return lines.join('\n');
  };

  let failure = null;
  try {
    say('booting Debian 12 under systemd-nspawn');
    await container.boot();
    say(`the container runs systemd (${container.run(['systemctl', '--version']).stdout.split('\n')[0]})`);

    // ---- install -----------------------------------------------------------------------------
    sh('apt-get update -qq');
    say('apt-get update done');
    const install = sh(`apt-get install -y -q ${PACKAGES_INSIDE}/${first} 2>&1`);
    const fetched = (install.stdout.match(/^Fetched .*$/m) || ['nothing fetched'])[0];
    say(`apt-get installed ${first} (${fetched})`);
    check(installed() === version(first), 'the package is installed', install.stdout);
    const listed = sh('dpkg -L quillon-dudo').stdout.split('\n').filter(Boolean);
    await within(60, 'the service and the timer active', () =>
      active(SERVICE) === 'active' && active(TIMER) === 'active');
    check(sh('id -u _quillonedge', { check: false }).status === 0, 'the service account exists');
    const folders = {
      [DATA]: '755 root root', [`${DATA}/state`]: '700 _quillonedge _quillonedge',
      [`${DATA}/models`]: '700 _quillonedge _quillonedge', [PUBLIC]: '755 _quillonedge _quillonedge',
      [`${DATA}/secrets`]: '750 root _quillonedge', '/var/log/quillon-dudo': '755 root root',
    };
    for (const [folder, want] of Object.entries(folders)) {
      const st = statOf(folder);
      check(`${st.mode} ${st.user} ${st.group}` === want, `${folder} is ${want}`, JSON.stringify(st));
    }
    for (const leftover of ['state/left-by-root.json', 'state/leftover.json']) {
      check(statOf(`${DATA}/${leftover}`).user === '_quillonedge', `${leftover} was handed back`);
    }
    for (const [p, want] of [['/etc/quillon-test/target', '600 root'],
      ['/etc/quillon-test/target-dir', '700 root']]) {
      const st = statOf(p);
      check(`${st.mode} ${st.user}` === want, `the planted link to ${p} was not followed`, JSON.stringify(st));
    }
    say('installed: service and timer active, folders repaired, the planted link not followed');

    // ---- service-control against the real systemctl ----------------------------------------
    const tool = (...args) => container.run([TOOL, ...args], { check: false });
    const shown = tool('status', SERVICE);
    check(shown.status === 0 && shown.stdout.includes(`\tpid = ${mainPid()}\n`) &&
      shown.stdout.includes('\tactive state = active (running)\n'),
    "status names the running pid and systemd's states", shown.stdout + shown.stderr);
    check(tool('status', TIMER).status === 0, "status of the watcher's timer");
    let pid = mainPid();
    check(tool('kill', 'TERM', SERVICE).status === 0, 'kill TERM');
    await within(60, 'a new service process after kill TERM (Restart=always)', () =>
      active(SERVICE) === 'active' && mainPid() !== 0 && mainPid() !== pid);
    check(tool('stop', SERVICE).status === 0, 'stop');
    check(active(SERVICE) === 'inactive', 'stop stops the service');
    const stopped = tool('status', SERVICE);
    check(stopped.status === 3 && stopped.stdout.includes('\tstate = stopped\n'),
      'status of a stopped unit ends with 3 and says so', stopped.stdout + stopped.stderr);
    check(tool('kill', 'TERM', SERVICE).status === 3, 'kill of a stopped unit ends with 3');
    check(tool('start', SERVICE).status === 0, 'start');
    check(active(SERVICE) === 'active', 'start starts the service');
    check(tool('start', SERVICE).status === 0, 'a second start is done too');
    pid = mainPid();
    check(tool('restart', SERVICE).status === 0, 'restart');
    check(active(SERVICE) === 'active' && mainPid() !== pid, 'restart restarts');
    check(tool('stop', TIMER).status === 0 && active(TIMER) === 'inactive',
      'stop of the watcher stops its timer');
    check(tool('start', TIMER).status === 0 && active(TIMER) === 'active',
      'start of the watcher starts its timer');
    const refused = tool('stop', 'ssh.service');
    check(refused.status === 64 && /is not a unit of Quillon Dudo/.test(refused.stderr),
      'another unit is refused', refused.stderr);
    const macWords = /launchctl|launchd|LaunchDaemons|plist|bootstrap|kickstart/i;
    check(![shown, stopped, refused].some((x) => macWords.test(x.stdout + x.stderr)),
      "service-control speaks in systemd's words");
    say('service-control drove systemd: status, kill, stop, start, restart; refuses other units');

    // ---- configure and serve ---------------------------------------------------------------
    sh('quillon-dudo configure --operator-key -', { input: operatorKey + '\n' });
    let since = Date.now();
    const restart = sh('quillon-dudo service restart 2>&1');
    say('configured the operator key and restarted the service');
    let session = await registry.readySession(since, 300);
    const serviceUser = () => sh(`ps -o user= -p ${mainPid()}`, { check: false }).stdout.trim();
    check(serviceUser() === '_quillonedge', 'the service runs as _quillonedge', restart.stdout);
    const sealedAnswer = await registry.task(session, { sealed: true, model: 'onnx',
      text: 'Shares fell sharply after the earnings call' });
    check(sealedAnswer.result && !sealedAnswer.result.error, 'the sealed task is answered',
      JSON.stringify(sealedAnswer));
    say(`sealed task answered: ${summary(sealedAnswer.result)}`);
    registry.sealedNext = false;
    since = Date.now();
    session.ws.send(JSON.stringify({ type: 'reregister', reason: 'system test', delay_jitter_ms: 0 }));
    session = await registry.readySession(since, 120);
    const plainAnswer = await registry.task(session, { sealed: false, model: 'gguf', text: 'Say hello.' });
    check(plainAnswer.result && !plainAnswer.result.error, 'the plain task is answered',
      JSON.stringify(plainAnswer));
    say(`plain task answered: ${summary(plainAnswer.result)}`);
    check(registry.hub.record.filter((r) => r.method === 'GET').length >= 5, 'the models were downloaded');

    const status = sh('quillon-dudo status').stdout;
    check(/^\s*policy\s+.*— serving$/m.test(status), 'status says serving', status);
    // The public folder and its files: the service account's, readable by all, written by no
    // one else.
    const publicFiles = sh(`find ${PUBLIC} -mindepth 1 -printf '%P %m %u %g %y\\n'`).stdout
      .split('\n').filter(Boolean).map((l) => l.split(' '));
    for (const [name, mode, user, group, type] of publicFiles) {
      const want = type === 'd' ? '755' : '644';
      check(mode === want && user === '_quillonedge' && group === '_quillonedge',
        `public/${name} is ${want} _quillonedge`, `${mode} ${user} ${group}`);
    }
    check(publicFiles.some(([n]) => n === 'status.json') && publicFiles.some(([n]) => n === 'alive'),
      'status.json and alive in the public folder', JSON.stringify(publicFiles));
    say(`status: ${status.split('\n').find((l) => /^\s*policy/.test(l)).trim()}; ` +
      `${publicFiles.length} public files 0644 _quillonedge`);

    // ---- the journal of this run and the units' exposure -----------------------------------
    // The service's warnings, errors and notices reach the journal with their priority: the run
    // that registered and served tells its states there. systemd-analyze rates both units'
    // sandboxes. Both are printed (and kept in QUIL_SYSTEM_EVIDENCE_DIR when it is set).
    const invocation = container.property(SERVICE, 'InvocationID');
    const ofRun = `_SYSTEMD_INVOCATION_ID=${invocation}`;
    const runJournal = sh(`journalctl -q --no-pager -o short-iso ${ofRun}`).stdout;
    const notices = sh(`journalctl -q --no-pager -o cat -p notice..notice ${ofRun}`).stdout;
    check(/state: ready/.test(notices), 'the journal has the states of the run as notices', runJournal);
    const exposure = {};
    for (const unit of [SERVICE, 'ai.quillon.dudo.watchdog.service']) {
      const rated = sh(`systemd-analyze security --no-pager ${unit}`, { check: false });
      const overall = (rated.stdout.match(/Overall exposure level for .*$/m) || [''])[0];
      check(overall !== '', `systemd-analyze rates ${unit}`, rated.stdout + rated.stderr);
      exposure[unit] = rated.stdout;
      say(overall);
    }
    say(`the journal of this run (${runJournal.split('\n').filter(Boolean).length} lines):\n` +
      runJournal);
    if (process.env.QUIL_SYSTEM_EVIDENCE_DIR) {
      const dir = process.env.QUIL_SYSTEM_EVIDENCE_DIR;
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'journal-of-one-run.txt'), runJournal);
      for (const [unit, text] of Object.entries(exposure)) {
        fs.writeFileSync(path.join(dir, `security-${unit}.txt`), text);
      }
    }

    // ---- a hang: the watcher reports it, systemd's watchdog restarts the service -------------
    pid = mainPid();
    // The watcher judges only a service that has run for 75 s.
    await within(120, 'the service 80 s old', () =>
      Number(sh(`ps -o etimes= -p ${pid}`, { check: false }).stdout.trim()) >= 80);
    const restartsBefore = Number(container.property(SERVICE, 'NRestarts'));
    sh(`kill -STOP ${pid}`);
    // The beat file is made to look as old as a long silence (the stopped service writes no
    // more), so that the watcher's pass reports at once instead of after 75 s.
    sh(`touch -d '-100 seconds' ${PUBLIC}/alive`);
    since = Date.now();
    sh('systemctl start ai.quillon.dudo.watchdog.service');
    const reports = sh(`ls ${PUBLIC} | grep '^hang-report-' || true`).stdout.trim();
    check(reports !== '', 'the watcher wrote a hang report', sh(`tail -n 20 ${PUBLIC}/trace.log`).stdout);
    await within(180, 'a new service process after the watchdog time', () =>
      active(SERVICE) === 'active' && mainPid() !== pid && mainPid() !== 0);
    check(Number(container.property(SERVICE, 'NRestarts')) > restartsBefore, 'systemd restarted it');
    check(container.journal(SERVICE, 400).includes('Watchdog timeout'), 'the journal names the watchdog');
    session = await registry.readySession(since, 300);
    say(`hang: report ${reports.split('\n')[0]}; systemd's watchdog killed pid ${pid}, new pid ${mainPid()}`);

    // ---- self-update through dpkg ------------------------------------------------------------
    const nextVersion = version(next);
    const goodDeb = path.join(options.packages, next);
    const goodBytes = fs.readFileSync(goodDeb);
    // A package of the same version that apt cannot install: a dependency no archive has.
    const brokenDeb = path.join(work, `quillon-dudo_${nextVersion}_broken.deb`);
    const unpacked = path.join(work, 'broken');
    for (const args of [['-R', goodDeb, unpacked]]) {
      const r = spawnSync('dpkg-deb', args, { encoding: 'utf8' });
      check(r.status === 0, 'dpkg-deb ' + args.join(' '), r.stderr);
    }
    const control = path.join(unpacked, 'DEBIAN', 'control');
    fs.writeFileSync(control, fs.readFileSync(control, 'utf8')
      .replace(/^Depends: /m, 'Depends: quillon-dudo-missing-dependency, '));
    check(spawnSync('dpkg-deb', ['--root-owner-group', '-Zgzip', '-b', unpacked, brokenDeb]).status === 0,
      'the broken package is built');
    const brokenBytes = fs.readFileSync(brokenDeb);
    const offer = (file, bytes, { sha256, size } = {}) => {
      registry.hub.hub.set({ path: `/dudo/files/${path.basename(file)}`, file });
      registry.hub.answers.clear();
      registry.hub.answers.setFallback('GET', '/dudo/stable/manifest.json', {
        status: 200, headers: { 'content-type': 'application/json' },
        body: envelope({ v: 1, channel: 'stable', version: nextVersion, artifacts: {
          'macos-universal-pkg': { url: 'https://updates.quillon.ai/mac.pkg', sha256: '00', size: 1 },
          [ARTIFACT]: { url: `https://updates.quillon.ai:${registry.hubPort}/dudo/files/${path.basename(file)}`,
            sha256: sha256 || crypto.createHash('sha256').update(bytes).digest('hex'),
            size: size === undefined ? bytes.length : size } } }, updateKey) });
    };
    const updateEnv = Object.assign({}, env, { QUIL_AUTO_UPDATE: 'yes',
      QUIL_UPDATE_MANIFEST_URL: `https://updates.quillon.ai:${registry.hubPort}/dudo/stable` });
    // Asynchronous: this process serves the manifest and the package meanwhile.
    const update = () => container.runAsync(['quillon-dudo', 'update', 'apply', '--force'],
      { env: updateEnv });
    const updateRecord = () => JSON.parse(container.readFile(`${PUBLIC}/update.json`));
    const dpkgLog = () => sh('grep -c quillon-dudo /var/log/dpkg.log || true').stdout.trim();

    // A digest that does not match: nothing reaches dpkg.
    const logBefore = dpkgLog();
    offer(goodDeb, goodBytes, { sha256: crypto.createHash('sha256').update('other').digest('hex') });
    let r = await update();
    check(r.status !== 0 && updateRecord().outcome === 'failed' &&
      updateRecord().detail.includes('digest mismatch'), 'a wrong digest is refused',
      r.stdout + r.stderr + JSON.stringify(updateRecord()));
    check(dpkgLog() === logBefore && installed() === version(first), 'dpkg never saw it');
    say(`a wrong digest never reached dpkg: ${updateRecord().detail}`);

    // apt-get cannot install it: the old version keeps running and update.json says why.
    pid = mainPid();
    offer(brokenDeb, brokenBytes);
    r = await update();
    const failed = updateRecord();
    check(r.status !== 0 && failed.outcome === 'failed' && /quillon-dudo-missing-dependency/.test(failed.detail),
      'a failed apt-get install is recorded with its reason', r.stdout + r.stderr + JSON.stringify(failed));
    check(installed() === version(first) && active(SERVICE) === 'active' && mainPid() === pid,
      'the old version keeps running');
    say(`a failed apt-get left ${version(first)} running: ${failed.detail}`);

    // The real thing.
    offer(goodDeb, goodBytes);
    since = Date.now();
    r = await update();
    check(r.status === 0 && r.stdout.trim() === `installed ${nextVersion}`, 'the update installs',
      r.stdout + r.stderr + '\n' + sh(`cat ${DATA}/updates/install.log 2>/dev/null || true`).stdout);
    check(installed() === nextVersion, 'dpkg has the new version');
    const registeredSince = (t) => registry.registrations.filter((x) => x.at >= t);
    await within(300, 'the new version registering', () =>
      registeredSince(since).some((x) => JSON.stringify(x.body).includes(`-${nextVersion}`)));
    check(active(SERVICE) === 'active' && mainPid() !== pid, 'the service runs a new process');
    check(sh(`readlink /proc/${mainPid()}/exe`).stdout.trim() === '/usr/bin/quillon-dudo',
      'the service runs the installed program');
    check(sh('quillon-dudo --version').stdout.includes(nextVersion), 'the program says its new version');
    const done = updateRecord();
    check(done.outcome === 'installed' && done.installedAt && done.latest === null,
      'update.json records the installation', JSON.stringify(done));
    session = await registry.readySession(since, 300);
    say(`updated to ${nextVersion} through apt-get; update.json: ${done.outcome}, ${done.detail}`);

    // ---- removal while serving, then purge ---------------------------------------------------
    // Tasks go on arriving while apt-get removes the package: the service stops cleanly, and no
    // task is answered twice.
    const answered = new Map();
    const count = (c) => {
      for (const m of messages(c)) {
        for (const x of (m.requests || [])) answered.set(x.requestId, (answered.get(x.requestId) || 0) + 1);
      }
    };
    const traceBefore = container.readFile(`${PUBLIC}/trace.log`).length;
    let sending = true;
    let sent = 0;
    const load = (async () => {
      while (sending) {
        sent += 1;
        await registry.task(session, { sealed: false, model: 'onnx',
          text: 'The match went to extra time' }, 10).catch(() => { sending = false; });
      }
    })();
    await sleep(500);
    const removed = await container.runAsync(['apt-get', 'remove', '-y', '-q', 'quillon-dudo'], { env });
    sending = false;
    await load;
    check(removed.status === 0 && installed() === '', 'apt-get removed the package',
      removed.stdout + removed.stderr);
    check(active(SERVICE) !== 'active', 'the service stopped with the removal');
    const stopLines = container.readFile(`${PUBLIC}/trace.log`).slice(traceBefore);
    check(stopLines.includes('the service process ends (normal return)'),
      'the trace has the clean stop', stopLines.slice(-3000));
    for (const c of registry.ws().connections) count(c);
    const twice = [...answered].filter(([, n]) => n > 1);
    check(twice.length === 0, 'no task answered twice', JSON.stringify(twice));
    say(`removed while serving (${sent} tasks sent): a clean stop; ${answered.size} tasks answered once each`);

    sh('apt-get purge -y -q quillon-dudo 2>&1');
    const left = listed.filter((f) => !['/.', '/usr', '/usr/bin', '/usr/lib', '/usr/share', '/usr/share/doc',
      '/lib', '/lib/systemd', '/lib/systemd/system', '/usr/share/lintian', '/usr/share/lintian/overrides']
      .includes(f)).filter((f) => sh(`test -e '${f}' -o -L '${f}'`, { check: false }).status === 0);
    check(left.length === 0, 'no packaged file is left', left.join('\n'));
    const found = sh("find / -xdev \\( -path /proc -o -path /sys -o -path /etc/quillon-test -o " +
      `-path /etc/systemd/system/ai.quillon.dudo.service.d -o -path ${PACKAGES_INSIDE} \\) -prune -o ` +
      "\\( -iname '*quillon*' -o -user _quillonedge \\) -print").stdout.trim();
    check(found === '', 'nothing of ours is left after the purge', found);
    say('purged: no file of ours is left');
  } catch (e) {
    failure = e;
  }
  if (failure) {
    process.stdout.write(`system: FAILED: ${failure.message}\n`);
    if (container.leader) process.stdout.write(diagnose() + '\n');
  }
  await stopAll();
  if (!failure) fs.rmSync(work, { recursive: true, force: true });
  else process.stdout.write(`system: the run's files are in ${work}\n`);
  say(failure ? 'failed' : 'every check held');
  return failure ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  process.stderr.write('system: ' + (e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
