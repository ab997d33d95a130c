'use strict';
// One listening server of the simulator: plain HTTP, HTTPS (HTTP/1.1 only, or h2 with
// http/1.1 as fallback) or a silent TCP listener, always on 127.0.0.1 with a port the system
// picks. Every request is recorded before it is answered.

const fs = require('fs');
const http = require('http');
const https = require('https');
const http2 = require('http2');
const net = require('net');
const { AnswerBook, play } = require('./answers');
const { WebSocketSide } = require('./websocket');
const { ModelHub } = require('./hub');

function tlsOptions(tls) {
  const options = {
    cert: fs.readFileSync(tls.cert),
    key: fs.readFileSync(tls.key),
  };
  if (tls.ca) options.ca = tls.ca.map((p) => fs.readFileSync(p));
  if (tls.minVersion) options.minVersion = tls.minVersion;
  if (tls.maxVersion) options.maxVersion = tls.maxVersion;
  if (tls.ciphers) options.ciphers = tls.ciphers;
  return options;
}

class SimServer {
  constructor(name, cmd) {
    this.name = name;
    this.cmd = cmd;
    this.answers = new AnswerBook();
    this.record = [];
    this.sockets = new Set();
    this.ws = null;
    this.hub = new ModelHub();
    this.responders = new Map();
    this.server = null;
  }

  // For a driver that loads this library in its own process: fn(entry) gives the answer to a
  // request on the route (or a promise of it), from what the request carried. Queued answers
  // still come first.
  respond(method, path, fn) {
    this.responders.set(AnswerBook.key(method, path), fn);
  }

  listen() {
    const cmd = this.cmd;
    const handler = (req, res) => this.onRequest(req, res);
    if (cmd.stall) {
      this.server = net.createServer((socket) => {
        this.record.push({ connection: true, at: Date.now() });
        socket.on('error', () => {});
      });
    } else if (!cmd.tls) {
      this.server = http.createServer(handler);
    } else if (cmd.http2 === false) {
      this.server = https.createServer(tlsOptions(cmd.tls), handler);
    } else {
      this.server = http2.createSecureServer(
        Object.assign(tlsOptions(cmd.tls), { allowHTTP1: true }), handler);
    }
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    this.server.on('tlsClientError', () => {});
    this.server.on('upgrade', (req, socket, head) => this.websocket().upgrade(req, socket, head));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  websocket() {
    if (!this.ws) this.ws = new WebSocketSide();
    return this.ws;
  }

  onRequest(req, res) {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      // What a test sends is small; keep at most 16 MiB of any one body.
      if (size <= 16 << 20) chunks.push(c);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const socket = req.socket || (req.stream && req.stream.session && req.stream.session.socket);
      const entry = {
        method: req.method,
        path: req.url,
        httpVersion: req.httpVersion,
        headers: Object.assign({}, req.headers),
        body: body.toString('utf8'),
        bodyBase64: body.toString('base64'),
        tls: socket && socket.encrypted ? {
          servername: socket.servername || null,
          alpn: socket.alpnProtocol || null,
          protocol: socket.getProtocol ? socket.getProtocol() : null,
        } : null,
        at: Date.now(),
      };
      this.record.push(entry);
      const route = req.url.split('?')[0];
      const queued = this.answers.takeQueued(req.method, route);
      const responder =
        queued === null ? this.responders.get(AnswerBook.key(req.method, route)) : undefined;
      const file = queued === null && !responder && req.method === 'GET'
        ? this.hub.find(route) : undefined;
      let done;
      if (file) {
        done = this.hub.serve(file, req, res);
      } else if (responder) {
        done = Promise.resolve().then(() => responder(entry))
          .then((answer) => play(answer, req, res));
      } else {
        done = play(queued || this.answers.take(req.method, route), req, res);
      }
      done.catch((e) => process.stderr.write('sim: answer failed: ' + e + '\n'));
    });
    req.on('error', () => {});
    res.on('error', () => {});
  }

  clear() {
    this.record = [];
    this.answers.clear();
    this.responders.clear();
    this.hub.clear();
  }

  close() {
    if (this.ws) this.ws.shutdown();
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

module.exports = { SimServer };
