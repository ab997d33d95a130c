'use strict';
// A Debian 12 booted under a real systemd for one run of the system test: systemd-nspawn -b on an
// overlay of the cached root file system that scripts/setup.sh made, so that a run writes only
// into its own upper layer and the cache stays clean. The container shares the host's network (no
// --network-veth): apt reaches the mirror, and the node reaches the registry simulator on the
// host's loopback.
//
// What bites on these machines (they are containers themselves, without systemd as process 1):
// - systemd-nspawn wants the host's systemd for a scope unit and machined for registration; with
//   neither, it stops at "Failed to open system bus". --register=no --keep-unit make it run in the
//   test's own cgroup without asking anyone.
// - So machinectl shell and systemd-run -M, which go through the host's machined, do not work.
//   Commands reach the container through nsenter into its process 1's namespaces (-a -r -w), with
//   a clean environment; run as a transient unit (systemd-run inside) where the service manager's
//   own view matters.
// - --ephemeral copies the whole tree where the file system has no snapshots (ext4 here); an
//   overlay mount costs nothing. The overlay and nspawn live in a private mount namespace of
//   their own (unshare -m), so the mount goes away with the run, however it ends.
// - nspawn is started with a parent-death signal (setpriv --pdeathsig): a test killed by its
//   runner takes the container with it (nspawn's own child, the container's systemd, dies with
//   nspawn and the kernel ends everything in its process namespace).
// - The host's /run is not a tmpfs, so nspawn ends with "Attempted to remove disk file system
//   under /run/systemd/nspawn/propagate/...": harmless.
// - The hybrid cgroup v1 layout here gives the container only its name=systemd hierarchy:
//   sandboxing by mount namespaces works, resource limits (MemoryMax=...) are not enforced.
// - The container's systemd reaches "running" within seconds; its journal is read with
//   journalctl through nsenter.

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

// systemd halts on SIGRTMIN+3 (Node knows no name for it; glibc's SIGRTMIN is 34).
const SIGRTMIN_PLUS_3 = 37;
const PATH_INSIDE = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Why this machine cannot boot the container, or null.
function cannotBoot(cachedRoot) {
  if (process.getuid() !== 0) return 'booting a container needs root';
  for (const tool of ['systemd-nspawn', 'nsenter', 'unshare', 'setpriv']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      return `${tool} is not installed (scripts/setup.sh installs systemd-container)`;
    }
  }
  if (!fs.existsSync(path.join(cachedRoot, '.quil-stamp'))) {
    return `no cached Debian 12 root at ${cachedRoot} (scripts/setup.sh makes it, as root)`;
  }
  const overlay = fs.readFileSync('/proc/filesystems', 'utf8').split('\n')
    .some((line) => line.trim().endsWith('overlay'));
  if (!overlay) return 'the kernel has no overlay file system';
  return null;
}

class Container {
  // root: the cached root (read-only lower layer); work: an empty folder of this run;
  // binds: [{ host, inside, readOnly }]; files: { '/inside/path': text } written into the upper
  // layer before the boot (hosts, drop-ins, certificates).
  constructor({ root, work, name, binds = [], files = {} }) {
    this.root = root;
    this.work = work;
    this.name = name;
    this.binds = binds;
    this.files = files;
    this.nspawn = null;
    this.leader = null;
    this.log = path.join(work, 'nspawn.log');
  }

  async boot(timeoutMs = 120000) {
    const upper = path.join(this.work, 'upper');
    const merged = path.join(this.work, 'merged');
    for (const d of [upper, path.join(this.work, 'overlay-work'), merged]) {
      fs.mkdirSync(d, { recursive: true });
    }
    for (const [inside, text] of Object.entries(this.files)) {
      const target = path.join(upper, inside);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.writeFileSync(target, text, { mode: 0o644 });
    }
    const nspawnArgs = ['-b', '-D', merged, '--register=no', '--keep-unit',
      `--machine=${this.name}`, '--console=pipe'];
    for (const b of this.binds) {
      nspawnArgs.push(`${b.readOnly ? '--bind-ro' : '--bind'}=${b.host}:${b.inside}`);
    }
    const script = 'set -e; mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4"; ' +
      'shift 4; exec setpriv --pdeathsig KILL systemd-nspawn "$@"';
    const out = fs.openSync(this.log, 'a');
    this.nspawn = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script, 'sh',
      this.root, upper, path.join(this.work, 'overlay-work'), merged, ...nspawnArgs],
    { stdio: ['pipe', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.nspawn.on('exit', (code, signal) =>
      resolve({ code, signal })));

    // unshare execs sh, which execs setpriv, which execs nspawn: one pid throughout. The
    // container's systemd is the descendant that is process 1 of a namespace of its own.
    const deadline = Date.now() + timeoutMs;
    while (this.leader === null) {
      if (this.nspawn.exitCode !== null) throw new Error('systemd-nspawn ended: ' + this.tail());
      this.leader = namespaceInit(this.nspawn.pid);
      if (this.leader === null) {
        if (Date.now() > deadline) throw new Error('the container did not start: ' + this.tail());
        await sleep(100);
      }
    }
    for (;;) {
      const r = this.run(['systemctl', 'is-system-running'], { check: false });
      const state = r.stdout.trim();
      if (state === 'running' || state === 'degraded') break;
      if (Date.now() > deadline) {
        throw new Error(`the container's systemd is "${state}" after ${timeoutMs / 1000} s`);
      }
      await sleep(200);
    }
  }

  // A command inside, as root, with a clean environment (plus `env`). Gives
  // { status, stdout, stderr }; with check (the default) a non-zero status throws.
  run(args, { input, env = {}, check = true, timeoutMs = 600000 } = {}) {
    const r = spawnSync('nsenter', this.enterArgs(args, env), { input, encoding: 'utf8',
      timeout: timeoutMs, maxBuffer: 64 * 1024 * 1024 });
    const result = { status: r.status, stdout: r.stdout || '', stderr: r.stderr || '' };
    if (r.error) result.stderr += String(r.error);
    if (check && result.status !== 0) {
      throw new Error(`inside the container, ${args.join(' ')} ended with ${result.status}:\n` +
        result.stdout + result.stderr);
    }
    return result;
  }

  // The same without blocking this process: for commands during which this process must go on
  // answering (the registry, the update host).
  runAsync(args, { input, env = {}, timeoutMs = 600000 } = {}) {
    const child = spawn('nsenter', this.enterArgs(args, env), { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.stdin.end(input || '');
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    return new Promise((resolve) => child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout: Buffer.concat(out).toString('utf8'),
        stderr: Buffer.concat(err).toString('utf8') });
    }));
  }

  enterArgs(args, env) {
    const vars = Object.entries(Object.assign({ PATH: PATH_INSIDE, LANG: 'C.UTF-8', HOME: '/root' },
      env)).map(([k, v]) => `${k}=${v}`);
    return ['-t', String(this.leader), '-a', '-r', '-w', 'env', '-i', ...vars, ...args];
  }

  sh(line, options) {
    return this.run(['sh', '-c', line], options);
  }

  // The unit's property value (systemctl show -p NAME --value).
  property(unit, name) {
    return this.run(['systemctl', 'show', '-p', name, '--value', unit]).stdout.trim();
  }

  readFile(inside) {
    return this.run(['cat', inside]).stdout;
  }

  journal(unit, lines = 200) {
    return this.run(['journalctl', '--no-pager', '-n', String(lines), '-u', unit],
      { check: false }).stdout;
  }

  tail() {
    try {
      return fs.readFileSync(this.log, 'utf8').split('\n').slice(-20).join('\n');
    } catch (e) {
      return '';
    }
  }

  // Halts the container (SIGRTMIN+3 to its systemd, as machinectl poweroff does) and waits;
  // after the grace time nspawn itself is killed.
  async stop(graceMs = 60000) {
    if (!this.nspawn || this.nspawn.exitCode !== null || this.nspawn.signalCode !== null) return;
    if (this.leader !== null) {
      try {
        process.kill(this.leader, SIGRTMIN_PLUS_3);
      } catch (e) {
        // already gone
      }
    }
    const ended = await Promise.race([this.exited, sleep(graceMs).then(() => null)]);
    if (ended === null) {
      this.nspawn.kill('SIGKILL');
      await this.exited;
    }
  }
}

// The first descendant of `pid` whose last NSpid entry is 1, or null.
function namespaceInit(pid) {
  const queue = readChildren(pid);
  while (queue.length > 0) {
    const p = queue.shift();
    try {
      const line = fs.readFileSync(`/proc/${p}/status`, 'utf8').split('\n')
        .find((l) => l.startsWith('NSpid:'));
      const ids = line ? line.split(/\s+/).slice(1).filter(Boolean) : [];
      if (ids.length > 1 && ids[ids.length - 1] === '1') return p;
    } catch (e) {
      continue;
    }
    queue.push(...readChildren(p));
  }
  return null;
}

function readChildren(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch (e) {
    return out;
  }
  for (const t of tasks) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    } catch (e) {
      // the task ended
    }
  }
  return out;
}

module.exports = { Container, cannotBoot };
