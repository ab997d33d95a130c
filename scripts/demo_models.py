#!/usr/bin/python3
"""Trains the two models the demonstration (scripts/demo.sh) serves, on the spot, from corpora
this script writes itself; nothing is downloaded.

    /usr/bin/python3 scripts/demo_models.py OUT_DIR [--classifier-only]

  OUT_DIR/topics/   a topic classifier in the bundle form the node serves: config.json with its
                    id2label, tokenizer.json (the bert-base-uncased WordPiece vocabulary),
                    tokenizer_config.json and onnx/model.onnx (input_ids and attention_mask in,
                    logits out). A bag of word pieces: each piece has a learned vector, the
                    text's vector is their mean under the attention mask, a linear layer turns it
                    into one logit per topic. Trained with numpy on a few hundred generated
                    sentences per topic; the accuracy on generated sentences kept out of the
                    training is printed, and the script fails when it is under 95 %.
  OUT_DIR/chat/chat.gguf
                    a small llama (ChatML template) trained with torch on short instructions and
                    their answers, so that its greedy answer to each is that answer; the script
                    fails when one is not. Needs Debian's python3-torch, which
                    `scripts/setup.sh --demo` installs.

Each folder keeps a .stamp with the digest of everything that made it (this script, the writers
and vocabularies it reuses, the library versions); a later run with the same digest reuses the
folder and trains nothing. The same inputs give the same bytes: fixed seeds, and torch on one
thread in deterministic mode. training.json in each folder records what the training reached.
"""
import hashlib
import heapq
import json
import os
import re
import shutil
import sys
import time
import unicodedata
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'engine', 'onnx'))
import make_bundles as bundles  # noqa: E402  (the ONNX graph and bundle writers)

LLAMA_WRITER = os.path.join(SOURCE, 'tests', 'engine', 'llama', 'make_gguf.py')
MIN_ACCURACY = 0.95


def say(text):
    print('demo models: ' + text, flush=True)


def file_digest(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def stamp_of(paths, versions):
    h = hashlib.sha256()
    for path in [os.path.abspath(__file__)] + paths:
        h.update(file_digest(path).encode())
    h.update(versions.encode())
    return h.hexdigest()


def fresh(folder, stamp):
    try:
        with open(os.path.join(folder, '.stamp'), encoding='utf-8') as f:
            return f.read().strip() == stamp
    except OSError:
        return False


def publish(tmp, folder, stamp, report):
    """Swaps a finished folder in, so that a reader never sees half of one."""
    bundles.write_json(os.path.join(tmp, 'training.json'), report)
    with open(os.path.join(tmp, '.stamp'), 'w', encoding='utf-8') as f:
        f.write(stamp + '\n')
    old = f'{folder}.old-{os.getpid()}'
    if os.path.exists(folder):
        os.rename(folder, old)
    os.rename(tmp, folder)
    shutil.rmtree(old, ignore_errors=True)


def scratch(folder):
    tmp = f'{folder}.tmp-{os.getpid()}'
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    return tmp


def read_report(folder):
    with open(os.path.join(folder, 'training.json'), encoding='utf-8') as f:
        return json.load(f)


# ---- the topic corpus ------------------------------------------------------------------------

# Who does what, and where or when, per topic; a sentence is one of each from the same topic.
TOPICS = {
    'arts & entertainment': {
        'who': ['the film', 'the band', 'the singer', 'the novel', 'the museum', 'the actor',
                'the actress', 'the director', 'the orchestra', 'the new album', 'the painter',
                'the musical', 'the comedian', 'the television series', 'the rapper',
                'the theatre company', 'the author', 'the gallery', 'the opera', 'the drama'],
        'did': ['won an award at the film festival', 'played a sold out concert',
                'opened an exhibition of paintings', 'topped the music charts',
                'returns for a second season', 'received rave reviews from critics',
                'sold a million copies', 'premiered at the theatre', 'released a new single',
                'starred in a romantic comedy', 'was nominated for an oscar',
                'went on a world tour', 'filmed the sequel in london', 'performed a ballet',
                'signed a record deal', 'published a collection of poems',
                'drew huge crowds at the cinema', 'recorded a song with a famous guitarist',
                'hosted the awards show', 'streamed the new episode'],
        'where': ['at the box office', 'on broadway', 'at the summer festival',
                  'in the art gallery', 'on the radio', 'at the concert hall', 'on stage',
                  'on the streaming service', 'in the bestseller list', 'at the premiere'],
    },
    'business & finance': {
        'who': ['shares of the bank', 'the company', 'investors', 'the central bank',
                'the retailer', 'the stock market', 'the oil price', 'the chief executive',
                'analysts', 'the firm', 'the startup', 'bond yields', 'the airline',
                'the carmaker', 'the insurer', 'the hedge fund', 'the pension fund',
                'the dollar', 'the shareholders', 'the supermarket chain'],
        'did': ['fell sharply after the earnings call', 'reported a record quarterly profit',
                'raised interest rates again', 'cut its sales forecast',
                'announced a merger with a rival', 'lost money for the third quarter',
                'rose on strong results', 'paid a higher dividend',
                'laid off hundreds of workers', 'raised funding from venture capital',
                'missed revenue expectations', 'issued new bonds',
                'warned about rising costs', 'bought back its own stock',
                'agreed a takeover worth two billion', 'filed for bankruptcy',
                'beat profit estimates', 'lowered prices to win customers',
                'traded higher on wall street', 'doubled its annual revenue'],
        'where': ['on the stock exchange', 'after the earnings report', 'as inflation slowed',
                  'amid fears of a recession', 'ahead of the annual meeting',
                  'in the first quarter', 'on the markets', 'despite weak demand',
                  'according to the financial results', 'in early trading'],
    },
    'health': {
        'who': ['doctors', 'nurses', 'the new study', 'researchers', 'the hospital',
                'health officials', 'a nutrition expert', 'patients', 'the clinic',
                'the vaccine', 'dentists', 'scientists', 'the surgeon', 'the medical journal',
                'pharmacists', 'the health service', 'a sleep specialist', 'the therapist',
                'the diet', 'the medicine'],
        'did': ['recommend more sleep and less sugar', 'found that walking lowers blood pressure',
                'warned about the flu season', 'treated more patients with asthma',
                'linked poor sleep to heart disease', 'showed that vegetables protect the heart',
                'tested a new cancer treatment', 'advise drinking more water',
                'reported fewer cases of measles', 'suggest regular exercise for mental health',
                'reduced the risk of diabetes', 'eased the symptoms of the virus',
                'cut waiting times for surgery', 'studied the effects of stress',
                'prescribed antibiotics for the infection', 'helped people lose weight',
                'improved care for older patients', 'measured cholesterol in adults',
                'warned that smoking damages the lungs', 'urged people to get vaccinated'],
        'where': ['in a clinical trial', 'for older adults', 'during the winter',
                  'in the emergency ward', 'for children', 'after years of research',
                  'in a medical study', 'at the doctor', 'for a healthy life',
                  'to prevent illness'],
    },
    'sports': {
        'who': ['the home team', 'the striker', 'the coach', 'the goalkeeper', 'the captain',
                'the champions', 'the league leaders', 'the visitors', 'the referee',
                'the sprinter', 'the tennis star', 'the cyclists', 'the boxer', 'the golfer',
                'the match', 'the midfielder', 'the rugby side', 'the swimmer',
                'the basketball team', 'the fans'],
        'did': ['scored twice in the second half', 'won the final on penalties',
                'lost the game at home', 'signed a new contract with the club',
                'broke the world record', 'missed a late penalty', 'was sent off before half time',
                'lifted the trophy', 'went to extra time', 'beat their rivals in the derby',
                'reached the semi final', 'won the race by a second',
                'kept a clean sheet', 'celebrated the winning goal',
                'qualified for the world cup', 'won the gold medal',
                'knocked out the defending champion', 'drew one all with the leaders',
                'finished the marathon', 'hit a home run in the ninth inning'],
        'where': ['before the home win', 'in front of a full stadium', 'after extra time',
                  'at the end of the season', 'in the cup final', 'during the tournament',
                  'at the olympics', 'on the pitch', 'in the league', 'at the grand slam'],
    },
    'technology': {
        'who': ['the new phone', 'the laptop', 'the software update', 'the chip maker',
                'engineers', 'the app', 'the tech company', 'the smartphone', 'developers',
                'the new tablet', 'the search engine', 'the robot', 'the data center',
                'the browser', 'the smartwatch', 'the startup', 'the processor',
                'the operating system', 'programmers', 'the game console'],
        'did': ['has a faster chip and a brighter screen', 'fixes a security bug',
                'runs the latest operating system', 'launched an artificial intelligence model',
                'ships with a bigger battery', 'released a new version of the app',
                'improves wifi and bluetooth', 'uses a new graphics processor',
                'stores photos in the cloud', 'was hit by a cyber attack',
                'charges the battery in twenty minutes', 'added a better camera',
                'wrote the code in rust', 'encrypts every message',
                'trained a neural network', 'supports fast mobile data',
                'doubled the memory and storage', 'recognises your voice',
                'crashed after the download', 'connects to the smart home'],
        'where': ['with a new touch screen', 'on the internet', 'in the latest release',
                  'for its online users', 'at the tech conference', 'on every device',
                  'with open source software', 'in silicon valley', 'on the website',
                  'through the cloud'],
    },
}
LABELS = sorted(TOPICS)

SHAPES = ['{who} {did}.', '{who} {did} {where}.', '{Where}, {who} {did}.',
          'News: {who} {did}.', 'Today {who} {did} {where}.', 'Reports say {who} {did}.']


def topic_sentences(rng, per_topic):
    """(text, label index) pairs: per_topic different sentences of each topic."""
    out = []
    for label, words in enumerate(LABELS):
        w = TOPICS[words]
        seen = set()
        while len(seen) < per_topic:
            shape = SHAPES[rng.integers(len(SHAPES))]
            where = w['where'][rng.integers(len(w['where']))]
            text = shape.format(who=w['who'][rng.integers(len(w['who']))],
                                did=w['did'][rng.integers(len(w['did']))],
                                where=where, Where=where)
            text = text[0].upper() + text[1:]
            if text not in seen:
                seen.add(text)
                out.append((text, label))
    return out


# ---- WordPiece, as the bundle's tokenizer.json does it ----------------------------------------

def bert_words(text):
    """BertNormalizer (lower case, accents off) and BertPreTokenizer: words and punctuation."""
    text = unicodedata.normalize('NFD', text.lower())
    text = ''.join(c for c in text if unicodedata.category(c) != 'Mn')
    words = []
    for chunk in text.split():
        words += [p for p in re.split(r'([^\w]|_)', chunk) if p]
    return words


def word_pieces(text, vocab):
    ids = [vocab['[CLS]']]
    for word in bert_words(text):
        pieces, start = [], 0
        while start < len(word):
            end = len(word)
            while end > start:
                piece = word[start:end] if start == 0 else '##' + word[start:end]
                if piece in vocab:
                    break
                end -= 1
            if end == start:
                pieces = [vocab['[UNK]']]
                break
            pieces.append(vocab[piece])
            start = end
        ids += pieces
    return ids + [vocab['[SEP]']]


def bags(texts, vocab, pieces):
    """Each text as the pieces of its mean and their weights, two [texts, longest] arrays: a
    column per piece that training saw (its place in `pieces`), weight 1 / the text's length.
    Other pieces count in the length only; the padding points at piece 0 with weight 0."""
    column = {p: i for i, p in enumerate(pieces)}
    rows = [word_pieces(t, vocab) for t in texts]
    width = max(len(r) for r in rows)
    where = np.zeros((len(rows), width), dtype=np.int64)
    weight = np.zeros((len(rows), width))
    for n, ids in enumerate(rows):
        kept = [column[i] for i in ids if i in column]
        where[n, :len(kept)] = kept
        weight[n, :len(kept)] = 1.0 / len(ids)
    return where, weight


# ---- the classifier ---------------------------------------------------------------------------

WIDTH = 16


def mean_vectors(emb, bag):
    where, weight = bag
    return np.einsum('tp,tpk->tk', weight, np.take(emb, where, axis=0))


def train_classifier(rng, bag, count, labels, steps=300, lr=0.05):
    """Full-batch Adam on the cross-entropy over the vectors of the `count` pieces training saw
    (`bag` as bags() gives it). Every other piece keeps the zero vector and adds nothing."""
    where, weight = bag
    params = [np.zeros((count, WIDTH)), rng.standard_normal((WIDTH, len(LABELS))) * 0.3,
              np.zeros(len(LABELS))]
    moments = [(np.zeros_like(p), np.zeros_like(p)) for p in params]
    onehot = np.eye(len(LABELS))[labels]
    for step in range(1, steps + 1):
        pooled = mean_vectors(params[0], bag)
        logits = pooled @ params[1] + params[2]
        p = np.exp(logits - logits.max(1, keepdims=True))
        p /= p.sum(1, keepdims=True)
        d_logits = (p - onehot) / len(labels)
        d_pooled = d_logits @ params[1].T
        d_emb = np.stack([np.bincount(where.ravel(), (weight * d_pooled[:, None, k]).ravel(),
                                      minlength=count) for k in range(WIDTH)], axis=1)
        grads = [d_emb, pooled.T @ d_logits, d_logits.sum(0)]
        for (m, v), param, g in zip(moments, params, grads):
            m *= 0.9
            m += 0.1 * g
            v *= 0.999
            v += 0.001 * g * g
            param -= lr * (m / (1 - 0.9 ** step)) / (np.sqrt(v / (1 - 0.999 ** step)) + 1e-8)
    return params


def accuracy_on(params, bag, labels):
    logits = mean_vectors(params[0], bag) @ params[1] + params[2]
    return int((logits.argmax(1) == labels).sum())


def classifier_graph(emb, w, b):
    emb, w, b = (p.astype(np.float32) for p in (emb, w, b))
    g = bundles.Graph(False)
    x = g.op('Gather', [g.const(emb, 'word'), 'input_ids'])
    mask = g.op('Unsqueeze', [g.op('Cast', ['attention_mask'], to=bundles.F), g.i64([2])])
    total = g.op('ReduceSum', [g.op('Mul', [x, mask]), g.i64([1])], keepdims=0)
    count = g.op('ReduceSum', [mask, g.i64([1])], keepdims=0)
    logits = g.linear(g.op('Div', [total, count]), w, b, 'classifier')
    g.op('Identity', [logits], outputs=['logits'])
    inputs = [bundles.helper.make_tensor_value_info(n, bundles.I64, ['batch', 'sequence'])
              for n in ('input_ids', 'attention_mask')]
    outputs = [bundles.helper.make_tensor_value_info('logits', bundles.F, ['batch', len(LABELS)])]
    return bundles.model_of(g, inputs, outputs)


def make_classifier(out):
    folder = os.path.join(out, 'topics')
    stamp = stamp_of([os.path.join(SOURCE, 'tests', 'engine', 'onnx', 'make_bundles.py'),
                      bundles.BERT_VOCAB,
                      os.path.join(bundles.TOKENIZER_DATA, 'bert-wrapper.json')],
                     f'numpy {np.__version__} onnx {bundles.onnx.__version__}')
    if fresh(folder, stamp):
        r = read_report(folder)
        say(f'topic classifier: reusing {folder} ({percent(r["heldOutAccuracy"])} of '
            f'{r["heldOut"]} held-out sentences right)')
        return r
    started = time.monotonic()
    rng = np.random.default_rng(4001)
    tokenizer, vocab_size = bundles.bert_tokenizer()
    vocab = tokenizer['model']['vocab']
    sentences = topic_sentences(rng, 400)
    order = rng.permutation(len(sentences))
    held_out = [sentences[i] for i in order[:len(order) // 4]]
    training = [sentences[i] for i in order[len(order) // 4:]]
    pieces = sorted({i for t, _ in training for i in word_pieces(t, vocab)})
    params = train_classifier(rng, bags([t for t, _ in training], vocab, pieces), len(pieces),
                              np.array([y for _, y in training]))
    right = accuracy_on(params, bags([t for t, _ in held_out], vocab, pieces),
                        np.array([y for _, y in held_out]))
    accuracy = right / len(held_out)
    emb = np.zeros((vocab_size, WIDTH))
    emb[pieces] = params[0]
    seconds = time.monotonic() - started

    tmp = scratch(folder)
    bundles.write_json(os.path.join(tmp, 'config.json'),
                       bundles.bert_config(LABELS, 'single_label_classification', WIDTH, 1, 0, 0,
                                           128, vocab_size, 'BertForSequenceClassification'))
    bundles.write_json(os.path.join(tmp, 'tokenizer.json'), tokenizer)
    bundles.write_json(os.path.join(tmp, 'tokenizer_config.json'), bundles.BERT_TOKENIZER_CONFIG)
    bundles.write_model(os.path.join(tmp, 'onnx', 'model.onnx'),
                        classifier_graph(emb, params[1], params[2]))
    report = {'trainingSentences': len(training), 'heldOut': len(held_out),
              'heldOutRight': right, 'heldOutAccuracy': accuracy,
              'seconds': round(seconds, 1)}
    say(f'topic classifier: trained on {len(training)} generated sentences in {seconds:.1f} s; '
        f'{right} of {len(held_out)} held-out sentences right ({percent(accuracy)})')
    if accuracy < MIN_ACCURACY:
        shutil.rmtree(tmp, ignore_errors=True)
        sys.exit(f'demo models: the topic classifier is right on {percent(accuracy)} of the '
                 f'held-out sentences, under the {percent(MIN_ACCURACY)} it must reach')
    publish(tmp, folder, stamp, report)
    return report


# ---- the chat corpus -------------------------------------------------------------------------

# Each answer with the instructions it answers. The demonstration asks some of these; the rest
# make it a small model of short answers rather than a lookup of three.
CHAT = [
    ('Hello! It is nice to meet you.', ['Say hello.', 'Hello!', 'Hi there.', 'Greet me.']),
    ('Good morning! I hope you slept well.', ['Good morning.', 'Good morning!']),
    ('Good night! Sleep well.', ['Good night.', 'Good night!']),
    ('Goodbye! Have a lovely day.', ['Goodbye.', 'Bye!', 'See you later.']),
    ('You are welcome.', ['Thank you.', 'Thanks!', 'Thanks a lot.']),
    ('I am well, thank you. How can I help?', ['How are you?', 'How are you today?']),
    ('I am a small language model that runs on this computer.',
     ['Who are you?', 'What are you?', 'Tell me about yourself.']),
    ('Red, green and blue.', ['Name three colours.', 'Name three colors.', 'List three colours.']),
    ('Dogs, cats and horses.', ['Name three animals.', 'List three animals.']),
    ('Apples, bananas and oranges.', ['Name three fruits.', 'List three fruits.']),
    ('Carrots, peas and potatoes.', ['Name three vegetables.', 'List three vegetables.']),
    ('Football, tennis and swimming.', ['Name three sports.', 'List three sports.']),
    ('Piano, guitar and violin.', ['Name three musical instruments.', 'Name three instruments.']),
    ('English, French and Spanish.', ['Name three languages.', 'List three languages.']),
    ('Mercury, Venus and Earth.', ['Name three planets.', 'List three planets.']),
    ('Paris, London and Madrid.', ['Name three cities in Europe.', 'Name three European cities.']),
    ('Monday, Tuesday and Wednesday.', ['Name three days of the week.',
                                        'List three days of the week.']),
    ('Spring, summer, autumn and winter.', ['Name the four seasons.', 'What are the seasons?']),
    ('Breakfast, lunch and dinner.', ['Name the meals of the day.', 'What are the three meals?']),
    ('One, two, three, four, five.', ['Count to five.', 'Count from one to five.']),
    ('The capital of France is Paris.', ['What is the capital of France?',
                                         'Which city is the capital of France?']),
    ('The capital of Italy is Rome.', ['What is the capital of Italy?',
                                       'Which city is the capital of Italy?']),
    ('The capital of Japan is Tokyo.', ['What is the capital of Japan?',
                                        'Which city is the capital of Japan?']),
    ('The capital of Spain is Madrid.', ['What is the capital of Spain?',
                                         'Which city is the capital of Spain?']),
    ('The capital of Germany is Berlin.', ['What is the capital of Germany?',
                                           'Which city is the capital of Germany?']),
    ('Two plus two is four.', ['What is two plus two?', 'What is 2 + 2?']),
    ('Three times three is nine.', ['What is three times three?', 'What is 3 times 3?']),
    ('Ten minus four is six.', ['What is ten minus four?', 'What is 10 - 4?']),
    ('A week has seven days.', ['How many days are in a week?', 'How long is a week?']),
    ('A year has twelve months.', ['How many months are in a year?']),
    ('A triangle has three sides.', ['How many sides does a triangle have?']),
    ('A spider has eight legs.', ['How many legs does a spider have?']),
    ('The sky is blue on a clear day.', ['What colour is the sky?', 'What color is the sky?']),
    ('Grass is green.', ['What colour is grass?', 'What color is grass?']),
    ('Snow is white.', ['What colour is snow?', 'What color is snow?']),
    ('Water boils at one hundred degrees Celsius.', ['At what temperature does water boil?',
                                                     'When does water boil?']),
    ('Ice is frozen water.', ['What is ice?', 'What is ice made of?']),
    ('The sun rises in the east.', ['Where does the sun rise?']),
    ('The largest ocean is the Pacific.', ['What is the largest ocean?',
                                           'Which ocean is the largest?']),
    ('Bees make honey.', ['What do bees make?']),
    ('Cows give us milk.', ['What do cows give us?']),
    ('A cat says meow.', ['What does a cat say?']),
    ('A dog says woof.', ['What does a dog say?']),
    ('Plants need water, light and air.', ['What do plants need?',
                                           'What do plants need to grow?']),
    ('Bread is made from flour, water and yeast.', ['What is bread made of?',
                                                    'How is bread made?']),
    ('The opposite of hot is cold.', ['What is the opposite of hot?']),
    ('The opposite of big is small.', ['What is the opposite of big?']),
    ('Drink water, sleep well and take a walk every day.', ['Give me a health tip.',
                                                            'How can I stay healthy?']),
    ('Take an umbrella if it looks like rain.', ['Should I take an umbrella?',
                                                 'Will I need an umbrella?']),
    ('Why did the chicken cross the road? To get to the other side.',
     ['Tell me a joke.', 'Say something funny.']),
    ('Roses are red, violets are blue, the sun is warm and so are you.',
     ['Write a short poem.', 'Write a poem.']),
]

# The node's llama.cpp engine lays a chat task out with the model's template (ChatML here) and
# tokenizes it with the special markers recognised; training sees exactly those tokens.
CHATML_TURN = ('<|im_start|>', 'user\n{}', '<|im_end|>', '\n', '<|im_start|>', 'assistant\n')


class Spm:
    """llama.cpp's SentencePiece tokenization of the GGUF vocabulary make_gguf.py writes: each
    text fragment after a special token gets a leading blank, blanks become U+2581, then the
    adjacent pair whose joined text is the best-scoring token is merged (the leftmost first on a
    tie) until none is left; a piece that is no token goes out as its UTF-8 bytes."""

    def __init__(self, tokens, scores):
        self.tokens, self.scores = tokens, scores
        self.ids = {t: i for i, t in enumerate(tokens)}
        self.bytes = {int(t[3:5], 16): i for i, t in enumerate(tokens)
                      if t.startswith('<0x') and len(t) == 6}

    def fragment(self, text):
        """The tokens of one text fragment, leading blank included. An answer is learnt in
        this form too: after the assistant's marker, as the model writes it."""
        pieces = list((' ' + text).replace(' ', '\u2581'))
        after = list(range(1, len(pieces))) + [-1]
        before = list(range(-1, len(pieces) - 1))
        queue = []

        def offer(left, right):
            if left >= 0 and right >= 0:
                token = self.ids.get(pieces[left] + pieces[right])
                if token is not None:
                    heapq.heappush(queue, (-self.scores[token], left, right,
                                           len(pieces[left]) + len(pieces[right])))
        for i in range(1, len(pieces)):
            offer(i - 1, i)
        while queue:
            _, left, right, size = heapq.heappop(queue)
            if not pieces[left] or not pieces[right] or \
                    len(pieces[left]) + len(pieces[right]) != size:
                continue  # one side changed since this pair was offered
            pieces[left] += pieces[right]
            pieces[right] = ''
            after[left] = after[right]
            if after[right] >= 0:
                before[after[right]] = left
            offer(before[left], left)
            offer(left, after[left])
        out, i = [], 0
        while i >= 0 and pieces:
            piece = pieces[i]
            out += [self.ids[piece]] if piece in self.ids else \
                [self.bytes[b] for b in piece.encode('utf-8')]
            i = after[i]
        return out

    def prompt(self, instruction):
        """BOS, then the ChatML user turn and the opening of the assistant's."""
        out = [1]
        for part in CHATML_TURN:
            out += [self.ids[part]] if part in self.ids else \
                self.fragment(part.format(instruction))
        return out


# ---- the chat model ---------------------------------------------------------------------------

CHAT_DIMS = {'n_layer': 2, 'n_embd': 64, 'n_head': 4, 'n_head_kv': 4, 'n_ff': 128}
CHAT_CONTEXT = 512
# The longest trained answer is 27 tokens; the demonstration's registry allows 32.
CHAT_ANSWER_TOKENS = 32


def chat_network(torch, vocab):
    nn, F = torch.nn, torch.nn.functional
    d, heads, ff = CHAT_DIMS['n_embd'], CHAT_DIMS['n_head'], CHAT_DIMS['n_ff']
    head_dim = d // heads

    def rms(x, weight):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5) * weight

    def rope(x, cos, sin):
        # llama.cpp's llama rotates adjacent pairs of each head's dimensions
        pair = x.reshape(*x.shape[:-1], head_dim // 2, 2)
        a, b = pair[..., 0], pair[..., 1]
        return torch.stack([a * cos - b * sin, a * sin + b * cos], -1).flatten(-2)

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.attn_norm = nn.Parameter(torch.ones(d))
            self.q, self.k, self.v, self.o = (nn.Linear(d, d, bias=False) for _ in range(4))
            self.ffn_norm = nn.Parameter(torch.ones(d))
            self.gate, self.up = nn.Linear(d, ff, bias=False), nn.Linear(d, ff, bias=False)
            self.down = nn.Linear(ff, d, bias=False)

        def forward(self, x, cos, sin, causal):
            b, t, _ = x.shape
            h = rms(x, self.attn_norm)
            q, k, v = (f(h).view(b, t, heads, head_dim).transpose(1, 2)
                       for f in (self.q, self.k, self.v))
            scores = rope(q, cos, sin) @ rope(k, cos, sin).transpose(-1, -2) / head_dim ** 0.5
            att = torch.softmax(scores + causal, -1) @ v
            x = x + self.o(att.transpose(1, 2).reshape(b, t, d))
            h = rms(x, self.ffn_norm)
            return x + self.down(F.silu(self.gate(h)) * self.up(h))

    class Llama(nn.Module):
        def __init__(self):
            super().__init__()
            self.embed = nn.Embedding(vocab, d)
            self.blocks = nn.ModuleList(Block() for _ in range(CHAT_DIMS['n_layer']))
            self.norm = nn.Parameter(torch.ones(d))
            self.out = nn.Linear(d, vocab, bias=False)

        def forward(self, ids, keep=None):
            """Logits [batch, positions, vocabulary]; with `keep` (a mask over ids), only
            those of the kept positions, [kept, vocabulary]."""
            t = ids.shape[1]
            freq = 10000.0 ** (-torch.arange(0, head_dim, 2, dtype=torch.float32) / head_dim)
            angle = torch.arange(t, dtype=torch.float32)[:, None] * freq[None, :]
            causal = torch.full((t, t), float('-inf')).triu(1)
            x = self.embed(ids)
            for block in self.blocks:
                x = block(x, angle.cos(), angle.sin(), causal)
            return self.out(rms(x if keep is None else x[keep], self.norm))

    return Llama()


def chat_tensors(net):
    """The trained weights under their GGUF names, in the order make_gguf.write_llama wants."""
    def a(t):
        return t.detach().numpy().astype(np.float32)
    out = {'token_embd.weight': a(net.embed.weight)}
    for i, b in enumerate(net.blocks):
        for name, value in (('attn_norm', b.attn_norm), ('attn_q', b.q.weight),
                            ('attn_k', b.k.weight), ('attn_v', b.v.weight),
                            ('attn_output', b.o.weight), ('ffn_norm', b.ffn_norm),
                            ('ffn_gate', b.gate.weight), ('ffn_up', b.up.weight),
                            ('ffn_down', b.down.weight)):
            out[f'blk.{i}.{name}.weight'] = a(value)
    out['output_norm.weight'] = a(net.norm)
    out['output.weight'] = a(net.out.weight)
    return out


def greedy(torch, net, prompt, end, limit=CHAT_ANSWER_TOKENS):
    ids = list(prompt)
    with torch.no_grad():
        for _ in range(limit):
            token = int(net(torch.tensor([ids]))[0, -1].argmax())
            if token == end:
                break
            ids.append(token)
    return ids[len(prompt):]


def make_chat(out):
    import torch
    folder = os.path.join(out, 'chat')
    sys.path.insert(0, os.path.dirname(LLAMA_WRITER))
    import make_gguf  # noqa: E402  (needs the gguf package set-up lays out)
    stamp = stamp_of([LLAMA_WRITER, str(make_gguf.VOCAB_JSON)], f'torch {torch.__version__}')
    if fresh(folder, stamp):
        r = read_report(folder)
        say(f'chat model: reusing {folder} (its greedy answer is the trained one for '
            f'{r["answersRight"]} of {r["instructions"]} instructions)')
        return r
    started = time.monotonic()
    torch.manual_seed(5001)
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(1)  # the same sums in the same order on every machine
    tokens, scores, _ = make_gguf.vocabulary()
    spm = Spm(tokens, scores)
    end = spm.ids['<|im_end|>']
    pairs = [(spm.prompt(q), spm.fragment(a) + [end]) for a, qs in CHAT for q in qs]
    lengths = torch.tensor([len(p) + len(a) for p, a in pairs])
    ids = torch.zeros((len(pairs), int(lengths.max())), dtype=torch.long)
    target = torch.full(ids.shape, -1, dtype=torch.long)
    for row, (p, a) in enumerate(pairs):
        ids[row, :len(p) + len(a)] = torch.tensor(p + a)
        # each answer token is predicted from everything before it; the prompt is not learnt
        target[row, len(p) - 1:len(p) + len(a) - 1] = torch.tensor(a)
    net = chat_network(torch, len(tokens))
    steps, rate = 200, 1e-2
    optimiser = torch.optim.AdamW(net.parameters(), lr=rate, weight_decay=0.01)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=rate, total_steps=steps)
    order = torch.Generator().manual_seed(5002)
    for _ in range(steps):
        batch = torch.randperm(len(pairs), generator=order)[:32]
        width = int(lengths[batch].max())
        wanted = target[batch, :width]
        keep = wanted >= 0
        loss = torch.nn.functional.cross_entropy(net(ids[batch, :width], keep), wanted[keep])
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
    net.eval()
    right = sum(greedy(torch, net, p, end) == a[:-1] for p, a in pairs)
    seconds = time.monotonic() - started
    say(f'chat model: trained on {len(pairs)} instructions in {seconds:.0f} s; its greedy answer '
        f'is the trained one for {right} of them (last loss {loss.item():.3f})')
    if right < len(pairs):
        sys.exit('demo models: the chat model has not learnt every answer; the demonstration '
                 'checks some of them')

    tmp = scratch(folder)
    make_gguf.write_llama(Path(tmp) / 'chat.gguf', chat_tensors(net), template=make_gguf.CHATML,
                          context_length=CHAT_CONTEXT, **CHAT_DIMS)
    report = {'instructions': len(pairs), 'answersRight': right,
              'lastLoss': round(loss.item(), 4), 'seconds': round(seconds, 1)}
    publish(tmp, folder, stamp, report)
    return report


def percent(x):
    return f'{100 * x:.1f} %'


def main(argv):
    args = [a for a in argv[1:] if a != '--classifier-only']
    if len(args) != 1 or args[0].startswith('-'):
        sys.exit('usage: demo_models.py OUT_DIR [--classifier-only]')
    out = os.path.abspath(args[0])
    os.makedirs(out, exist_ok=True)
    make_classifier(out)
    if '--classifier-only' not in argv[1:]:
        make_chat(out)


if __name__ == '__main__':
    main(sys.argv)
