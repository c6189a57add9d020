#!/usr/bin/env python3
"""What the GGUF format's own reader (gguf-py's GGUFReader) sees in files, for cross-checks.

  gguf_fields.py dump FILE...          one JSON object per file and line: counts, every metadata
                                       field with its value and byte extent, every tensor info
  gguf_fields.py big-endian SRC DST    rewrites SRC's metadata and tensors in big-endian byte order
  gguf_fields.py time FILE...          seconds spent inside GGUFReader for all files, one line

gguf-py comes from the engine's source tree (PYTHONPATH).
"""
import json
import sys
import time

import gguf


def text(field, index):
    return bytes(field.parts[index]).decode("utf-8", errors="replace")


def value_of(field):
    main = field.types[0]
    if main == gguf.GGUFValueType.ARRAY:
        return None
    if main == gguf.GGUFValueType.STRING:
        return text(field, field.data[0])
    value = field.parts[field.data[0]].tolist()[0]
    return value


def extent(field):
    return field.offset + sum(int(part.nbytes) for part in field.parts)


def dump(path):
    reader = gguf.GGUFReader(path)
    fields = []
    counts = {}
    for name, field in reader.fields.items():
        if name.startswith("GGUF."):
            counts[name] = int(field.parts[-1].tolist()[0])
            continue
        fields.append({
            "name": name,
            "type": int(field.types[0]),
            "value": value_of(field),
            "start": int(field.offset),
            "end": extent(field),
        })
    tensors = [{"name": t.name, "end": extent(t.field)} for t in reader.tensors]
    return {
        "path": path,
        "version": counts.get("GGUF.version"),
        "tensor_count": counts.get("GGUF.tensor_count"),
        "kv_count": counts.get("GGUF.kv_count"),
        "byte_order": reader.byte_order,
        "fields": fields,
        "tensors": tensors,
    }


def big_endian(source, target):
    reader = gguf.GGUFReader(source)
    arch = reader.fields["general.architecture"].contents()
    writer = gguf.GGUFWriter(target, arch, endianess=gguf.GGUFEndian.BIG)
    writer.remove_key("general.architecture")
    for name, field in reader.fields.items():
        if name.startswith("GGUF."):
            continue
        sub_type = field.types[-1] if field.types[0] == gguf.GGUFValueType.ARRAY else None
        writer.add_key_value(name, field.contents(), field.types[0], sub_type)
    for tensor in reader.tensors:
        writer.add_tensor(tensor.name, tensor.data.byteswap(), raw_dtype=tensor.tensor_type,
                          tensor_endianess=gguf.GGUFEndian.BIG)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "dump":
        for path in args:
            print(json.dumps(dump(path)))
    elif command == "big-endian":
        big_endian(args[0], args[1])
    elif command == "time":
        start = time.perf_counter()
        for path in args:
            reader = gguf.GGUFReader(path)
            _ = [reader.fields[k].contents() for k in ("general.architecture",) if k in reader.fields]
        print(f"{time.perf_counter() - start:.6f}")
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
