// Writes the reference answers for a fixed table of task inputs over every good bundle and
// variant, so an engine test can load each bundle and compare without starting this program.
//
//   node run.js --answers BUNDLES_DIR OUT_FILE
//
// OUT_FILE: a JSON array of cases, in this order of members:
//   {"bundle": folder under BUNDLES_DIR, "kind": engine kind, "quantized": bool,
//    "plain_decoder": bool (true: the bundle's files without decoder_model_merged*),
//    "max_input_chars": the model's maxInputChars (0: not set, 1024 characters),
//    "input": the task input, "result": what run.js prints for it}
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const { runAll, toJson } = require('./run.js')

const long = 'The committee met on Tuesday to discuss the budget for the coming year. '.repeat(20)
const TEXTS = [
  'The team won the championship game last night after a dramatic overtime.',
  'Stocks fell sharply as investors worried about rising interest rates.',
  'A new vaccine trial shows promising results for patients.',
  'hello',
  '',
  '   ',
  'Café déjà vu: naïve façades, 東京 and an emoji 🙂 in one line.',
  'UPPER case, lower case, Mixed-Case and punctuation!?',
  long, // over 128 tokens and over 1024 characters
]

function classifierInputs() {
  return [
    ...TEXTS.map((text) => ({ text })),
    { text: TEXTS[1], top_k: 1 },
    { text: TEXTS[1], top_k: 3 },
    { text: TEXTS[1], topK: '+2' },
    { text: TEXTS[1], top_k: 100 },
    { text: TEXTS[1], top_k: 0 },
    { text: TEXTS[1], top_k: -1 },
    {},
  ]
}

function zeroShotInputs() {
  const cats = ['sports', 'politics', 'health', 'finance']
  return [
    ...TEXTS.map((text) => ({ text, categories: cats })),
    { text: TEXTS[0], categories: cats, multi_label: true },
    { text: TEXTS[2], categories: cats, multi_label: true },
    { text: TEXTS[0], categories: ['sports'] },
    { text: TEXTS[0], category: 'sports' },
    { text: TEXTS[0], categories: ['sports', 'sports', 'politics'] },
    { text: TEXTS[0], categories: ['météo', '東京', 'a "quoted" {} category'] },
    { text: TEXTS[0], categories: ['sports', '', 7, 'art'], top_k: 1 },
    { text: TEXTS[0] },
    { text: TEXTS[0], categories: [] },
  ]
}

function generatorInputs() {
  return TEXTS.map((text) => ({ text }))
}

function plan() {
  const cases = []
  for (const quantized of [false, true]) {
    cases.push({ bundle: 'seqcls', kind: 'sequence_classification', quantized, inputs: classifierInputs() })
    cases.push({ bundle: 'seqcls-multi', kind: 'sequence_classification', quantized, inputs: classifierInputs() })
    cases.push({ bundle: 'zeroshot', kind: 'zero_shot_classification', quantized, inputs: zeroShotInputs() })
    for (const plainDecoder of [false, true]) {
      cases.push({ bundle: 't5', kind: 'seq2seq_generation', quantized, plainDecoder, inputs: generatorInputs() })
    }
  }
  // the other two generation kinds differ only in their prefix and token limit
  for (const kind of ['summarization', 'text2text_generation']) {
    cases.push({ bundle: 't5', kind, quantized: false, inputs: generatorInputs() })
  }
  cases.push({ bundle: 'seqcls', kind: 'sequence_classification', quantized: false, maxInputChars: 12,
    inputs: [{ text: TEXTS[0] }, { text: TEXTS[6] }] })
  cases.push({ bundle: 'zeroshot', kind: 'zero_shot_classification', quantized: false, maxInputChars: 12,
    inputs: [{ text: TEXTS[0], categories: ['sports', 'politics'] }] })
  cases.push({ bundle: 't5', kind: 'seq2seq_generation', quantized: false, maxInputChars: 12,
    inputs: [{ text: TEXTS[0] }, { text: TEXTS[6] }] })
  return cases
}

// True when OUT_FILE is newer than the bundles and this program, so that a test run that changed
// neither does not compute the same answers again.
function upToDate(root, outFile) {
  const mtime = (file) => fs.statSync(file).mtimeMs
  try {
    const made = mtime(outFile)
    return [path.join(root, '.stamp'), __filename, path.join(__dirname, 'run.js'),
      path.join(__dirname, 'package-lock.json')].every((f) => mtime(f) < made)
  } catch {
    return false
  }
}

async function writeAnswers(root, outFile) {
  if (!root || !outFile) throw new Error('usage: node run.js --answers BUNDLES_DIR OUT_FILE')
  if (upToDate(root, outFile)) return 0
  const rows = []
  for (const c of plan()) {
    const opts = { quantized: c.quantized, plainDecoder: c.plainDecoder ?? false, maxInputChars: c.maxInputChars ?? 0 }
    const results = await runAll(path.join(root, c.bundle), c.kind, c.inputs, opts)
    c.inputs.forEach((input, i) => {
      rows.push(new Map([
        ['bundle', c.bundle], ['kind', c.kind], ['quantized', opts.quantized],
        ['plain_decoder', opts.plainDecoder], ['max_input_chars', opts.maxInputChars],
        ['input', input], ['result', results[i]],
      ]))
    })
  }
  const tmp = `${outFile}.tmp-${process.pid}`
  fs.writeFileSync(tmp, '[\n' + rows.map(toJson).join(',\n') + '\n]\n')
  fs.renameSync(tmp, outFile)
  return rows.length
}

module.exports = { writeAnswers }
