// Makes the two tokenizer.json fixtures that no package ships, from the test corpus:
//   roberta-bpe.json  a RoBERTa-style byte-level BPE (vocabulary and merges learnt here)
//   unigram.json      a Unigram model with SentencePiece's "Precompiled" normaliser, trained
//                     with Debian's spm_train and converted the way SentencePiece models are
//
//   node make-fixtures.mjs CORPUS.jsonl OUTPUT_FOLDER
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const require = createRequire(import.meta.url)
const tk = require('tokenizers')

const [corpusPath, outDir] = process.argv.slice(2)
const texts = readFileSync(corpusPath, 'utf8')
  .split('\n')
  .filter((l) => l.length > 0)
  .flatMap((l) => {
    const e = JSON.parse(l)
    return e.b === undefined ? [e.a] : [e.a, e.b]
  })

const special = (id, content, extra = {}) => ({
  id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true, ...extra,
})

// ---- byte-level BPE ---------------------------------------------------------------------------
function makeBpe(mergeCount) {
  const pre = tk.byteLevelPreTokenizer(true, true)
  const counts = new Map()
  for (const t of texts) {
    for (const [word] of pre.preTokenizeString(t)) counts.set(word, (counts.get(word) ?? 0) + 1)
  }
  const words = [...counts.entries()].map(([w, n]) => ({ symbols: [...w], n }))
  const vocab = { '<s>': 0, '<pad>': 1, '</s>': 2, '<unk>': 3 }
  let next = 4
  for (const c of tk.byteLevelAlphabet().sort()) vocab[c] = next++
  const merges = []
  for (let m = 0; m < mergeCount; m++) {
    const pairs = new Map()
    for (const w of words) {
      for (let i = 0; i + 1 < w.symbols.length; i++) {
        const key = w.symbols[i] + '\u0000' + w.symbols[i + 1]
        pairs.set(key, (pairs.get(key) ?? 0) + w.n)
      }
    }
    let best = null
    let bestCount = 1
    for (const [key, n] of pairs) {
      if (n > bestCount || (n === bestCount && best !== null && key < best)) {
        best = key
        bestCount = n
      }
    }
    if (best === null) break
    const [a, b] = best.split('\u0000')
    merges.push(`${a} ${b}`)
    if (vocab[a + b] === undefined) vocab[a + b] = next++
    for (const w of words) {
      const s = w.symbols
      const out = []
      for (let i = 0; i < s.length; i++) {
        if (i + 1 < s.length && s[i] === a && s[i + 1] === b) {
          out.push(a + b)
          i++
        } else {
          out.push(s[i])
        }
      }
      w.symbols = out
    }
  }
  vocab['<mask>'] = next++
  return {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: [
      special(0, '<s>'), special(1, '<pad>'), special(2, '</s>'), special(3, '<unk>'),
      special(next - 1, '<mask>', { lstrip: true }),
      { id: next, content: '<custom>', single_word: true, lstrip: false, rstrip: true, normalized: true, special: false },
    ],
    normalizer: null,
    pre_tokenizer: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    post_processor: { type: 'RobertaProcessing', sep: ['</s>', 2], cls: ['<s>', 0], trim_offsets: true, add_prefix_space: true },
    decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    model: {
      type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: '', end_of_word_suffix: '',
      fuse_unk: false, byte_fallback: false, vocab, merges,
    },
  }
}

// ---- Unigram via SentencePiece ---------------------------------------------------------------
// Just enough of protobuf's wire format to read a SentencePiece ModelProto.
function readMessage(buf) {
  const fields = []
  let i = 0
  const varint = () => {
    let v = 0n
    let shift = 0n
    for (;;) {
      const b = buf[i++]
      v |= BigInt(b & 0x7f) << shift
      if ((b & 0x80) === 0) return v
      shift += 7n
    }
  }
  while (i < buf.length) {
    const key = Number(varint())
    const field = key >>> 3
    const wire = key & 7
    if (wire === 0) fields.push({ field, value: varint() })
    else if (wire === 1) { fields.push({ field, bytes: buf.subarray(i, i + 8) }); i += 8 }
    else if (wire === 2) { const n = Number(varint()); fields.push({ field, bytes: buf.subarray(i, i + n) }); i += n }
    else if (wire === 5) { fields.push({ field, bytes: buf.subarray(i, i + 4) }); i += 4 }
    else throw new Error(`unsupported wire type ${wire}`)
  }
  return fields
}

function makeUnigram() {
  const dir = mkdtempSync(join(tmpdir(), 'spm-'))
  try {
    const train = join(dir, 'train.txt')
    writeFileSync(train, texts.map((t) => t.replace(/[\r\n]+/g, ' ')).join('\n') + '\n')
    execFileSync('spm_train', [
      `--input=${train}`, `--model_prefix=${join(dir, 'm')}`, '--model_type=unigram', '--vocab_size=1500',
      '--character_coverage=0.9995', '--byte_fallback=true', '--normalization_rule_name=nmt_nfkc',
      '--control_symbols=[CLS],[SEP],[MASK]', '--pad_id=0', '--pad_piece=[PAD]', '--unk_id=1',
      '--bos_id=-1', '--eos_id=-1', '--num_threads=1', '--seed_sentencepiece_size=100000',
      '--minloglevel=2',
    ], { stdio: ['ignore', 'ignore', 'inherit'] })
    const model = readMessage(readFileSync(join(dir, 'm.model')))
    const vocab = []
    let charsmap = null
    let unkId = 0
    for (const f of model) {
      if (f.field === 1) {
        const piece = readMessage(f.bytes)
        const text = Buffer.from(piece.find((p) => p.field === 1).bytes).toString('utf8')
        const scoreField = piece.find((p) => p.field === 2)
        const score = scoreField ? Buffer.from(scoreField.bytes).readFloatLE(0) : 0
        const typeField = piece.find((p) => p.field === 3)
        const type = typeField ? Number(typeField.value) : 1
        if (type === 2) unkId = vocab.length
        vocab.push([text, score])
      } else if (f.field === 3) {
        const message = readMessage(f.bytes)
        const map = message.find((p) => p.field === 2)
        if (map) charsmap = Buffer.from(map.bytes).toString('base64')
      }
    }
    const id = (t) => vocab.findIndex(([p]) => p === t)
    return {
      version: '1.0',
      truncation: null,
      padding: null,
      added_tokens: [
        special(id('[PAD]'), '[PAD]'), special(unkId, '<unk>'), special(id('[CLS]'), '[CLS]'),
        special(id('[SEP]'), '[SEP]'), special(id('[MASK]'), '[MASK]'),
      ],
      normalizer: {
        type: 'Sequence',
        normalizers: [
          { type: 'Precompiled', precompiled_charsmap: charsmap },
          { type: 'Strip', strip_left: false, strip_right: true },
          { type: 'Replace', pattern: { Regex: ' {2,}' }, content: '▁' },
        ],
      },
      pre_tokenizer: { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true },
      post_processor: {
        type: 'TemplateProcessing',
        single: [
          { SpecialToken: { id: '[CLS]', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } },
          { SpecialToken: { id: '[SEP]', type_id: 0 } },
        ],
        pair: [
          { SpecialToken: { id: '[CLS]', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } },
          { SpecialToken: { id: '[SEP]', type_id: 0 } }, { Sequence: { id: 'B', type_id: 1 } },
          { SpecialToken: { id: '[SEP]', type_id: 1 } },
        ],
        special_tokens: {
          '[CLS]': { id: '[CLS]', ids: [id('[CLS]')], tokens: ['[CLS]'] },
          '[SEP]': { id: '[SEP]', ids: [id('[SEP]')], tokens: ['[SEP]'] },
        },
      },
      decoder: {
        type: 'Sequence',
        decoders: [{ type: 'ByteFallback' }, { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true }],
      },
      model: { type: 'Unigram', unk_id: unkId, vocab, byte_fallback: true },
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

writeFileSync(join(outDir, 'roberta-bpe.json'), JSON.stringify(makeBpe(1500)) + '\n')
writeFileSync(join(outDir, 'unigram.json'), JSON.stringify(makeUnigram()) + '\n')
for (const name of ['roberta-bpe.json', 'unigram.json']) {
  // Both must load in the reference library.
  tk.Tokenizer.fromFile(join(outDir, name))
}
console.log('fixtures written')
