# Writes the formatting benchmarks' document: about 20 MB of compact JSON, as bodies are sent, with
# texts that need escapes and characters beyond ASCII. With a second path, also the request of
# `quib call cmd_format_json` that carries it as its `text`.
#
#   python3 bench/format_json_doc.py DOC [REQUEST]
import json, random, sys
random.seed(1)
words = ["alpha", "beta", "gamma", "delta", "ünïcödé", "a \"quoted\" word", "path/to/x", "${[ v ]}"]
def item(i):
    return {"id": i, "name": random.choice(words) + str(i), "price": round(random.uniform(0, 1e4), 3),
            "active": random.random() < 0.5, "tags": random.sample(words, 3), "owner": None,
            "dims": {"w": random.randint(1, 999), "h": random.randint(1, 999), "unit": "mm"}}
items, size, i = [], 0, 0
while size < 20 * 1024 * 1024:
    chunk = [item(i + k) for k in range(1000)]
    size += len(json.dumps(chunk, separators=(",", ":"), ensure_ascii=False).encode())
    items += chunk
    i += 1000
text = json.dumps({"items": items}, separators=(",", ":"), ensure_ascii=False)
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(text)
if len(sys.argv) > 2:
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump({"text": text}, f, ensure_ascii=False)
