'use strict';
// The control channel: JSON lines on stdin, one answer line per command on stdout.
//
// Operations (every one takes "id", echoed back):
//   listen    {name, tls?: {cert, key, ca?, minVersion?, maxVersion?, ciphers?}, http2?: bool,
//              stall?: bool}
//             Starts a server on 127.0.0.1, port 0; answers {port}. Without "tls" it speaks plain
//             HTTP/1.1. "http2" (default true with TLS) offers h2 and http/1.1 by ALPN. "stall"
//             accepts TCP connections and never says a word (for time limits).
//   script    {server, method, path, answers: [answer, ...]}  queues answers for one route
//   fallback  {server, method, path, answer}  the answer once the route's queue is empty
//   requests  {server}  answers {requests: [...]}, everything received so far, in order
//   clear     {server}  forgets the record and the scripts
//   close     {server}
//   hub_file  {server, path, file, ...}  serves a file from disk on GET path (lib/hub.js)
//   hub_remove {server, path}
//   ws_accept {server, path, send_on_open?: [text, ...], ack?: {mode, delay_ms?, repeat?, then?,
//              frame?}}  accepts WebSocket upgrades on a path; with "ack", answers the node's
//             hello: mode "match" (its deviceId and sessionKey), "bare" (neither), "empty" (both
//             ""), "mismatch_device", "mismatch_key", "custom" (the given frame) or "none"; after
//             delay_ms, "repeat" times, then the texts of "then"
//   ws_send   {server, text | binary (base64), repeat?, connection?} -> {sent_at}  sends a frame (to the
//             newest connection by default); with repeat, "{i}" in the text counts from 0
//   ws_send_oversize {server, size, binary?, connection?}  one message of `size` bytes
//   ws_close  {server, code?, reason?, connection?}; ws_close_bare {server, connection?} sends a
//             close frame without a code; ws_terminate {server, connection?} drops the TCP link
//   ws_pause  {server, on, connection?}  stops (on) or resumes reading the connection
//   ws_wait   {server, count?, type?, closed?, timeout_ms?, connection?}  answers {met} once the
//             connection holds `count` messages (of a JSON type, "ping", "reply" or "binary")
//             or is closed
//   ws_record {server, from?}  answers {connections: [{headers, path, messages: [...], at, closed}]}
//             (messages and their times from index `from` on)
//   quit
// The shape of an answer is described in lib/answers.js.

const readline = require('readline');
const { SimServer } = require('./servers');

class Simulator {
  constructor(emit) {
    this.emit = emit;
    this.servers = new Map();
  }

  start() {
    const rl = readline.createInterface({ input: process.stdin, terminal: false });
    rl.on('line', (line) => this.onLine(line));
    rl.on('close', () => this.shutdown(0));
    this.emit({ event: 'ready', pid: process.pid });
  }

  async onLine(line) {
    if (line.trim() === '') return;
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch (e) {
      this.emit({ ok: false, error: 'not JSON: ' + e.message });
      return;
    }
    try {
      const result = await this.dispatch(cmd);
      this.emit(Object.assign({ id: cmd.id, ok: true }, result || {}));
    } catch (e) {
      this.emit({ id: cmd.id, ok: false, error: String(e && e.message ? e.message : e) });
    }
  }

  server(name) {
    const s = this.servers.get(name || 'main');
    if (!s) throw new Error('no server named ' + (name || 'main'));
    return s;
  }

  async dispatch(cmd) {
    switch (cmd.op) {
      case 'listen': {
        const name = cmd.name || 'main';
        if (this.servers.has(name)) throw new Error('server ' + name + ' already listens');
        const s = new SimServer(name, cmd);
        const port = await s.listen();
        this.servers.set(name, s);
        return { port };
      }
      case 'script':
        this.server(cmd.server).answers.queue(cmd.method, cmd.path, cmd.answers || []);
        return {};
      case 'fallback':
        this.server(cmd.server).answers.setFallback(cmd.method, cmd.path, cmd.answer);
        return {};
      case 'requests':
        return { requests: this.server(cmd.server).record };
      case 'clear':
        this.server(cmd.server).clear();
        return {};
      case 'close': {
        const s = this.server(cmd.server);
        this.servers.delete(s.name);
        await s.close();
        return {};
      }
      case 'hub_file':
        this.server(cmd.server).hub.set(cmd);
        return {};
      case 'hub_remove':
        this.server(cmd.server).hub.remove(cmd.path);
        return {};
      case 'ws_accept':
        this.server(cmd.server).websocket().accept(cmd.path, cmd.send_on_open || [], cmd.ack);
        return {};
      case 'ws_send':
        return this.server(cmd.server).websocket().send(cmd);
      case 'ws_send_oversize':
        this.server(cmd.server).websocket().sendOversize(cmd);
        return {};
      case 'ws_close':
        this.server(cmd.server).websocket().close(cmd.code, cmd.reason, cmd.connection);
        return {};
      case 'ws_close_bare':
        this.server(cmd.server).websocket().closeBare(cmd.connection);
        return {};
      case 'ws_terminate':
        this.server(cmd.server).websocket().terminate(cmd.connection);
        return {};
      case 'ws_pause':
        this.server(cmd.server).websocket().pause(cmd.connection, cmd.on !== false);
        return {};
      case 'ws_wait':
        return this.server(cmd.server).websocket().wait(cmd);
      case 'ws_record':
        return { connections: this.server(cmd.server).websocket().record(cmd.from) };
      case 'quit':
        setImmediate(() => this.shutdown(0));
        return {};
      default:
        throw new Error('unknown op ' + cmd.op);
    }
  }

  async shutdown(code) {
    for (const s of this.servers.values()) {
      try {
        await s.close();
      } catch (e) {
        // closing on the way out; nothing to report to
      }
    }
    process.exit(code);
  }
}

module.exports = { Simulator };
