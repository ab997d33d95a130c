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
const WATCHER = 'ai.quillon.dudo.watchdog.service';
const UPDATER_TIMER = 'ai.quillon.dudo.updater.timer';
const UPDATER = 'ai.quillon.dudo.updater.service';
const UNITS = [SERVICE, WATCHER, TIMER, UPDATER, UPDATER_TIMER];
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
    this.guardOff = false;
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
      const answer = registerAnswer(body, this.registryPort, this.sessionKey, models, sealed);
      // The registry's row turns the heat and load guard off (priorityComesBack).
      if (this.guardOff) answer.configSettings.native.guardrails.thermal.enabled = false;
      return { json: answer };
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

// Stand-ins for the tray app's package of this version, for the update's checks: the real package
// with its dependency on the node as built (`asBuilt`), and as earlier packages had it, on the
// node of exactly the app's version (`exact`). The desktop libraries (GTK, WebKitGTK), some
// hundreds of megabytes from the mirror, are left out of both: what apt does with the app when
// the node changes rests on the app's dependency on the node alone, which stays as built.
function appStandIns(packages, appVersion, work) {
  const real = path.join(packages, `quillon-dudo-app_${appVersion}_amd64.deb`);
  const tree = path.join(work, 'app');
  const unpacked = spawnSync('dpkg-deb', ['-R', real, tree], { encoding: 'utf8' });
  check(unpacked.status === 0, 'dpkg-deb -R ' + real, unpacked.stderr);
  const control = path.join(tree, 'DEBIAN', 'control');
  const text = fs.readFileSync(control, 'utf8');
  const depends = (text.match(/^Depends: (.*)$/m) || ['', ''])[1];
  const onNode = depends.split(/,\s*/).find((d) => /^quillon-dudo(\s|\(|$)/.test(d));
  check(onNode, 'the app package depends on the node', depends);
  const make = (dependency, name) => {
    fs.writeFileSync(control, text.replace(/^Depends: .*$/m, `Depends: ${dependency}`));
    const out = path.join(work, name);
    const built = spawnSync('dpkg-deb', ['--root-owner-group', '-Zgzip', '-b', tree, out],
      { encoding: 'utf8' });
    check(built.status === 0, 'the app stand-in is built', built.stderr);
    return fs.readFileSync(out);
  };
  return { onNode, asBuilt: make(onNode, 'app-as-built.deb'),
    exact: make(`quillon-dudo (= ${appVersion})`, 'app-exact.deb') };
}

// ---- the service's life on a machine: priority, restarts, a full disk ------------------------
// Each takes the test's helpers `t` (sh, mainPid, active, registry, container) and the current
// session, and answers the session the node has at its end.

// The service's threads run at nice 10 while the guard is on; when the registry turns the guard
// off they all come back to nice 0 (the unit's LimitNICE=+0 allows that much and no more).
async function priorityComesBack(t, session) {
  const nices = () => t.sh(`ps -L -o nice= -p ${t.mainPid()}`, { check: false }).stdout
    .split('\n').map((l) => l.trim()).filter(Boolean).map(Number);
  await within(60, 'every thread of the service at nice 10 while the guard is on', () => {
    const n = nices();
    return n.length > 0 && n.every((v) => v === 10);
  });
  const lowered = nices().length;
  t.registry.guardOff = true;
  const since = Date.now();
  session.ws.send(JSON.stringify({ type: 'reregister', reason: 'guard off', delay_jitter_ms: 0 }));
  session = await t.registry.readySession(since, 120);
  // The unit asks for a nice limit of 20 (nice 0 and no further). systemd can give no more than
  // the hard limit it was given itself, and a machine whose own hard limit is lower (a sandbox
  // without CAP_SYS_RESOURCE, where systemd clamps the limit and starts the unit all the same)
  // cannot show the way back: there the failure must be said in this platform's words.
  const asked = Number(t.container.property(SERVICE, 'LimitNICE'));
  check(asked === 20, 'the unit asks for a nice limit of 20 (nice 0)', String(asked));
  const limits = t.sh(`cat /proc/${t.mainPid()}/limits`).stdout;
  const granted = Number((limits.match(/^Max nice priority\s+(\d+)/m) || [])[1]);
  const priorityLines = () => t.container.readFile(`${PUBLIC}/trace.log`).split('\n')
    .filter((l) => l.includes('CPU priority')).join('\n');
  if (granted < 20) {
    await within(60, 'the trace says why the priority stays', () =>
      priorityLines().includes('CPU priority: could not be changed (setpriority refused nice 0 for all '));
    check(!priorityLines().includes('thread_policy_set'), 'the reason is said in Linux words',
      priorityLines());
    t.registry.guardOff = false;
    say(`priority: ${lowered} threads at nice 10 with the guard on; this machine grants a nice ` +
      `limit of ${granted} where the unit asks for 20, so the way back is refused and said: ` +
      priorityLines().split('\n').filter((l) => l.includes('could not be changed'))[0]
        .replace(/^.*CPU priority/, 'CPU priority'));
    return session;
  }
  await within(60, 'every thread of the service back at nice 0 with the guard off', () => {
    const n = nices();
    return n.length > 0 && n.every((v) => v === 0);
  });
  check(nices().every((v) => v >= 0), 'no thread above normal priority', nices().join(' '));
  check(priorityLines().includes('CPU priority: normal (no CPU share)'), 'the trace says the priority is normal');
  check(!priorityLines().includes('CPU priority: could not be changed'), 'no move of the priority failed',
    priorityLines());
  t.registry.guardOff = false;
  say(`priority: ${lowered} threads at nice 10 with the guard on, all at nice 0 once it was off`);
  return session;
}

// An operator's restarts do not use up the restarts a crash needs: after five `systemctl
// restart` a kill -9 is still restarted, and the watcher reads the unit as systemd reports it.
async function restartsCannotBeUsedUp(t) {
  for (let i = 0; i < 5; i += 1) t.sh(`systemctl restart ${SERVICE}`);
  const pid = t.mainPid();
  const since = Date.now();
  t.sh(`kill -9 ${pid}`);
  await within(90, 'a new service process after kill -9 following five restarts', () =>
    t.active(SERVICE) === 'active' && t.mainPid() !== 0 && t.mainPid() !== pid);
  const journal = t.container.journal(SERVICE, 400);
  check(!journal.includes('Start request repeated too quickly'), 'no start limit was hit', journal);
  t.sh('systemctl start ai.quillon.dudo.watchdog.service');
  const seen = t.container.readFile(`${DATA}/watch/launchd-state`);
  check(seen.includes('load state = loaded, active state = active (running)'),
    'the watcher reads the unit\'s load and active state', seen);
  const session = await t.registry.readySession(since, 300);
  say(`five restarts, then kill -9 of pid ${pid}: restarted as pid ${t.mainPid()}; the watcher sees "${seen.trim()}"`);
  return session;
}

// The data folder on a small tmpfs that fills: the journal and the status say the disk is full,
// tasks are still answered, the watcher makes no hang report and nothing of ours is left empty or
// half-written; once space is back the node writes its files again. The data folder then goes
// back to the real disk.
async function aFullDiskIsSaid(t, session) {
  t.sh(`systemctl stop ${SERVICE}`);
  const usedK = Number(t.sh(`du -sk ${DATA}`).stdout.split(/\s/)[0]);
  t.sh(`mkdir -p /var/tmp/quil-data && cp -a ${DATA}/. /var/tmp/quil-data/ && ` +
    `mount -t tmpfs -o size=${usedK + 8192}k,mode=755 tmpfs ${DATA} && ` +
    `cp -a /var/tmp/quil-data/. ${DATA}/ && rm -rf /var/tmp/quil-data`);
  const reports = () => t.sh(`ls ${PUBLIC} | grep '^hang-report-' || true`).stdout.trim();
  const reportsBefore = reports();
  let since = Date.now();
  t.sh(`systemctl start ${SERVICE}`);
  session = await t.registry.readySession(since, 300);
  const pid = t.mainPid();
  // This process's lines in the journal.
  const journalOf = (text) => t.container.journal(SERVICE, 2000).split('\n')
    .filter((l) => l.includes(`[${pid}]: ${text}`));
  // dd ends with an error once the disk takes no more.
  t.sh(`dd if=/dev/zero of=${DATA}/filler bs=64k 2>/dev/null || true`);
  const said = await within(60, 'the journal says the disk is full', () => {
    const lines = journalOf('disk full: ');
    return lines.length > 0 ? lines[0] : null;
  });
  const answer = await t.registry.task(session, { sealed: false, model: 'onnx',
    text: 'The disk is full but the node answers' });
  check(answer.result && !answer.result.error, 'a task is answered on a full disk', JSON.stringify(answer));
  const status = t.sh('quillon-dudo status').stdout;
  check(/^\s*disk\s+full \(/m.test(status), 'the status says the disk is full', status);

  // The watcher judges a service of 75 s or more; the beat stopped when the disk filled.
  await within(120, 'the service 80 s old', () =>
    Number(t.sh(`ps -o etimes= -p ${pid}`, { check: false }).stdout.trim()) >= 80);
  t.sh(`touch -d '-100 seconds' ${PUBLIC}/alive`);
  t.sh('systemctl start ai.quillon.dudo.watchdog.service');
  const watcher = t.container.journal('ai.quillon.dudo.watchdog.service', 100);
  check(watcher.includes(`disk full: the service process ${pid} has not written its beat`),
    'the watcher says "disk full"', watcher);
  check(reports() === reportsBefore, 'no hang report on a full disk', reports());
  // The service's lock is an empty file by nature.
  const empty = t.sh(`find ${PUBLIC} ${DATA}/state -type f -empty ! -name '*.lock'`).stdout.trim();
  check(empty === '', 'no empty file of ours', empty);
  check(t.container.readFile(`${PUBLIC}/trace.log`).endsWith('\n'), 'the trace ends with a whole line');
  check(t.active(SERVICE) === 'active' && t.mainPid() === pid, 'the service went on running');

  // Space comes back: the node writes its files again.
  const statusAt = JSON.parse(t.container.readFile(`${PUBLIC}/status.json`)).updatedAt;
  t.sh(`rm ${DATA}/filler`);
  await within(60, 'the journal says the space is back', () =>
    journalOf('disk space is back in ').length > 0);
  await within(60, 'a new status and a fresh beat', () =>
    JSON.parse(t.container.readFile(`${PUBLIC}/status.json`)).updatedAt !== statusAt &&
    Number(t.sh(`echo $(( $(date +%s) - $(stat -c %Y ${PUBLIC}/alive) ))`).stdout.trim()) < 20);
  check(reports() === reportsBefore, 'still no hang report once space is back', reports());
  say(`full disk: journal "${said.replace(/^.*?disk full: /, 'disk full: ')}"; the watcher said disk full, ` +
    'no hang report; the node writes again once space is back');

  // Lazily: a watcher pass the timer started may still hold the folder.
  t.sh(`systemctl stop ${SERVICE} && umount -l ${DATA}`);
  since = Date.now();
  t.sh(`systemctl start ${SERVICE}`);
  return t.registry.readySession(since, 300);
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

    // ---- the app's polkit actions, as polkit reads them ----------------------------------------
    // The policy of the app package of this version, with pkexec (and polkitd, whose pkaction
    // asks the running authority) from Debian; the app itself, with its toolkit, is not needed.
    const appDeb = fs.readdirSync(options.packages).find((n) => n.startsWith(`quillon-dudo-app_${version(first)}_`));
    check(appDeb, 'the app package of this version is built');
    sh(`dpkg-deb --fsys-tarfile ${PACKAGES_INSIDE}/${appDeb} | tar -x -C / ./usr/share/polkit-1/actions/ai.quillon.dudo.policy`);
    const polkit = sh('apt-get install -y -q --no-install-recommends pkexec 2>&1', { check: false });
    check(polkit.status === 0, 'pkexec installs', polkit.stdout);
    const verbs = ['install', 'start', 'stop', 'reset', 'operator-key', 'check-updates', 'settings'];
    for (const verb of verbs) {
      const id = `ai.quillon.dudo.${verb}`;
      const r = sh(`pkaction --action-id ${id} --verbose`, { check: false });
      check(r.status === 0 && r.stdout.startsWith(`${id}:\n`) &&
        r.stdout.includes('org.freedesktop.policykit.exec.path -> /usr/lib/quillon-dudo/admin-helper') &&
        r.stdout.includes(`org.freedesktop.policykit.exec.argv1 -> ${verb}`) &&
        /implicit any: +auth_admin/.test(r.stdout), `pkaction accepts ${id}`, r.stdout + r.stderr);
    }
    say(`polkit accepts the app's actions: ${verbs.map((v) => 'ai.quillon.dudo.' + v).join(', ')}; ` +
      sh('pkaction --action-id ai.quillon.dudo.install --verbose').stdout.split('\n')[2].trim());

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
    const otherUnit = tool('stop', 'ssh.service');
    check(otherUnit.status === 64 && /is not a unit of Quillon Dudo/.test(otherUnit.stderr),
      'another unit is refused', otherUnit.stderr);
    const macWords = /launchctl|launchd|LaunchDaemons|plist|bootstrap|kickstart/i;
    check(![shown, stopped, otherUnit].some((x) => macWords.test(x.stdout + x.stderr)),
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

    // ---- the updater's timer: listed, enabled, and its pass ends well with updates off -------
    {
      const timers = sh('systemctl list-timers --all --no-pager').stdout;
      check(timers.includes(UPDATER_TIMER), 'the updater timer is listed', timers);
      check(container.property(UPDATER_TIMER, 'UnitFileState') === 'enabled' &&
        active(UPDATER_TIMER) === 'active', 'the updater timer is enabled and active');
      const record = () => JSON.parse(container.readFile(`${PUBLIC}/update.json`));
      // Nobody set automatic updates: the service's start recorded them as unset.
      check(record().autoUpdate === null, 'update.json says null for an unset setting',
        JSON.stringify(record()));
      const pass = container.run(['systemctl', 'start', UPDATER], { check: false });
      check(pass.status === 0 && container.property(UPDATER, 'Result') === 'success' &&
        container.property(UPDATER, 'ExecMainStatus') === '0', 'the updater pass ends with 0',
        pass.stdout + pass.stderr + container.journal(UPDATER, 20));
      const after = record();
      check(after.outcome === 'disabled' && after.detail === 'Automatic updates are off' &&
        after.autoUpdate === false, 'update.json says automatic updates are off',
        JSON.stringify(after));
      const exposure = sh(`systemd-analyze security ${UPDATER} --no-pager 2>&1 | tail -n 1`,
        { check: false }).stdout.trim();
      say(`updater timer listed and enabled; its pass ended with 0: ${after.detail}; ${exposure}`);
    }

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
    for (const unit of [SERVICE, WATCHER]) {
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

    // ---- the service's life: priority, restarts, a full disk --------------------------------
    const life = { sh, mainPid, active, registry, container };
    session = await priorityComesBack(life, session);
    session = await restartsCannotBeUsedUp(life);
    session = await aFullDiskIsSaid(life, session);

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

    // ---- an update keeps the tray app -------------------------------------------------------
    const apps = appStandIns(options.packages, version(first), work);
    const appInstalled = () => {
      const [state, v] = sh("dpkg-query -W -f '${db:Status-Status} ${Version}' quillon-dudo-app",
        { check: false }).stdout.trim().split(' ');
      return state === 'installed' ? v : '';
    };
    const installApp = (bytes) => {
      container.run(['sh', '-c', 'cat > /root/app.deb'], { input: bytes });
      sh('dpkg -i /root/app.deb 2>&1');
      check(appInstalled() === version(first), 'the app is installed');
    };
    // An app that wants the node of exactly its own version: apt-get would remove it, so the
    // update is refused before dpkg runs, and update.json says what was refused.
    installApp(apps.exact);
    const beforeRefusal = dpkgLog();
    pid = mainPid();
    offer(goodDeb, goodBytes);
    r = await update();
    const refused = updateRecord();
    check(r.status !== 0 && refused.outcome === 'failed' &&
      refused.detail.includes('apt-get would remove quillon-dudo-app') &&
      refused.detail.includes('refused before dpkg ran'), 'an update that would remove the app is refused',
      r.stdout + r.stderr + JSON.stringify(refused));
    check(dpkgLog() === beforeRefusal && installed() === version(first) &&
      appInstalled() === version(first) && mainPid() === pid, 'nothing was changed');
    say(`an update that would remove the app was refused: ${refused.detail}`);
    // The app as built, whose dependency on the node (${apps.onNode}) lets the node go on.
    installApp(apps.asBuilt);

    // The real thing, as the updater's timer runs it: its unit (hardened as shipped, the test's
    // settings in a drop-in) runs update apply, which installs the package through apt-get.
    offer(goodDeb, goodBytes);
    const updaterDropIn = `/etc/systemd/system/${UPDATER}.d`;
    sh(`mkdir -p ${updaterDropIn}`);
    container.run(['sh', '-c', `cat > ${updaterDropIn}/test.conf`], { input: ['[Service]',
      ...Object.entries(updateEnv).map(([k, v]) => `Environment="${k}=${v}"`), ''].join('\n') });
    sh('systemctl daemon-reload');
    since = Date.now();
    r = await container.runAsync(['systemctl', 'start', UPDATER]);
    const updaterSaid = container.journal(UPDATER, 40);
    check(r.status === 0 && container.property(UPDATER, 'Result') === 'success' &&
      updaterSaid.includes(`installed ${nextVersion}`), 'the updater unit installs the update',
      r.stdout + r.stderr + updaterSaid + '\n' +
      sh(`cat ${DATA}/updates/install.log 2>/dev/null || true`).stdout);
    sh(`rm -r ${updaterDropIn} && systemctl daemon-reload`);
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
    const history = sh('cat /var/log/apt/history.log').stdout;
    check(appInstalled() === version(first) && !/^Remove:/m.test(history),
      'the app stays installed and apt-get removed nothing', history);
    check(done.detail.includes(`quillon-dudo ${nextVersion}`), 'update.json names what was installed',
      done.detail);
    say(`the app ${apps.onNode.replace(/^quillon-dudo /, 'wanting the node ')} stayed installed`);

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

    // ---- removed, then installed again: every unit loads, the watcher and the updater run ----
    {
      const again = sh(`apt-get install -y -q ${PACKAGES_INSIDE}/${next} 2>&1`);
      check(installed() === nextVersion && !/Could not execute systemctl/.test(again.stdout),
        'the package installs again', again.stdout);
      for (const unit of UNITS) {
        const load = container.property(unit, 'LoadState');
        check(load === 'loaded', `${unit} is loaded after the reinstallation`, load);
      }
      await within(60, 'the service and both timers active again', () =>
        [SERVICE, TIMER, UPDATER_TIMER].every((u) => active(u) === 'active'));
      for (const unit of [WATCHER, UPDATER]) {
        const pass = container.run(['systemctl', 'start', unit], { check: false });
        check(pass.status === 0 && container.property(unit, 'Result') === 'success',
          `${unit} runs after the reinstallation`, pass.stdout + pass.stderr + container.journal(unit, 20));
      }
      check(!container.journal(TIMER, 50).includes('not loaded'), 'the watcher\'s timer found its unit');
      say('removed and installed again: every unit loaded, the watcher and the updater ran');
    }

    // The app went with the node at its removal, and a removed package keeps its conffiles (the
    // autostart entry) until it is purged too.
    sh('apt-get purge -y -q quillon-dudo 2>&1 && dpkg --purge quillon-dudo-app 2>&1');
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
