#!/usr/bin/env python3
"""Writes a tiny random-weight llama model in GGUF for tests: 2 blocks, 64 wide, context 2048,
with a chat template, on the vocabulary of a vocabulary-only GGUF file. The weights come from a
fixed seed, so every machine makes the same file. --embedding writes the variant that names a
pooling type, for an engine started with --embeddings.

Needs numpy and the gguf package that the engine's source carries (put it on PYTHONPATH).
"""

import argparse
import os
import sys

import numpy as np
import gguf

CONTEXT = 2048
WIDTH = 64
BLOCKS = 2
HEADS = 2  # head size 32: quantized key-value caches need a multiple of their block of 32
FEED_FORWARD = 128
SEED = 20240601
CHAT_TEMPLATE = (
    "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>{% endif %}"
)


def read_vocabulary(path):
    reader = gguf.GGUFReader(path)

    def field(name):
        return reader.fields[name].contents()

    return {
        "model": field("tokenizer.ggml.model"),
        "tokens": field("tokenizer.ggml.tokens"),
        "scores": field("tokenizer.ggml.scores"),
        "types": field("tokenizer.ggml.token_type"),
        "bos": field("tokenizer.ggml.bos_token_id"),
        "eos": field("tokenizer.ggml.eos_token_id"),
        "unk": field("tokenizer.ggml.unknown_token_id"),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--embedding", action="store_true")
    args = parser.parse_args()

    vocab = read_vocabulary(args.vocab)
    n_vocab = len(vocab["tokens"])
    rng = np.random.RandomState(SEED + (1 if args.embedding else 0))

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float16)

    temporary = args.out + ".part"
    writer = gguf.GGUFWriter(temporary, "llama")
    writer.add_name("tiny-embedding" if args.embedding else "tiny")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(BLOCKS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    if args.embedding:
        writer.add_pooling_type(gguf.PoolingType.MEAN)
    writer.add_tokenizer_model(vocab["model"])
    writer.add_token_list(vocab["tokens"])
    writer.add_token_scores(vocab["scores"])
    writer.add_token_types(vocab["types"])
    writer.add_bos_token_id(vocab["bos"])
    writer.add_eos_token_id(vocab["eos"])
    writer.add_unk_token_id(vocab["unk"])
    writer.add_chat_template(CHAT_TEMPLATE)

    # The output projection is left out: the engine then ties it to the token embedding.
    writer.add_tensor("token_embd.weight", weights(n_vocab, WIDTH))
    writer.add_tensor("output_norm.weight", np.ones(WIDTH, dtype=np.float32))
    for block in range(BLOCKS):
        prefix = f"blk.{block}."
        writer.add_tensor(prefix + "attn_norm.weight", np.ones(WIDTH, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(prefix + name + ".weight", weights(WIDTH, WIDTH))
        writer.add_tensor(prefix + "ffn_norm.weight", np.ones(WIDTH, dtype=np.float32))
        writer.add_tensor(prefix + "ffn_gate.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(prefix + "ffn_up.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(prefix + "ffn_down.weight", weights(WIDTH, FEED_FORWARD))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(temporary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
