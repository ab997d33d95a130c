'use strict';
// The WebSocket side of a server: accepts upgrades on the paths a test names, records every
// connection's opening headers and every frame it receives (with its arrival time), answers the
// node's hello as scripted, and sends, floods, stalls or closes on command.

const { WebSocketServer } = require('ws');

// Milliseconds since the epoch with a fraction: round trips on loopback are below a millisecond.
const preciseNow = () => performance.timeOrigin + performance.now();

// The hello_ack a script asks for, given the hello the node sent.
function ackFor(mode, hello, script) {
  switch (mode) {
    case 'match':
      return { type: 'hello_ack', deviceId: hello.deviceId, sessionKey: hello.sessionKey };
    case 'bare':
      return { type: 'hello_ack' };
    case 'empty':
      return { type: 'hello_ack', deviceId: '', sessionKey: '' };
    case 'mismatch_device': {
      const id = String(hello.deviceId || 'x');
      const last = id.slice(-1) === 'a' ? 'b' : 'a';
      return { type: 'hello_ack', deviceId: id.slice(0, -1) + last, sessionKey: hello.sessionKey };
    }
    case 'mismatch_key':
      return { type: 'hello_ack', deviceId: hello.deviceId, sessionKey: String(hello.sessionKey) + 'x' };
    case 'custom':
      return script.frame;
    default:
      return null;
  }
}

class WebSocketSide {
  constructor() {
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
    this.paths = new Map();  // path -> {sendOnOpen: [text], ack: {mode, delay_ms, repeat, then}}
    this.connections = [];
    this.waiters = [];
  }

  accept(path, sendOnOpen, ack) {
    this.paths.set(path, { sendOnOpen: sendOnOpen || [], ack: ack || null });
  }

  upgrade(req, socket, head) {
    const path = req.url.split('?')[0];
    if (!this.paths.has(path)) {
      socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    const script = this.paths.get(path);
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const entry = {
        path: req.url,
        headers: Object.assign({}, req.headers),
        messages: [],
        at: [],
        types: [],  // each message's type, read once: waits count them on every arrival
        closed: null,
        ws,
      };
      this.connections.push(entry);
      ws.on('message', (data, isBinary) => {
        const text = isBinary ? { binary: data.toString('base64') } : data.toString('utf8');
        entry.at.push(preciseNow());
        entry.messages.push(text);
        entry.types.push(typeOf(text));
        if (script.ack && typeof text === 'string') this.maybeAck(entry, text, script.ack);
        this.poke();
      });
      ws.on('close', (code, reason) => {
        entry.closed = { code, reason: reason.toString('utf8'), at: Date.now() };
        this.poke();
      });
      ws.on('error', () => {});
      for (const text of script.sendOnOpen) ws.send(text);
    });
  }

  maybeAck(entry, text, ack) {
    let hello;
    try {
      hello = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!hello || hello.type !== 'hello') return;
    const frame = ackFor(ack.mode, hello, ack);
    const send = () => {
      if (entry.ws.readyState !== entry.ws.OPEN) return;
      if (frame) {
        for (let i = 0; i < (ack.repeat || 1); i++) entry.ws.send(JSON.stringify(frame));
      }
      for (const t of ack.then || []) entry.ws.send(t);
    };
    if (ack.delay_ms) setTimeout(send, ack.delay_ms); else send();
  }

  pick(index) {
    const i = index === undefined || index === null ? this.connections.length - 1 : index;
    const c = this.connections[i];
    if (!c) throw new Error('no WebSocket connection ' + i);
    return c;
  }

  // {text} or {binary: base64}; "repeat" sends it that many times, with "{i}" in a text replaced
  // by the count from 0.
  // Answers the moment the first frame was handed to the socket.
  send(cmd) {
    const c = this.pick(cmd.connection);
    const count = cmd.repeat || 1;
    const sentAt = preciseNow();
    for (let i = 0; i < count; i++) {
      if (cmd.binary !== undefined) {
        c.ws.send(Buffer.from(cmd.binary, 'base64'), { binary: true });
      } else {
        c.ws.send(count > 1 ? cmd.text.split('{i}').join(String(i)) : cmd.text);
      }
    }
    return { sent_at: sentAt };
  }

  // A message of `size` bytes: a JSON object padded with blanks, so only its size is wrong.
  sendOversize(cmd) {
    const c = this.pick(cmd.connection);
    const head = '{"type":"policy_update","connection":{}}';
    const body = Buffer.alloc(cmd.size, 0x20);
    body.write(head, 0);
    c.ws.send(body, { binary: !!cmd.binary });
  }

  close(code, reason, index) {
    this.pick(index).ws.close(code || 1000, reason || '');
  }

  // Sends a close frame with no code at all.
  closeBare(index) {
    this.pick(index).ws.close();
  }

  // Drops the TCP connection without a close frame.
  terminate(index) {
    this.pick(index).ws.terminate();
  }

  // Stops or resumes reading the connection's socket: a slow reader.
  pause(index, on) {
    const socket = this.pick(index).ws._socket;
    if (on) socket.pause(); else socket.resume();
  }

  // Answers once the connection has at least `count` messages (of `type`, when given: the JSON
  // type, or the text "ping"), or is closed when `closed` is asked, or the time passes.
  wait(cmd) {
    const matches = () => {
      const c = this.connections[cmd.connection === undefined || cmd.connection === null
        ? this.connections.length - 1 : cmd.connection];
      if (!c) return false;
      if (cmd.closed) return c.closed !== null;
      return countOf(c, cmd.type) >= (cmd.count || 1);
    };
    return new Promise((resolve) => {
      if (matches()) {
        resolve({ met: true });
        return;
      }
      const waiter = { matches, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        resolve({ met: false });
      }, cmd.timeout_ms || 10000);
      this.waiters.push(waiter);
    });
  }

  poke() {
    const still = [];
    for (const w of this.waiters) {
      if (w.matches()) {
        clearTimeout(w.timer);
        w.resolve({ met: true });
      } else {
        still.push(w);
      }
    }
    this.waiters = still;
  }

  // `from`: only the messages from that index on (a long run asks for its newest ones).
  record(from) {
    const start = from || 0;
    return this.connections.map((c) => ({
      path: c.path, headers: c.headers, messages: c.messages.slice(start), at: c.at.slice(start),
      closed: c.closed,
    }));
  }

  shutdown() {
    for (const c of this.connections) c.ws.terminate();
    this.wss.close();
  }
}

function typeOf(message) {
  if (typeof message !== 'string') return 'binary';
  if (message === 'ping') return 'ping';
  try {
    const v = JSON.parse(message);
    if (!v || typeof v !== 'object') return '';
    if (typeof v.type === 'string') return v.type;
    return Array.isArray(v.requests) ? 'reply' : '';
  } catch (e) {
    return '';
  }
}

function countOf(connection, type) {
  if (!type) return connection.messages.length;
  let n = 0;
  for (const t of connection.types) if (t === type) n++;
  return n;
}

module.exports = { WebSocketSide, typeOf };
