'use strict';
// Scripted answers, per route ("METHOD path"; "*" matches any method or path).
//
// An answer is an object:
//   status        HTTP status, default 200
//   headers       {name: value}
//   json          any value: the body is JSON.stringify of it, content-type application/json
//   body          the body as text, sent byte for byte (UTF-8)
//   bodyBase64    the body as base64, for bytes that are not text
//   repeat        {chunk, count}: the body is chunk written count times, streamed with
//                 back-pressure, for answers far larger than memory should hold
//   delayMs       wait this long before the status line
//   bodyDelayMs   wait this long between the headers and the body
//   destroy       true: drop the connection without an answer
//   cutAfter      drop the connection after this many bytes of the body (the headers announce
//                 the whole body), an answer that ends mid-way
//   hang          true: never answer
// A route with no queued answer and no fallback gets 404 with an empty JSON object.

class AnswerBook {
  constructor() {
    this.queues = new Map();
    this.fallbacks = new Map();
  }

  static key(method, path) {
    return (method || '*').toUpperCase() + ' ' + (path || '*');
  }

  queue(method, path, answers) {
    const k = AnswerBook.key(method, path);
    const q = this.queues.get(k) || [];
    q.push(...answers);
    this.queues.set(k, q);
  }

  setFallback(method, path, answer) {
    this.fallbacks.set(AnswerBook.key(method, path), answer);
  }

  clear() {
    this.queues.clear();
    this.fallbacks.clear();
  }

  // The next queued answer for a request, or null when none is queued (fallbacks not asked).
  takeQueued(method, path) {
    for (const k of this.routeKeys(method, path)) {
      const q = this.queues.get(k);
      if (q && q.length > 0) return q.shift();
    }
    return null;
  }

  routeKeys(method, path) {
    return [
      AnswerBook.key(method, path),
      AnswerBook.key('*', path),
      AnswerBook.key(method, '*'),
      AnswerBook.key('*', '*'),
    ];
  }

  // The next answer for a request: the most specific route first.
  take(method, path) {
    const keys = [
      AnswerBook.key(method, path),
      AnswerBook.key('*', path),
      AnswerBook.key(method, '*'),
      AnswerBook.key('*', '*'),
    ];
    for (const k of keys) {
      const q = this.queues.get(k);
      if (q && q.length > 0) return q.shift();
    }
    for (const k of keys) {
      if (this.fallbacks.has(k)) return this.fallbacks.get(k);
    }
    return { status: 404, json: {} };
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Plays one answer on a request/response pair of Node's http, https or http2 compat API.
async function play(answer, req, res) {
  if (answer.delayMs) await sleep(answer.delayMs);
  if (answer.hang) return;
  if (answer.destroy) {
    (req.socket || req.stream).destroy();
    return;
  }
  const headers = Object.assign({}, answer.headers || {});
  let body = null;
  if (answer.json !== undefined) {
    body = Buffer.from(JSON.stringify(answer.json), 'utf8');
    if (!hasHeader(headers, 'content-type')) headers['content-type'] = 'application/json';
  } else if (answer.body !== undefined) {
    body = Buffer.from(answer.body, 'utf8');
  } else if (answer.bodyBase64 !== undefined) {
    body = Buffer.from(answer.bodyBase64, 'base64');
  }
  if (body !== null && !hasHeader(headers, 'content-length')) {
    headers['content-length'] = String(body.length);
  }
  res.writeHead(answer.status || 200, headers);
  if (answer.bodyDelayMs) {
    res.flushHeaders && res.flushHeaders();
    await sleep(answer.bodyDelayMs);
  }
  if (answer.repeat) {
    await stream(res, Buffer.from(answer.repeat.chunk, 'utf8'), answer.repeat.count);
    return;
  }
  if (answer.cutAfter !== undefined && body !== null) {
    res.write(body.subarray(0, answer.cutAfter));
    await sleep(100);  // let the bytes reach the client before the connection goes
    (req.socket || req.stream).destroy();
    return;
  }
  res.end(body === null ? undefined : body);
}

function hasHeader(headers, name) {
  return Object.keys(headers).some((k) => k.toLowerCase() === name);
}

// Writes chunk count times, waiting for the peer to take each batch; stops when it goes away.
function stream(res, chunk, count) {
  return new Promise((resolve) => {
    let left = count;
    let done = false;
    const finish = () => {
      if (!done) {
        done = true;
        resolve();
      }
    };
    res.on('close', finish);
    const pump = () => {
      while (left > 0 && !res.destroyed) {
        left -= 1;
        if (!res.write(chunk)) {
          res.once('drain', pump);
          return;
        }
      }
      if (left === 0) res.end();
      finish();
    };
    pump();
  });
}

module.exports = { AnswerBook, play };
