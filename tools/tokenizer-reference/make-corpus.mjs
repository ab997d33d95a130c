// Writes the tokenizer test corpus: one JSON object per line, {"a": text} or {"a": text,
// "b": second text}, optionally with "max": a truncation length for that entry.
// Deterministic: the same script always writes the same file.
//
//   node make-corpus.mjs OUTPUT.jsonl
import { writeFileSync } from 'node:fs'

let seed = 0x5eed1234
function random() {
  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0
  let t = seed
  t = Math.imul(t ^ (t >>> 15), t | 1)
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const pick = (list) => list[Math.floor(random() * list.length)]
const between = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1))
const repeat = (n, f) => Array.from({ length: n }, f)

const english = [
  'The quick brown fox jumps over the lazy dog.',
  "It's not what you think; they're here, we've seen them, and I'd say you'll agree.",
  "Don't stop believing! Isn't it great? She'll be coming round the mountain.",
  'In 1969, 3 astronauts flew 384,400 km to the Moon and back.',
  'Prices rose by 12.5% in Q3 2023, from $1,299.99 to $1,462.49.',
  'Dr. Smith (PhD) met Mr. O\'Brien at 10:30 a.m. on Jan. 5th.',
  'HELLO WORLD!!! This is SHOUTING, and this is whispering...',
  'e-mail, co-operate, state-of-the-art, well-known; semi-colon: colon.',
  'He said "yes" — then "no" – then … nothing at all.',
  'Tokenization splits text into sub-word units such as "un", "##believ", "##able".',
  'A B C D E F G H I J K L M N O P Q R S T U V W X Y Z',
  'the the the the the the the the the the',
  'Supercalifragilisticexpialidocious is a very long word indeed.',
  'I.B.M. and A.T.&T. merged?! No... never.',
  '1st 2nd 3rd 4th 100th 1,000,000 0.000001 3.14159 -42 +7 1e10',
  'Summarize: The committee met on Tuesday and decided to postpone the vote until further notice.',
  'translate English to German: The house is wonderful.',
  'What is the capital of France? Paris is the capital of France.',
  'This movie was absolutely fantastic, I loved every minute of it.',
  'The service was terrible and the food arrived cold. Never again.',
]
const words = ('time person year way day thing man world life hand part child eye woman place work week case point ' +
  'government company number group problem fact be have do say get make go know take see come think look want give use ' +
  'find tell ask seem feel try leave call good new first last long great little own other old right big high different ' +
  'small large next early young important few public bad same able to of in for on with at by from up about into over after ' +
  'tokenizer encoder decoder transformer attention embedding gradient vocabulary unbelievable antidisestablishmentarianism ' +
  "isn't won't can't shouldn't y'all o'clock rock'n'roll naïve café résumé coöperate jalapeño façade").split(' ')
const accented = [
  'Café au lait, crème brûlée, naïve façade, résumé.',
  'Über Größe: Straße, Maß, Fuß — GROẞ und groß.',
  'El niño pidió piñatas, jalapeños y más azúcar.',
  'Tiếng Việt có nhiều dấu: ả, ã, ạ, ầ, ẩ, ẫ, ậ, ờ, ở, ỡ, ợ.',
  'Ångström, Øresund, Ærø, Þingvellir, Ðáin.',
  'Ελληνικά: Καλημέρα κόσμε, ΣΊΣΥΦΟΣ σίσυφος ς.',
  'Русский текст: Привет, мир! Ёлка и ЁЖ.',
  'Türkçe: İstanbul, ıspanak, IĞDIR, şişe, çiçek.',
  'Polski: Zażółć gęślą jaźń. Čeština: Příliš žluťoučký kůň.',
  'Decomposed: e\u0301 a\u0300 o\u0308 n\u0303 c\u0327 A\u030a',
  'Stacked: a\u0301\u0302\u0303 z\u0335\u0336\u0337 Z\u0351\u0352\u0353\u0354',
  'Ligatures: ﬁ ﬂ ﬀ ﬃ Æsir œuvre ĲSSEL',
  'Fullwidth: Ｈｅｌｌｏ　Ｗｏｒｌｄ　１２３！',
  'Circled and super: ① ② ⑩ x² y³ H₂O ½ ¾ ⅓ Ⅻ ℃ ℉ № ™ ℡',
  'עברית: שלום עולם. العربية: مرحبا بالعالم، كيف حالك؟',
  'हिन्दी: नमस्ते दुनिया। क्षत्रिय, ज्ञान, श्री।',
  'ไทย: สวัสดีชาวโลก ภาษาไทยไม่มีช่องว่าง',
  'ქართული: გამარჯობა მსოფლიო. Հայերեն: Բարեւ աշխարհ.',
  'Mixed ſ long s, K Kelvin, Å Angstrom, Ω Ohm, µ micro vs μ mu.',
  'Dotless ı and dotted İ; final sigma ΟΔΟΣ; ǅ ǈ ǋ titlecase.',
]
const cjk = [
  '今天天气很好，我们去公园散步吧。',
  '東京は日本の首都です。ひらがなとカタカナ、漢字を使います。',
  '한국어 문장입니다. 안녕하세요, 세계!',
  '中文、日本語、한국어 mixed with English words and 123 numbers.',
  '机器学习是人工智能的一个分支。深度学习模型需要大量数据。',
  'ｶﾀｶﾅ（半角）とカタカナ（全角）、ー〜・「」『』',
  '繁體中文：這是一個測試句子。簡體中文：这是一个测试句子。',
  '𠀀𠀁𪜀𫝀 rare CJK extension characters 㐀㐁',
  'Jamo: 각 한 (decomposed) vs 각 한 (precomposed)',
  '「引用」と【括弧】と《書名》と〈山括弧〉。',
]
const emoji = [
  'I love pizza 🍕 and tacos 🌮!',
  'Family: 👨‍👩‍👧‍👦 Couple: 👩‍❤️‍👨 Flags: 🇫🇷 🇯🇵 🇺🇸 🏳️‍🌈',
  'Skin tones: 👍🏻 👍🏼 👍🏽 👍🏾 👍🏿 Keycap: 1️⃣ #️⃣',
  'Emoji spam 😀😃😄😁😆😅😂🤣☺️😊😇🙂🙃😉😌😍🥰😘',
  'Newer emoji 🫠 🫡 🥲 🪐 🧋 and old ☃ ☂ ✈ ✂',
  'Text ❤ vs emoji ❤️ presentation; ©️ ®️ ™️',
  '🤖: Hello human. 👤: Hi robot!',
  '😀 at the start and at the end 😀',
]
const controls = [
  'tab\there\tand\tthere',
  'line one\nline two\r\nline three\rline four',
  'nul\u0000byte and bell\u0007 and escape\u001b[31m red',
  'soft\u00adhyphen and zero\u200bwidth and joiner\u200dnon\u200cjoiner',
  'bom\ufeff and replacement \ufffd char',
  'line\u2028separator and paragraph\u2029separator',
  'next\u0085line and del\u007f char',
  'bidi \u202ertl override\u202c and \u200fmark\u200e',
  'unit\u001fseparator\u001egroup\u001drecord',
  'private use \ue000\uf8ff and noncharacter \ufdd0',
  'nbsp\u00a0here, thin\u2009space, em\u2003space, ideographic\u3000space',
  'vertical\u000btab and form\u000cfeed',
]
const specials = [
  '[CLS]', '[SEP]', '[MASK]', '[UNK]', '[PAD]', '[cls]', '[Sep]', '[CLS', 'CLS]',
  '<s>', '</s>', '<unk>', '<pad>', '<mask>', '<s', 's>', '< s >',
  '<|begin_of_text|>', '<|end_of_text|>', '<|eot_id|>', '<|start_header_id|>', '<|end_header_id|>',
  '<|reserved_special_token_3|>', '<|begin_of_text', '<bos>', '<eos>', '<start_of_turn>',
  '<end_of_turn>', '<unused5>', '<start_of_image>', '<custom>', '<CUSTOM>', '▁', '##', '##ing',
  '<0x41>', '<0xE2>',
]
const code = [
  'def main():\n    print("Hello, world!")\n    return 0',
  'for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }',
  'https://example.com/path/to/page?query=value&other=1#anchor',
  'Contact: john.doe+tag@example.co.uk or @handle #hashtag',
  '<div class="container"><p>Paragraph &amp; text</p></div>',
  '{"key": "value", "list": [1, 2, 3], "nested": {"a": null}}',
  'SELECT * FROM users WHERE id = 42 AND name LIKE \'%smith%\';',
  '$ ls -la /usr/local/bin | grep -v "^d" > out.txt 2>&1',
  'x = (a + b) ** 2 / c - d % e // f',
  '    indented    with    many    spaces    ',
]
const rare = [
  'Linear B: 𐀀𐀁𐀂 Cuneiform: 𒀀𒀁 Hieroglyph: 𓀀𓀁',
  'Math: 𝐀𝐁𝐂 𝔸𝔹ℂ 𝒜ℬ𝒞 ∀x∈ℝ: x²≥0 ∑∫∂∇√∞≠≈≤≥',
  'Arrows and boxes: ←↑→↓↔ ┌─┐│└─┘ ▲▼◆○●',
  'Music 𝄞 𝄢 and dominoes 🁣 and cards 🂡',
  'Braille ⠓⠑⠇⠇⠕ and runes ᚠᚢᚦᚨᚱᚲ and ogham ᚁᚂᚃ',
  'Cherokee ᏣᎳᎩ Inuktitut ᐃᓄᒃᑎᑐᑦ Tifinagh ⵜⵉⴼⵉⵏⴰⵖ',
  'Currency: € £ ¥ ₹ ₽ ₩ ₪ ₫ ₿ ¢',
  'Punctuation: ¡¿ «» ‹› „" ‚\' • ‣ ⁂ ※ ⁉ ‼ ⸮ ⸘',
]

const pools = [english, accented, cjk, emoji, controls, code, rare]
const longWord = () => {
  const alphabet = pick(['abcdefghijklmnopqrstuvwxyz', 'aeiou', 'éàüß', 'αβγδε', '你好世界', 'x'])
  const chars = [...alphabet]
  return repeat(between(60, 260), () => pick(chars)).join('')
}
const sentence = () => repeat(between(3, 18), () => pick(words)).join(' ') + pick(['.', '!', '?', ',', '', '...', ' :)'])
const mixed = () => repeat(between(1, 4), () => (random() < 0.5 ? sentence() : pick(pick(pools)))).join(pick([' ', '  ', '\n', '', '\t']))
const withSpecial = () => {
  const parts = repeat(between(1, 5), () => (random() < 0.5 ? pick(specials) : pick([sentence(), pick(english), pick(words)])))
  return parts.join(pick([' ', '', '  ', '\n']))
}
const spacing = () => {
  const s = pick([sentence(), pick(english), pick(cjk)])
  return pick(['', ' ', '  ', '\t', '\n', ' \u3000']) + s.replace(/ /g, () => pick([' ', '  ', '   ', '\t', ' \n '])) + pick(['', ' ', '   ', '\n'])
}
// Text of roughly n words, for pairs near the truncation limit.
const ofWords = (n) => repeat(n, () => (random() < 0.85 ? pick(words) : pick(specials.concat(['ü', '中', '😀', '1234'])))).join(' ')

const entries = []
const add = (a, b, max) => {
  const e = { a }
  if (b !== undefined) e.b = b
  if (max !== undefined) e.max = max
  entries.push(e)
}
for (const list of [english, accented, cjk, emoji, controls, code, rare]) for (const s of list) add(s)
for (const s of specials) add(s)
for (const s of ['', ' ', '   ', '\n', '\t \n', '\u00a0', '\u200b', '\u0000', 'a', '.', '##', '\ufffd'] ) add(s)
for (let i = 0; i < 500; i++) add(sentence())
for (let i = 0; i < 300; i++) add(mixed())
for (let i = 0; i < 350; i++) add(withSpecial())
for (let i = 0; i < 150; i++) add(longWord() + pick(['', ' ', ' end', '!']))
for (let i = 0; i < 200; i++) add(spacing())
for (let i = 0; i < 150; i++) add(pick(controls) + ' ' + pick(pick(pools)))
for (let i = 0; i < 150; i++) add(pick(emoji) + ' ' + pick(cjk) + ' ' + pick(accented))
for (let i = 0; i < 400; i++) add(pick([sentence(), mixed(), withSpecial()]), pick([sentence(), mixed(), withSpecial(), '']))
// Pairs around the limit: the two texts together hold a little less, about as many, or a little
// more tokens than fit, in every proportion.
for (let i = 0; i < 500; i++) {
  const max = between(8, 48)
  const total = Math.max(2, Math.round(max * (0.6 + random() * 0.9)))
  const left = between(0, total)
  add(ofWords(left), ofWords(total - left), max)
}
// Limits start at 4, the most special tokens any of the tested files adds (a limit below that
// leaves the reference library's arithmetic wrapping around).
for (let i = 0; i < 150; i++) add(pick([sentence(), mixed(), longWord()]), undefined, between(4, 40))

const out = entries.map((e) => JSON.stringify(e)).join('\n') + '\n'
writeFileSync(process.argv[2], out)
console.log(`${entries.length} entries, ${out.length} characters`)
