// Writes a large XLM-R-style Unigram tokenizer.json for the speed comparison: 250,000 pieces
// (the size of the multilingual SentencePiece vocabularies), the "Precompiled" normaliser of
// the Unigram test fixture, white-space splitting and "▁" word starts. No file of that size is
// committed or downloaded: the pieces are the most frequent substrings of the test corpus and
// of made-up words in a dozen scripts, scored by their log frequency. Deterministic.
//
//   node make-large-unigram.mjs OUTPUT.json [PIECES]
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const here = new URL('.', import.meta.url).pathname
const data = join(here, '../../tests/engine/tokenizer/data')
const [output, piecesArg] = process.argv.slice(2)
const wanted = Number(piecesArg ?? 250_000)

let seed = 0x1a26e5
function random() {
  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0
  let t = seed
  t = Math.imul(t ^ (t >>> 15), t | 1)
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const pick = (list) => list[Math.floor(random() * list.length)]
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String.fromCodePoint(from + i))

// Syllables per script: enough variety that the vocabulary's tree is as wide and as deep as a
// real multilingual one (many children under "▁" and under the lead bytes of each script).
const latin = 'b c d f g h j k l m n p r s t v w z ch sh th st tr pr kr bl gr'.split(' ')
const vowels = 'a e i o u y ai ea ou ie'.split(' ')
const accents = 'á à â ä ã å é è ê ë í ì î ï ó ò ô ö õ ú ù û ü ñ ç ø æ œ ß ő ű ą ę ł ś ż ź ć ń ř š č ž ď ť ň ů ğ ş ı'.split(' ')
const syllables = {
  latin: () => pick(latin) + pick(vowels) + (random() < 0.3 ? pick(latin) : ''),
  accented: () => pick(latin) + (random() < 0.5 ? pick(accents) : pick(vowels)) + (random() < 0.3 ? pick(latin) : ''),
  cyrillic: () => pick(range(0x0431, 0x0449)) + pick('аеиоуыэюяё'.split('')) + (random() < 0.3 ? pick(range(0x0431, 0x0449)) : ''),
  greek: () => pick(range(0x03b2, 0x03c9)) + pick('αεηιουωάέήίόύώ'.split('')),
  arabic: () => pick(range(0x0628, 0x064a)) + (random() < 0.5 ? pick(range(0x0627, 0x064a)) : ''),
  hebrew: () => pick(range(0x05d0, 0x05ea)) + (random() < 0.5 ? pick(range(0x05d0, 0x05ea)) : ''),
  devanagari: () => pick(range(0x0915, 0x0939)) + pick(['', 'ा', 'ि', 'ी', 'ु', 'ू', 'े', 'ै', 'ो', 'ौ', '्']),
  thai: () => pick(range(0x0e01, 0x0e2e)) + pick(['', 'ะ', 'า', 'ิ', 'ี', 'ึ', 'ื', 'ุ', 'ู', 'เ', '่', '้']),
  hangul: () => String.fromCodePoint(0xac00 + Math.floor(random() ** 2 * 11172)),
  cjk: () => String.fromCodePoint(0x4e00 + Math.floor(random() ** 3 * 20992)),
  kana: () => pick(range(0x3041, 0x3093).concat(range(0x30a1, 0x30f3))),
  georgian: () => pick(range(0x10d0, 0x10f0)) + pick('აეიოუ'.split('')),
  armenian: () => pick(range(0x0561, 0x0586)) + pick('աեիոու'.split('')),
}
const lexicons = { latin: 60_000, accented: 40_000, cyrillic: 30_000, greek: 12_000, arabic: 20_000,
  hebrew: 10_000, devanagari: 15_000, thai: 8_000, hangul: 15_000, cjk: 15_000, kana: 10_000,
  georgian: 6_000, armenian: 6_000 }

// Substring counts over "▁word" forms, each word weighted by its (Zipf) frequency.
const counts = new Map()
const maxChars = 12
function countWord(word, weight) {
  const chars = [...('▁' + word)]
  for (let i = 0; i < chars.length; i++) {
    let piece = ''
    for (let j = i; j < Math.min(chars.length, i + maxChars); j++) {
      piece += chars[j]
      if (piece === '▁') continue
      counts.set(piece, (counts.get(piece) ?? 0) + weight)
    }
  }
}
for (const [script, size] of Object.entries(lexicons)) {
  const seen = new Set()
  for (let rank = 1; seen.size < size && rank < size * 4; rank++) {
    const n = 1 + Math.floor(random() * (script === 'cjk' || script === 'hangul' ? 3 : 4))
    let word = ''
    for (let k = 0; k < n; k++) word += syllables[script]()
    if (seen.has(word)) continue
    seen.add(word)
    countWord(word, 1000 / rank)
  }
}
// The words of the test corpus, so that the benchmark's text meets pieces of its own.
const corpus = readFileSync(join(data, 'corpus.jsonl'), 'utf8').split('\n').filter((l) => l.length > 0)
  .flatMap((l) => { const e = JSON.parse(l); return e.b === undefined ? [e.a] : [e.a, e.b] })
// Each word counts once and lightly: its common parts become pieces, rarely the whole word.
const corpusWords = new Set(corpus.flatMap((text) => text.normalize('NFKC').split(/\s+/)))
for (const word of corpusWords) if (word.length > 0) countWord(word, 0.2)

const specials = ['<s>', '<pad>', '</s>', '<unk>']
const ranked = [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
// Every single character seen stays, so that only characters nobody wrote become unknown.
const chosen = new Map()
for (const [piece, n] of ranked) if ([...piece].length === 1) chosen.set(piece, n)
for (const [piece, n] of ranked) {
  if (chosen.size >= wanted - specials.length - 1) break
  chosen.set(piece, n)
}
console.log(`threshold count ${ranked[Math.min(ranked.length - 1, chosen.size)][1]}`)
let total = 0
for (const n of chosen.values()) total += n
const vocab = specials.map((s) => [s, 0])
for (const [piece, n] of [...chosen.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))) {
  vocab.push([piece, Math.log(n / total)])
}
vocab.push(['<mask>', 0])

const fixture = JSON.parse(readFileSync(join(data, 'unigram.json'), 'utf8'))
const precompiled = fixture.normalizer.normalizers.find((n) => n.type === 'Precompiled')
const special = (id, content) => ({ id, content, single_word: false, lstrip: content === '<mask>',
  rstrip: false, normalized: false, special: true })
const mask = vocab.length - 1
const file = {
  version: '1.0', truncation: null, padding: null,
  added_tokens: [special(0, '<s>'), special(1, '<pad>'), special(2, '</s>'), special(3, '<unk>'), special(mask, '<mask>')],
  normalizer: { type: 'Sequence', normalizers: [precompiled, { type: 'Replace', pattern: { Regex: ' {2,}' }, content: ' ' }] },
  pre_tokenizer: { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' },
    { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true }] },
  post_processor: {
    type: 'TemplateProcessing',
    single: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
    pair: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } },
      { SpecialToken: { id: '</s>', type_id: 0 } }, { Sequence: { id: 'B', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
    special_tokens: { '<s>': { id: '<s>', ids: [0], tokens: ['<s>'] }, '</s>': { id: '</s>', ids: [2], tokens: ['</s>'] } },
  },
  decoder: { type: 'Metaspace', replacement: '▁', prepend_scheme: 'always', split: true },
  model: { type: 'Unigram', unk_id: 3, vocab, byte_fallback: false },
}
writeFileSync(output, JSON.stringify(file))
console.log(`${output}: ${vocab.length} pieces`)
