// Checks that the generated bundles behave as the engine tests expect of them, and that run.js's
// answers hold their own rules, before anything is compared with the node's engines.
//
//   node run.js --self-test BUNDLES_DIR      (exit status 0 when every check holds)
'use strict'
const path = require('node:path')
const { runAll, parseTextInput, labelScores, roundSix, cutText } = require('./run.js')

const TEXTS = [
  'The quick brown fox jumps over the lazy dog.',
  'Stocks fell sharply as investors worried about interest rates.',
  'hello',
  'A long report about the weather in the mountains during the winter months.',
  '',
  'Das ist ein Test mit Umlauten: äöü, and an emoji 🙂.',
  'numbers 1 2 3 4 5',
]

let failures = 0
function check(ok, what) {
  if (!ok) {
    failures++
    process.stdout.write(`FAIL ${what}\n`)
  }
}
const entries = (answer) => [...answer.output]
const sum = (xs) => xs.reduce((a, b) => a + b, 0)
const near = (a, b, tol) => Math.abs(a - b) <= tol

function checkRules() {
  check(roundSix(0.1234565) === 0.123457, 'round 0.1234565')
  check(roundSix(-0.0000005) === -0.000001, 'round -0.0000005')
  check(roundSix(NaN) === null && roundSix(Infinity) === null, 'round non-finite')
  const top = labelScores([['a', 0.2], ['b', 0.5], ['c', 0.2]], 0)
  check(top.size === 1 && top.get('b') === 0.5, 'top_k 0 keeps one')
  const ties = [...labelScores([['x', 0.25], ['y', 0.5], ['z', 0.25]], 3).keys()].join()
  check(ties === 'y,x,z', 'equal scores keep their order')
  const dup = labelScores([['a', 0.6], ['b', 0.3], ['a', 0.1]], 3)
  check([...dup.keys()].join() === 'a,b' && dup.get('a') === 0.1, 'repeated label')
  const t = parseTextInput({ category: 'x', topK: '+7', multi_label: true })
  check(t.categories.join() === 'x' && t.topK === 7 && t.multiLabel, 'input: category, topK')
  const u = parseTextInput({ categories: null, category: 'x', top_k: 0, topK: 3 })
  check(u.categories.length === 0 && u.topK === undefined, 'input: null categories, top_k 0')
  const v = parseTextInput({ categories: ['a', '', 2, 'b'], top_k: '1x' })
  check(v.categories.join() === 'a,b' && v.topK === undefined, 'input: category filter')
  check(cutText('aé🙂b', 3) === 'aé🙂' && cutText('ab', 0) === 'ab', 'cut by characters')
}

async function checkClassifiers(root) {
  const inputs = TEXTS.map((text) => ({ text }))
  for (const quantized of [false, true]) {
    const tag = quantized ? ' (quantized)' : ''
    const single = await runAll(path.join(root, 'seqcls'), 'sequence_classification',
      [...inputs, { text: TEXTS[0], top_k: 2 }, { text: 'word '.repeat(600) }], { quantized, maxInputChars: 0 })
    for (const r of single.slice(0, TEXTS.length)) {
      const scores = entries(r).map(([, s]) => s)
      check(scores.length === 5 && near(sum(scores), 1, 5e-6), `seqcls five labels summing to one${tag}`)
      check(scores.every((s, i) => i === 0 || scores[i - 1] >= s), `seqcls best first${tag}`)
    }
    check(entries(single[TEXTS.length]).length === 2, `seqcls top_k 2${tag}`)
    check(single[TEXTS.length + 1].input_tokens === 128, `seqcls truncated to 128 tokens${tag}`)
    const best = new Set(single.slice(0, TEXTS.length).map((r) => entries(r)[0][0]))
    check(best.size >= 2, `seqcls answers depend on the text${tag}`)

    const multi = await runAll(path.join(root, 'seqcls-multi'), 'sequence_classification',
      [{ text: TEXTS[1] }, { text: TEXTS[1], top_k: 3 }, { text: TEXTS[1], top_k: 100 }], { quantized, maxInputChars: 0 })
    check(entries(multi[0]).length === 50 && entries(multi[1]).length === 3 &&
      entries(multi[2]).length === 60, `seqcls-multi 50 / 3 / 60 labels${tag}`)
    check(!near(sum(entries(multi[2]).map(([, s]) => s)), 1, 0.01), `seqcls-multi independent scores${tag}`)

    const cats = ['sports', 'politics', 'cooking', 'technology']
    const zs = await runAll(path.join(root, 'zeroshot'), 'zero_shot_classification', [
      { text: TEXTS[0], categories: cats },
      { text: TEXTS[0], categories: cats, multi_label: true },
      { text: TEXTS[0], categories: ['sports'] },
      { text: TEXTS[0], categories: ['sports', 'sports', 'art'] },
      { text: TEXTS[0] },
    ], { quantized, maxInputChars: 0 })
    check(entries(zs[0]).length === 4 && near(sum(entries(zs[0]).map(([, s]) => s)), 1, 5e-6),
      `zeroshot softmax over categories${tag}`)
    check(!near(sum(entries(zs[1]).map(([, s]) => s)), 1, 0.01), `zeroshot multi_label${tag}`)
    check(entries(zs[2]).length === 1 && entries(zs[2])[0][1] === 1, `zeroshot one category${tag}`)
    check(entries(zs[3]).length === 2, `zeroshot repeated category listed once${tag}`)
    check(zs[4].error?.kind === 'CategoriesRequired', `zeroshot categories required${tag}`)
  }
  const f = await runAll(path.join(root, 'seqcls'), 'sequence_classification', [{ text: TEXTS[1] }], { maxInputChars: 0 })
  const q = await runAll(path.join(root, 'seqcls'), 'sequence_classification', [{ text: TEXTS[1] }], { quantized: true, maxInputChars: 0 })
  check(JSON.stringify(entries(f[0])) !== JSON.stringify(entries(q[0])), 'quantized graph differs from the float one')
}

async function checkGenerator(root) {
  const dir = path.join(root, 't5')
  const inputs = TEXTS.map((text) => ({ text }))
  for (const quantized of [false, true]) {
    const tag = quantized ? ' (quantized)' : ''
    const merged = await runAll(dir, 'seq2seq_generation', inputs, { quantized, maxInputChars: 0 })
    const plain = await runAll(dir, 'seq2seq_generation', inputs, { quantized, plainDecoder: true, maxInputChars: 0 })
    for (let i = 0; i < inputs.length; i++) {
      check(JSON.stringify(merged[i].ids) === JSON.stringify(plain[i].ids),
        `t5 cached and plain decoders agree on text ${i}${tag}`)
      // the quantized graphs quantize activations per tensor, so a whole sequence and a single
      // step round differently: only the float graphs give equal scores
      if (!quantized) {
        check(near(merged[i].output.get('score'), plain[i].output.get('score'), 1e-6), `t5 scores agree ${i}`)
      }
    }
    const texts = new Set(merged.map((r) => r.output.get('text')))
    check(texts.size >= 3, `t5 writes different texts for different sources${tag}`)
    check(merged.some((r) => r.output_tokens > 0 && r.output_tokens < 32), `t5 stops at the end token${tag}`)
    check(merged.some((r) => r.output_tokens === 32), `t5 runs to max_new_tokens${tag}`)
    check(merged.every((r) => new Set(r.ids).size >= Math.min(2, r.ids.length)), `t5 varied tokens${tag}`)
  }
  const kinds = {}
  for (const kind of ['seq2seq_generation', 'summarization', 'text2text_generation']) {
    kinds[kind] = (await runAll(dir, kind, [{ text: TEXTS[3] }], { maxInputChars: 0 }))[0]
  }
  check(kinds.summarization.input_tokens > kinds.seq2seq_generation.input_tokens, 'summarization adds its prefix')
  check(!kinds.summarization.output.has('score') && kinds.seq2seq_generation.output.has('score'),
    'only seq2seq_generation has a score')
  const cut = (await runAll(dir, 'seq2seq_generation', [{ text: TEXTS[3] }], { maxInputChars: 6 }))[0]
  check(cut.input_tokens < kinds.seq2seq_generation.input_tokens, 'max input chars cuts the source')
}

async function checkBroken(root) {
  const cases = {
    'broken/no-config': 'sequence_classification',
    'broken/config-not-json': 'sequence_classification',
    'broken/no-label-map': 'sequence_classification',
    'broken/label2id-not-integers': 'zero_shot_classification',
    'broken/no-onnx': 'sequence_classification',
    'broken/truncated-onnx': 'sequence_classification',
    'broken/not-onnx': 'sequence_classification',
    'broken/wrong-input-names': 'sequence_classification',
    'broken/int64-output': 'sequence_classification',
    'broken/t5-zero-heads': 'seq2seq_generation',
    'broken/t5-empty-logits': 'seq2seq_generation',
    'broken/t5-scalar-logits': 'seq2seq_generation',
    'broken/t5-no-decoder': 'seq2seq_generation',
  }
  for (const [name, kind] of Object.entries(cases)) {
    let failed = false
    try {
      const r = await runAll(path.join(root, name), kind, [{ text: 'a text', categories: ['x'] }], { maxInputChars: 0 })
      failed = r[0].error !== undefined
    } catch {
      failed = true
    }
    check(failed, `${name} fails`)
  }
}

async function selfTest(root) {
  if (!root) throw new Error('usage: node run.js --self-test BUNDLES_DIR')
  checkRules()
  await checkClassifiers(root)
  await checkGenerator(root)
  await checkBroken(root)
  process.stdout.write(failures === 0 ? 'self-test: all checks hold\n' : `self-test: ${failures} failed\n`)
  return failures === 0
}

module.exports = { selfTest }
