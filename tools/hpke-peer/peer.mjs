// Test peer standing in for the registry's side of sealed delivery, built on an independent HPKE
// implementation (@hpke/core). It reads one JSON command per line on standard input and answers
// with one JSON line on standard output:
//
//   {"op":"seal_task","publicKey":B64U,"deviceId":S,"sessionKey":S,"requestId":S,
//    "plaintext":B64U,"keyId":S?,"v":N?}
//     -> {"frame":{...sealed task frame...}}     (the sender context is kept for the answer)
//   {"op":"open_answer","requestId":S,"nonce":B64U,"ct":B64U,"aad":S?}
//     -> {"ok":true,"json":S,"paddedLength":N} or {"ok":false,"error":S}
//
// B64U is URL-safe base64 without padding. The answer key is derived from the task's sender
// context by export, as the registry derives it.
import { createInterface } from "node:readline";
import { createHash, createDecipheriv, hkdfSync } from "node:crypto";
import { Aes256Gcm, CipherSuite, DhkemP256HkdfSha256, HkdfSha256 } from "@hpke/core";

const suite = new CipherSuite({
  kem: new DhkemP256HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Aes256Gcm(),
});
const enc = new TextEncoder();
const senders = new Map(); // requestId -> { context, enc }

const b64u = (bytes) => Buffer.from(bytes).toString("base64url");
const unb64u = (text) => new Uint8Array(Buffer.from(text, "base64url"));

function taskInfo(deviceId, sessionKey) {
  const digest = createHash("sha256").update(enc.encode(sessionKey)).digest();
  return Buffer.concat([
    Buffer.from("quil-dudo/v1/task"),
    Buffer.from([0]),
    Buffer.from(deviceId, "utf8"),
    Buffer.from([0]),
    digest,
  ]);
}

async function sealTask(cmd) {
  const recipientPublicKey = await suite.kem.deserializePublicKey(unb64u(cmd.publicKey));
  const context = await suite.createSenderContext({
    recipientPublicKey,
    info: taskInfo(cmd.deviceId, cmd.sessionKey),
  });
  const ct = await context.seal(unb64u(cmd.plaintext), enc.encode(cmd.requestId));
  senders.set(cmd.requestId, { context, enc: new Uint8Array(context.enc) });
  const frame = {
    type: "sealed",
    v: cmd.v ?? 1,
    requestId: cmd.requestId,
    enc: b64u(context.enc),
    ct: b64u(ct),
    suite: "hpke-p256-sha256-aes256gcm",
  };
  if (cmd.keyId !== undefined) frame.keyId = cmd.keyId;
  return { frame };
}

async function openAnswer(cmd) {
  const sender = senders.get(cmd.requestId);
  if (!sender) return { ok: false, error: "no task was sealed with this request id" };
  const secret = new Uint8Array(
    await sender.context.export(enc.encode("quil-edge response v1"), 32),
  );
  const r = unb64u(cmd.nonce);
  const salt = Buffer.concat([sender.enc, r]);
  const key = Buffer.from(hkdfSync("sha256", secret, salt, Buffer.from("key"), 32));
  const nonce = Buffer.from(hkdfSync("sha256", secret, salt, Buffer.from("nonce"), 12));
  const sealed = unb64u(cmd.ct);
  if (sealed.length < 16) return { ok: false, error: "too short" };
  const decipher = createDecipheriv("aes-256-gcm", key, nonce);
  decipher.setAAD(Buffer.from(cmd.aad ?? cmd.requestId, "utf8"));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  let padded;
  try {
    padded = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  } catch (e) {
    return { ok: false, error: "authentication failed" };
  }
  let end = padded.length;
  while (end > 0 && padded[end - 1] === 0) end--;
  if (end === 0 || padded[end - 1] !== 0x80) return { ok: false, error: "bad padding" };
  return { ok: true, json: padded.subarray(0, end - 1).toString("utf8"), paddedLength: padded.length };
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === "") continue;
  let answer;
  try {
    const cmd = JSON.parse(line);
    if (cmd.op === "seal_task") answer = await sealTask(cmd);
    else if (cmd.op === "open_answer") answer = await openAnswer(cmd);
    else answer = { ok: false, error: `unknown op ${cmd.op}` };
  } catch (e) {
    answer = { ok: false, error: String(e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
