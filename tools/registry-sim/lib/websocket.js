'use strict';
// The WebSocket side of a server: accepts upgrades on the paths a test names, records every
// connection's opening headers and text frames, and sends or closes on command.

const { WebSocketServer } = require('ws');

class WebSocketSide {
  constructor() {
    this.wss = new WebSocketServer({ noServer: true });
    this.paths = new Map();  // path -> texts to send when a connection opens
    this.connections = [];
  }

  accept(path, sendOnOpen) {
    this.paths.set(path, sendOnOpen);
  }

  upgrade(req, socket, head) {
    const path = req.url.split('?')[0];
    if (!this.paths.has(path)) {
      socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const entry = {
        path: req.url,
        headers: Object.assign({}, req.headers),
        messages: [],
        closed: null,
        ws,
      };
      this.connections.push(entry);
      ws.on('message', (data, isBinary) => {
        entry.messages.push(isBinary ? { binary: data.toString('base64') } : data.toString('utf8'));
      });
      ws.on('close', (code, reason) => {
        entry.closed = { code, reason: reason.toString('utf8') };
      });
      ws.on('error', () => {});
      for (const text of this.paths.get(path)) ws.send(text);
    });
  }

  pick(index) {
    const i = index === undefined ? this.connections.length - 1 : index;
    const c = this.connections[i];
    if (!c) throw new Error('no WebSocket connection ' + i);
    return c;
  }

  send(text, index) {
    this.pick(index).ws.send(text);
  }

  close(code, reason, index) {
    this.pick(index).ws.close(code || 1000, reason || '');
  }

  record() {
    return this.connections.map((c) => ({
      path: c.path, headers: c.headers, messages: c.messages, closed: c.closed,
    }));
  }

  shutdown() {
    for (const c of this.connections) c.ws.terminate();
    this.wss.close();
  }
}

module.exports = { WebSocketSide };
