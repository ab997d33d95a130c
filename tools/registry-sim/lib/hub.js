'use strict';
// The model hub: files from disk served under paths of a server, with byte ranges, validators
// and the faults a download has to live with.
//
// A file is registered with {path, file, ...options}:
//   etag, lastModified   validators sent with every answer; If-Range is checked against them
//                        (a file given neither is served with no validator, ranges honoured)
//   ignoreRange          answer every request with the whole file (200)
//   ignoreIfRange        honour Range even when If-Range names another version
//   noLength             leave out content-length (chunked over HTTP/1.1)
//   chunkSize            bytes per write (default 256 KiB)
//   chunkDelayMs         pause after each write (a slow server)
//   cutAfter, cutCount   drop the connection after cutAfter bytes of body, for the next cutCount
//                        answers (default 1)
//   overrun              bytes sent after the file's end, past what the answer announced
// Scripted answers for the same route (lib/answers.js) are played first, so a test can put a
// 3xx, 416 or 5xx in front of the file.
//
// `onServed`, when set, is called after each answer that sent the file's bytes with {path, size,
// start, sent, ms}: the registered path and size, the first byte sent, the bytes sent and the
// milliseconds from the request's arrival to the last byte.

const fs = require('fs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class ModelHub {
  constructor() {
    this.files = new Map();
    this.onServed = null;
  }

  set(options) {
    if (!options.path || !options.file) throw new Error('hub_file needs path and file');
    const entry = Object.assign({}, options);
    entry.size = fs.statSync(options.file).size;
    if (entry.cutAfter !== undefined && entry.cutCount === undefined) entry.cutCount = 1;
    this.files.set(options.path, entry);
  }

  remove(path) {
    this.files.delete(path);
  }

  clear() {
    this.files.clear();
  }

  find(path) {
    return this.files.get(path.split('?')[0]);
  }

  async serve(f, req, res) {
    const began = process.hrtime.bigint();
    const headers = { 'accept-ranges': 'bytes' };
    if (f.etag) headers.etag = f.etag;
    if (f.lastModified) headers['last-modified'] = f.lastModified;
    let start = 0;
    let status = 200;
    const range = req.headers.range;
    const ifRange = req.headers['if-range'];
    const sameVersion = ifRange === undefined || ifRange === f.etag || ifRange === f.lastModified;
    if (range && !f.ignoreRange && (sameVersion || f.ignoreIfRange)) {
      const m = /^bytes=(\d+)-$/.exec(range);
      if (m) {
        start = Number(m[1]);
        if (start >= f.size) {
          headers['content-range'] = 'bytes */' + f.size;
          headers['content-length'] = '0';
          res.writeHead(416, headers);
          res.end();
          return;
        }
        status = 206;
        headers['content-range'] = 'bytes ' + start + '-' + (f.size - 1) + '/' + f.size;
      }
    }
    if (!f.noLength && !f.overrun) headers['content-length'] = String(f.size - start);
    res.writeHead(status, headers);
    let cutAt = null;
    if (f.cutAfter !== undefined && f.cutCount > 0) {
      f.cutCount -= 1;
      cutAt = f.cutAfter;
    }
    const sent = await sendFile(res, f, start, cutAt);
    if (this.onServed) {
      const ms = Number(process.hrtime.bigint() - began) / 1e6;
      this.onServed({ path: f.path, size: f.size, start, sent, ms });
    }
  }
}

// Whether the peer is gone (the HTTP/2 compatibility answer keeps that on its stream).
function gone(res) {
  return Boolean(res.destroyed || (res.stream && res.stream.destroyed) ||
    (res.socket && res.socket.destroyed));
}

function write(res, buf) {
  return new Promise((resolve) => {
    if (gone(res)) return resolve(false);
    if (res.write(buf)) return resolve(true);
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      clearInterval(watch);
      resolve(!gone(res));
    };
    // A close that came before the listener was added is caught by looking again.
    const watch = setInterval(() => { if (gone(res)) done(); }, 100);
    res.once('drain', done);
    res.once('close', done);
  });
}

function drop(res) {
  if (res.stream) res.stream.destroy();
  else if (res.socket) res.socket.destroy();
}

async function sendFile(res, f, start, cutAt) {
  const fd = await fs.promises.open(f.file, 'r');
  const chunkSize = f.chunkSize || 256 * 1024;
  let pos = start;
  let sent = 0;
  try {
    while (pos < f.size) {
      const n = Math.min(chunkSize, f.size - pos);
      const buf = Buffer.allocUnsafe(n);
      const { bytesRead } = await fd.read(buf, 0, n, pos);
      if (bytesRead <= 0) break;
      let out = buf.subarray(0, bytesRead);
      if (cutAt !== null && sent + out.length >= cutAt) {
        out = out.subarray(0, cutAt - sent);
        if (out.length > 0) await write(res, out);
        await sleep(100);  // let the bytes reach the client before the connection goes
        drop(res);
        return sent + out.length;
      }
      if (!(await write(res, out))) return sent;
      pos += bytesRead;
      sent += bytesRead;
      if (f.chunkDelayMs) await sleep(f.chunkDelayMs);
    }
    if (f.overrun) await write(res, Buffer.alloc(f.overrun, 0x41));
    res.end();
    return sent;
  } finally {
    await fd.close();
  }
}

module.exports = { ModelHub };
