#!/usr/bin/python3
"""A chat model for the demonstration's test, made with numpy alone (the demonstration's own chat
model is trained with torch, which the tests do without).

    /usr/bin/python3 tests/demo/make_demo_chat.py OUT_DIR

Writes OUT_DIR/chat/chat.gguf: a two-layer llama with random weights, in the form and with the
vocabulary and ChatML template of the demonstration's chat model, whose output layer alone is
fitted so that its greedy answer to each instruction the demonstration asks
(tools/registry-sim/demo.js) is the answer it expects. The output layer is solved for the
hidden states of exactly those answers, with a wide margin between the wanted token and every
other, so that llama.cpp's float sums pick the same tokens as this script's. Fails when a greedy
answer here is not the expected one.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / 'scripts'))
sys.path.insert(0, str(SOURCE / 'tests' / 'engine' / 'llama'))
import demo_models  # noqa: E402  (the ChatML prompt and llama.cpp's tokenization)
import make_gguf  # noqa: E402

DRIVER = SOURCE / 'tools' / 'registry-sim' / 'demo.js'
DIMS = {'n_layer': 2, 'n_embd': 128, 'n_head': 4, 'n_head_kv': 4, 'n_ff': 256}
MARGIN = 30.0  # logit of the wanted token; every other one's is 0 on the fitted states


def demo_instructions():
    """(instruction, answer) for every chat request of the demonstration, in its order."""
    listed = subprocess.run(
        ['node', '-p', 'const d = require(process.argv[1]); '
         'JSON.stringify(d.TASKS.concat(d.LOCAL_CALLS))', str(DRIVER)],
        capture_output=True, text=True, check=True)
    seen = {}
    for task in json.loads(listed.stdout):
        if task['model'] == 'gguf':
            seen[task['text']] = task['expect']
    return list(seen.items())


def random_weights(rng, vocab):
    d, ff = DIMS['n_embd'], DIMS['n_ff']

    def t(*shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float32)
    out = {'token_embd.weight': t(vocab, d, scale=1.0)}
    for i in range(DIMS['n_layer']):
        p = f'blk.{i}.'
        out[p + 'attn_norm.weight'] = np.ones(d, dtype=np.float32)
        for name in ('attn_q', 'attn_k', 'attn_v', 'attn_output'):
            out[p + name + '.weight'] = t(d, d, scale=0.3)
        out[p + 'ffn_norm.weight'] = np.ones(d, dtype=np.float32)
        out[p + 'ffn_gate.weight'] = t(ff, d, scale=0.3)
        out[p + 'ffn_up.weight'] = t(ff, d, scale=0.3)
        out[p + 'ffn_down.weight'] = t(d, ff, scale=0.3)
    out['output_norm.weight'] = np.ones(d, dtype=np.float32)
    return out


def hidden_states(w, ids):
    """The final normed state at every position of `ids`, as llama.cpp's llama computes it:
    RMS norms, attention with rotations of adjacent pairs, SwiGLU."""
    d, heads = DIMS['n_embd'], DIMS['n_head']
    hd = d // heads
    t = len(ids)

    def rms(x, g):
        return x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-5) * g

    freq = 10000.0 ** (-np.arange(0, hd, 2, dtype=np.float64) / hd)
    angle = np.arange(t)[:, None] * freq[None, :]
    cos, sin = np.cos(angle), np.sin(angle)

    def rope(x):  # [heads, t, hd]
        a, b = x[..., 0::2], x[..., 1::2]
        out = np.empty_like(x)
        out[..., 0::2] = a * cos - b * sin
        out[..., 1::2] = a * sin + b * cos
        return out

    causal = np.triu(np.full((t, t), -np.inf), 1)
    x = w['token_embd.weight'][ids].astype(np.float64)
    for i in range(DIMS['n_layer']):
        p = f'blk.{i}.'
        h = rms(x, w[p + 'attn_norm.weight'])
        q, k, v = ((h @ w[p + n + '.weight'].T).reshape(t, heads, hd).transpose(1, 0, 2)
                   for n in ('attn_q', 'attn_k', 'attn_v'))
        scores = rope(q) @ rope(k).transpose(0, 2, 1) / np.sqrt(hd) + causal
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        att = (scores / scores.sum(-1, keepdims=True)) @ v
        x = x + att.transpose(1, 0, 2).reshape(t, d) @ w[p + 'attn_output.weight'].T
        h = rms(x, w[p + 'ffn_norm.weight'])
        gate = h @ w[p + 'ffn_gate.weight'].T
        x = x + ((gate / (1 + np.exp(-gate))) * (h @ w[p + 'ffn_up.weight'].T)) \
            @ w[p + 'ffn_down.weight'].T
    return rms(x, w['output_norm.weight'])


def demo_models_without_torch(out):
    """OUT/topics as the demonstration trains it (numpy only) and OUT/chat/chat.gguf from this
    script; a failure to make either raises."""
    subprocess.run(['/usr/bin/python3', str(SOURCE / 'scripts' / 'demo_models.py'), str(out),
                    '--classifier-only'], check=True, capture_output=True, timeout=600)
    subprocess.run(['/usr/bin/python3', __file__, str(out)], check=True, capture_output=True,
                   timeout=600)


def main(argv):
    if len(argv) != 2:
        sys.exit('usage: make_demo_chat.py OUT_DIR')
    folder = Path(argv[1]) / 'chat'
    folder.mkdir(parents=True, exist_ok=True)
    tokens, scores, _ = make_gguf.vocabulary()
    spm = demo_models.Spm(tokens, scores)
    end = spm.ids['<|im_end|>']
    pairs = [(spm.prompt(q), spm.fragment(a) + [end]) for q, a in demo_instructions()]
    w = random_weights(np.random.default_rng(6001), len(tokens))

    # Each answer token is read from the state of the position before it.
    states, wanted = [], []
    for prompt, answer in pairs:
        h = hidden_states(w, prompt + answer)
        states.append(h[len(prompt) - 1:len(prompt) + len(answer) - 1])
        wanted += answer
    states = np.concatenate(states)
    targets = np.zeros((len(wanted), len(tokens)))
    targets[np.arange(len(wanted)), wanted] = MARGIN
    # The least-norm output layer that gives exactly these logits on these states.
    out = (np.linalg.pinv(states) @ targets).T
    w['output.weight'] = out.astype(np.float32)

    for (prompt, answer), (q, a) in zip(pairs, demo_instructions()):
        ids = list(prompt)
        for _ in range(len(answer)):
            logits = hidden_states(w, ids)[-1] @ w['output.weight'].T.astype(np.float64)
            ids.append(int(logits.argmax()))
            if ids[-1] == end:
                break
        if ids[len(prompt):] != answer:
            sys.exit(f'make_demo_chat: the greedy answer to {q!r} is not {a!r}')

    make_gguf.write_llama(folder / 'chat.gguf', w, template=make_gguf.CHATML,
                          context_length=demo_models.CHAT_CONTEXT, **DIMS)
    print(f'make_demo_chat: {folder / "chat.gguf"} answers {len(pairs)} instructions as the '
          'demonstration expects')


if __name__ == '__main__':
    main(sys.argv)
