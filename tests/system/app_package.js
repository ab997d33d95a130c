#!/usr/bin/env node
// The tray app's Debian package as built (scripts/package.sh --for-tests): what it depends on
// (pkexec for the password prompt, xdg-utils for "Open logs folder", the node of its version),
// the admin helper at its root-owned place, and the polkit policy whose actions name that helper,
// each action with its verb. polkit itself reads the policy inside the booted container
// (system_test.js, pkaction).
//
//   node app_package.js PACKAGES_DIR VERSION
'use strict';

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const HELPER = '/usr/lib/quillon-dudo/admin-helper';
const POLICY = './usr/share/polkit-1/actions/ai.quillon.dudo.policy';
const VERBS = ['install', 'start', 'stop', 'reset', 'operator-key', 'check-updates', 'settings'];

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

function check(condition, what, detail = '') {
  if (!condition) throw new Error(what + (detail ? '\n' + detail : ''));
  process.stdout.write(`app package: ${what}\n`);
}

const [dir, version] = process.argv.slice(2);
const deb = fs.readdirSync(dir).find((n) => n.startsWith(`quillon-dudo-app_${version}_`));
check(deb, `quillon-dudo-app ${version} is built`, fs.readdirSync(dir).join(', '));
const file = path.join(dir, deb);

const depends = run('dpkg-deb', ['-f', file, 'Depends']).trim().split(/,\s*/);
for (const want of [`quillon-dudo (>= ${version})`, 'pkexec', 'xdg-utils']) {
  check(depends.includes(want), `it depends on ${want}`, depends.join(', '));
}

const listing = run('dpkg-deb', ['-c', file]).split('\n');
const helper = listing.find((l) => l.endsWith(' .' + HELPER));
check(helper && helper.startsWith('-rwxr-xr-x root/root '), `${HELPER} is root's, 0755`, helper);
check(listing.some((l) => l.endsWith(' ' + POLICY) && l.startsWith('-rw-r--r-- root/root ')),
  `${POLICY.slice(1)} is there, 0644`);

const tar = spawnSync('dpkg-deb', ['--fsys-tarfile', file], { maxBuffer: 1 << 30 });
const policy = spawnSync('tar', ['-xO', POLICY], { input: tar.stdout, encoding: 'utf8' }).stdout;
const actions = [...policy.matchAll(/<action id="([^"]+)">([\s\S]*?)<\/action>/g)];
check(actions.map((a) => a[1]).join(' ') === VERBS.map((v) => 'ai.quillon.dudo.' + v).join(' '),
  'the policy has our actions: ' + actions.map((a) => a[1]).join(', '));
for (const [, id, body] of actions) {
  const verb = id.slice('ai.quillon.dudo.'.length);
  check(body.includes(`<annotate key="org.freedesktop.policykit.exec.path">${HELPER}</annotate>`) &&
    body.includes(`<annotate key="org.freedesktop.policykit.exec.argv1">${verb}</annotate>`) &&
    /<message>Authentication is required to [^<]+\.<\/message>/.test(body) &&
    /<allow_any>auth_admin<\/allow_any>/.test(body),
  `${id} runs the helper's "${verb}", asks an administrator, and says why`, body);
}
