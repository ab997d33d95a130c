#!/usr/bin/env node
// An independent run of an ONNX model bundle: the same .onnx files through onnxruntime-node and
// the same tokenizer.json through the `tokenizers` package, with the engines' answer rules written
// out here on their own. The node's engines are checked against what this prints.
//
//   node run.js BUNDLE_DIR KIND INPUTS [--quantized] [--plain-decoder] [--max-input-chars N]
//   node run.js --self-test BUNDLES_DIR
//
// KIND: sequence_classification | zero_shot_classification | seq2seq_generation | summarization |
//       text2text_generation
// INPUTS: a JSON array of task inputs ({"text", "categories", "top_k", "multi_label", ...}), given
//       inline (starting with "["), as a file path, or "-" for standard input.
// --quantized: onnx/NAME_quantized.onnx instead of onnx/NAME.onnx
// --plain-decoder: onnx/decoder_model.onnx instead of onnx/decoder_model_merged.onnx
// --max-input-chars N: the characters of the text that are tokenised (0 or absent: 1024)
//
// Prints one JSON array, one element per input, in input order:
//   {"output": ANSWER, "input_tokens": N, "output_tokens": N or null}   and, for generation,
//   "ids": [generated token ids]
//   or {"error": {"kind": "CategoriesRequired" | "InferenceFailed", "message": TEXT}}
// ANSWER is the engine's answer object with its members in answer order: for the classification
// kinds labels mapped to six-decimal scores, best first; for generation {"text", "score"} (score
// only for seq2seq_generation).
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const ort = require('onnxruntime-node')
const { Tokenizer } = require('tokenizers')

// ---- small helpers ------------------------------------------------------------------------------

// JSON numbers parse to doubles here: an integer is a finite double without a fraction. (A file
// writing 3.0 thus counts as the integer 3; the bundles made for the tests never do.)
const isInt = (v) => typeof v === 'number' && Number.isInteger(v)
const isNonNegInt = (v) => isInt(v) && v >= 0
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'))
  } catch {
    return undefined
  }
}

class EngineFailure extends Error {
  constructor(kind, message) {
    super(message)
    this.kind = kind
  }
}

// The larger of two doubles where a NaN never wins (NaN only when both are NaN).
function maxIgnoringNaN(a, b) {
  if (Number.isNaN(a)) return b
  if (Number.isNaN(b)) return a
  return a > b ? a : b
}

function softmax(values) {
  let m = -Infinity
  for (const x of values) if (!Number.isNaN(x) && x > m) m = x
  const ex = values.map((x) => Math.exp(x - m))
  let sum = -0.0
  for (const e of ex) sum += e
  return ex.map((e) => e / sum)
}

const sigmoid = (x) => 1 / (1 + Math.exp(-x))

function roundSix(score) {
  if (!Number.isFinite(score)) return null
  const scaled = Math.abs(score) * 1000000
  return (Math.sign(score) * Math.round(scaled)) / 1000000
}

// pairs: [label, score]; returns a Map in answer order (a repeated label keeps its first place
// and takes its later score).
function labelScores(pairs, topK) {
  const sorted = pairs.map((p, i) => ({ label: p[0], score: p[1], i }))
  sorted.sort((a, b) => (b.score > a.score ? 1 : b.score < a.score ? -1 : a.i - b.i))
  const answer = new Map()
  for (const p of sorted.slice(0, Math.max(topK, 1))) answer.set(p.label, roundSix(p.score))
  return answer
}

// JSON text of a value whose objects may be Maps (kept in their order).
function toJson(value) {
  if (value instanceof Map) {
    return '{' + [...value].map(([k, v]) => JSON.stringify(k) + ':' + toJson(v)).join(',') + '}'
  }
  if (Array.isArray(value)) return '[' + value.map(toJson).join(',') + ']'
  if (isObject(value)) {
    return '{' + Object.entries(value).map(([k, v]) => JSON.stringify(k) + ':' + toJson(v)).join(',') + '}'
  }
  if (typeof value === 'number' && !Number.isFinite(value)) return 'null'
  return JSON.stringify(value === undefined ? null : value)
}

// ---- task input ---------------------------------------------------------------------------------

function parseTopK(v) {
  let n
  if (isNonNegInt(v)) n = v
  else if (typeof v === 'string' && /^\+?[0-9]+$/.test(v)) {
    n = Number(v.startsWith('+') ? v.slice(1) : v)
    if (!Number.isSafeInteger(n)) n = undefined
  }
  return n === 0 ? undefined : n
}

function parseTextInput(input) {
  const out = { topK: undefined, categories: [], text: '', usecase: '', multiLabel: false }
  if (!isObject(input)) return out
  if (typeof input.text === 'string') out.text = input.text
  if (typeof input.usecase === 'string') out.usecase = input.usecase.trim()
  const cats = 'categories' in input ? input.categories : input.category
  if (Array.isArray(cats)) out.categories = cats.filter((c) => typeof c === 'string' && c.length > 0)
  else if (typeof cats === 'string' && cats.length > 0) out.categories = [cats]
  out.topK = parseTopK('top_k' in input ? input.top_k : input.topK)
  if (typeof input.multi_label === 'boolean') out.multiLabel = input.multi_label
  return out
}

// The first `limit` characters (code points) of the text; 0 stands for 1024.
function cutText(text, limit) {
  const n = limit === 0 ? 1024 : limit
  let out = ''
  let count = 0
  for (const ch of text) {
    if (count++ >= n) break
    out += ch
  }
  return out
}

// ---- bundle pieces ------------------------------------------------------------------------------

function loadTokenizer(dir) {
  const tokenizer = Tokenizer.fromFile(path.join(dir, 'tokenizer.json'))
  const tc = readJson(path.join(dir, 'tokenizer_config.json'))
  const config = readJson(path.join(dir, 'config.json'))
  let maxLength = 512
  if (isObject(tc) && typeof tc.model_max_length === 'number' && tc.model_max_length > 0 &&
      tc.model_max_length < 1e9) {
    maxLength = Math.trunc(tc.model_max_length)
  }
  if (isObject(config) && isNonNegInt(config.max_position_embeddings)) {
    maxLength = Math.min(maxLength, config.max_position_embeddings)
  }
  tokenizer.setTruncation(maxLength, { strategy: 'LongestFirst', direction: 'right', stride: 0 })
  tokenizer.disablePadding()
  return tokenizer
}

async function encode(tokenizer, text, pair) {
  const e = await tokenizer.encode(text, pair ?? null, { addSpecialTokens: true })
  return { ids: e.getIds(), types: e.getTypeIds(), mask: e.getAttentionMask() }
}

const int64 = (values) =>
  new ort.Tensor('int64', BigInt64Array.from(values, (v) => BigInt(v)), [1, values.length])

async function session(dir, name, quantized) {
  const file = path.join(dir, 'onnx', quantized ? `${name}_quantized.onnx` : `${name}.onnx`)
  return ort.InferenceSession.create(file, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  })
}

function requireConfig(dir) {
  const config = readJson(path.join(dir, 'config.json'))
  if (config === undefined) throw new Error('config.json missing')
  return config
}

// Runs a classifier on one encoded text; returns its first output as floats.
async function classifierLogits(sess, enc) {
  const feeds = { input_ids: int64(enc.ids), attention_mask: int64(enc.mask) }
  if (sess.inputNames.includes('token_type_ids')) feeds.token_type_ids = int64(enc.types)
  const result = await sess.run(feeds)
  const first = result[sess.outputNames[0]]
  if (first.type !== 'float32') throw new Error(`first output is ${first.type}, not float32`)
  return Array.from(first.data)
}

// ---- the three engines --------------------------------------------------------------------------

async function sequenceClassifier(dir, opts) {
  const config = requireConfig(dir)
  const id2label = config.id2label
  if (!isObject(id2label) || Object.keys(id2label).length === 0) {
    throw new Error('config.json has no id2label')
  }
  const n = Object.keys(id2label).length
  const labels = []
  for (let i = 0; i < n; i++) {
    const v = id2label[String(i)]
    labels.push(typeof v === 'string' ? v : `LABEL_${i}`)
  }
  const multiLabel = config.problem_type === 'multi_label_classification'
  const sess = await session(dir, 'model', opts.quantized)
  const tokenizer = loadTokenizer(dir)
  return async (input) => {
    const enc = await encode(tokenizer, cutText(input.text, opts.maxInputChars))
    const logits = await classifierLogits(sess, enc)
    const kept = logits.slice(0, Math.min(logits.length, labels.length))
    const scores = multiLabel ? kept.map(sigmoid) : softmax(kept)
    const k = Math.min(labels.length, input.topK ?? 50)
    return {
      output: labelScores(scores.map((s, i) => [labels[i], s]), k),
      input_tokens: enc.ids.length,
      output_tokens: null,
    }
  }
}

function findLabelId(config, word) {
  if (!isObject(config) || !isObject(config.label2id)) return undefined
  for (const [key, value] of Object.entries(config.label2id)) {
    if ([...key].length <= 5) continue
    const head = key.slice(0, 6).replace(/[A-Z]/g, (c) => c.toLowerCase())
    if (head === word) return isNonNegInt(value) ? value : undefined
  }
  return undefined
}

async function zeroShotClassifier(dir, opts) {
  const config = requireConfig(dir)
  const entail = findLabelId(config, 'entail')
  if (entail === undefined) throw new Error('config.json label2id has no entailment label')
  const contra = findLabelId(config, 'contra') ?? 0
  const sess = await session(dir, 'model', opts.quantized)
  const tokenizer = loadTokenizer(dir)
  return async (input) => {
    if (input.categories.length === 0) {
      throw new EngineFailure('CategoriesRequired', 'categories are required')
    }
    const text = cutText(input.text, opts.maxInputChars)
    const entailLogits = []
    const probabilities = []
    let tokens = 0
    for (const category of input.categories) {
      const enc = await encode(tokenizer, text, 'This example is ' + category + '.')
      const logits = await classifierLogits(sess, enc)
      const e = entail < logits.length ? logits[entail] : 0.0
      const c = contra < logits.length ? logits[contra] : 0.0
      const m = maxIgnoringNaN(e, maxIgnoringNaN(c, -Infinity))
      entailLogits.push(e)
      probabilities.push(Math.exp(e - m) / (Math.exp(c - m) + Math.exp(e - m)))
      tokens += enc.ids.length
    }
    const scores = input.multiLabel ? probabilities : softmax(entailLogits)
    return {
      output: labelScores(scores.map((s, i) => [input.categories[i], s]), input.categories.length),
      input_tokens: tokens,
      output_tokens: null,
    }
  }
}

function idList(v) {
  if (isInt(v)) return [v]
  if (Array.isArray(v)) return v.filter(isInt)
  return []
}

async function seq2seq(dir, kind, opts) {
  const config = requireConfig(dir)
  let gen = readJson(path.join(dir, 'generation_config.json'))
  if (!isObject(gen)) gen = {}
  const encoder = await session(dir, 'encoder_model', opts.quantized)
  const decoder = await session(dir, opts.plainDecoder ? 'decoder_model' : 'decoder_model_merged',
    opts.quantized)
  const cached = decoder.inputNames.includes('use_cache_branch')
  const pastNames = decoder.inputNames
    .filter((n) => n.startsWith('past_key_values.'))
    .map((n) => [n, n.replace('past_key_values', 'present')])
  const heads = isNonNegInt(config.num_heads) ? config.num_heads
    : isNonNegInt(config.decoder_attention_heads) ? config.decoder_attention_heads : 8
  if (heads === 0) throw new Error('config.json gives zero attention heads')
  const headDim = isNonNegInt(config.d_kv) ? config.d_kv
    : Math.floor((isNonNegInt(config.d_model) ? config.d_model : 512) / heads)
  const startId = isInt(gen.decoder_start_token_id) ? gen.decoder_start_token_id
    : isInt(config.decoder_start_token_id) ? config.decoder_start_token_id : 0
  let eosIds = idList(gen.eos_token_id)
  if (eosIds.length === 0) eosIds = idList(config.eos_token_id)
  if (eosIds.length === 0) eosIds = [1]
  const maxNew = kind === 'seq2seq_generation'
    ? (isNonNegInt(gen.max_new_tokens) ? gen.max_new_tokens : 48)
    : kind === 'summarization' ? 64 : 128
  let prefix = typeof config.prefix === 'string' ? config.prefix : ''
  if (kind === 'summarization') {
    const p = config.task_specific_params?.summarization?.prefix
    if (typeof p === 'string') prefix += p
  }
  const tokenizer = loadTokenizer(dir)

  return async (input) => {
    const source = prefix + cutText(input.text, opts.maxInputChars)
    const enc = await encode(tokenizer, source)
    const encoderOut = await encoder.run({ input_ids: int64(enc.ids), attention_mask: int64(enc.mask) })
    const hidden = encoderOut.last_hidden_state
    if (hidden === undefined) throw new Error('encoder has no last_hidden_state output')
    const generated = [startId]
    const outIds = []
    const steps = []
    const emptyPast = new ort.Tensor('float32', new Float32Array(0), [1, heads, 0, headDim])
    const stored = new Map()
    for (let s = 0; s < maxNew; s++) {
      const ids = cached ? [generated[generated.length - 1]] : generated
      const feeds = {
        input_ids: int64(ids),
        encoder_attention_mask: int64(enc.mask),
        encoder_hidden_states: hidden,
      }
      if (cached) {
        feeds.use_cache_branch = new ort.Tensor('bool', [s > 0], [1])
        for (const [past] of pastNames) feeds[past] = (s > 0 && stored.get(past)) || emptyPast
      }
      const out = await decoder.run(feeds)
      const logits = out.logits
      if (logits === undefined || logits.dims.length === 0) throw new Error('logits shape')
      const width = logits.dims[logits.dims.length - 1]
      if (width === 0 || logits.data.length < width) throw new Error('logits hold no row')
      const row = logits.data.subarray(logits.data.length - width)
      let best = 0
      let bestValue = -Infinity
      for (let i = 0; i < row.length; i++) {
        if (row[i] > bestValue) {
          bestValue = row[i]
          best = i
        }
      }
      let sum = 0
      for (let i = 0; i < row.length; i++) sum += Math.exp(row[i] - bestValue)
      steps.push([best, 1 / sum])
      if (cached) {
        for (const [past, present] of pastNames) {
          if ((s === 0 || !past.includes('.encoder.')) && out[present] !== undefined) {
            stored.set(past, out[present])
          }
        }
      }
      if (eosIds.includes(best)) break
      generated.push(best)
      outIds.push(best)
    }
    const text = await tokenizer.decode(outIds, true)
    const answer = new Map([['text', text]])
    if (kind === 'seq2seq_generation') {
      const before = []
      for (const [token, p] of steps) {
        if (eosIds.includes(token)) break
        before.push(Math.log(Math.max(p, 1e-9)))
      }
      const score = before.length === 0 ? 0.5
        : Math.exp(before.reduce((a, b) => a + b, 0) / before.length)
      answer.set('score', Number.isFinite(score) ? score : null)
    }
    return { output: answer, input_tokens: enc.ids.length, output_tokens: outIds.length, ids: outIds }
  }
}

const KINDS = ['sequence_classification', 'zero_shot_classification', 'seq2seq_generation',
  'summarization', 'text2text_generation']

async function engineFor(dir, kind, opts) {
  if (kind === 'sequence_classification') return sequenceClassifier(dir, opts)
  if (kind === 'zero_shot_classification') return zeroShotClassifier(dir, opts)
  if (KINDS.includes(kind)) return seq2seq(dir, kind, opts)
  throw new Error(`unknown kind ${kind}; one of ${KINDS.join(', ')}`)
}

async function runAll(dir, kind, inputs, opts) {
  const engine = await engineFor(dir, kind, opts)
  const results = []
  for (const raw of inputs) {
    try {
      results.push(await engine(parseTextInput(raw)))
    } catch (e) {
      results.push({ error: { kind: e.kind ?? 'InferenceFailed', message: e.message } })
    }
  }
  return results
}

module.exports = { runAll, parseTextInput, labelScores, roundSix, cutText, toJson }

// ---- command line -------------------------------------------------------------------------------

function parseArgs(argv) {
  const opts = { quantized: false, plainDecoder: false, maxInputChars: 1024 }
  const rest = []
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--quantized') opts.quantized = true
    else if (a === '--plain-decoder') opts.plainDecoder = true
    else if (a === '--max-input-chars') opts.maxInputChars = Number(argv[++i])
    else rest.push(a)
  }
  if (!Number.isSafeInteger(opts.maxInputChars) || opts.maxInputChars < 0) {
    throw new Error('--max-input-chars needs a non-negative integer')
  }
  return { opts, rest }
}

function readInputs(arg) {
  const text = arg === '-' ? fs.readFileSync(0, 'utf8') : arg.trimStart().startsWith('[') ? arg
    : fs.readFileSync(arg, 'utf8')
  const inputs = JSON.parse(text)
  if (!Array.isArray(inputs)) throw new Error('INPUTS must be a JSON array')
  return inputs
}

async function main() {
  const argv = process.argv.slice(2)
  if (argv[0] === '--self-test') {
    const ok = await require('./self-test.js').selfTest(argv[1])
    process.exit(ok ? 0 : 1)
  }
  const { opts, rest } = parseArgs(argv)
  if (rest.length !== 3) {
    process.stderr.write('usage: node run.js BUNDLE_DIR KIND INPUTS [--quantized] ' +
      '[--plain-decoder] [--max-input-chars N]\n       node run.js --self-test BUNDLES_DIR\n')
    process.exit(2)
  }
  const [dir, kind, inputsArg] = rest
  const results = await runAll(dir, kind, readInputs(inputsArg), opts)
  process.stdout.write(toJson(results) + '\n')
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`run.js: ${e.message}\n`)
    process.exit(1)
  })
}
