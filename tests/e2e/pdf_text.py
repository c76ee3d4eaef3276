#!/usr/bin/env python3
"""The page count and the text of each page of a PDF that Chromium printed, with no PDF library.

Reads the objects, inflates Flate streams, walks the page tree in order and decodes each page's
text-showing operators (and those of the form XObjects it draws) through each font's ToUnicode
map, ligatures undone. Enough for checking what a printed page says, not a general PDF reader.

  pdf_text.py FILE   prints "pages N", then each page's text after a line "--- page i"
"""
import re
import sys
import unicodedata
import zlib

OBJ = re.compile(rb"(\d+)\s+(\d+)\s+obj\b(.*?)\bendobj", re.S)
REF = rb"(\d+)\s+\d+\s+R"


def objects(data):
    found = {}
    for m in OBJ.finditer(data):
        body = m.group(3)
        stream = None
        s = re.search(rb"stream\r?\n", body)
        if s and body.rstrip().endswith(b"endstream"):
            head = body[:s.start()]
            raw = body[s.end():body.rstrip().rfind(b"endstream")]
            length = re.search(rb"/Length\s+(\d+)(?!\s+\d+\s+R)", head)
            if length:
                raw = raw[:int(length.group(1))]
            if b"/FlateDecode" in head:
                try:
                    raw = zlib.decompress(raw)
                except zlib.error:
                    raw = zlib.decompressobj().decompress(raw)
            body, stream = head, raw
        found[int(m.group(1))] = (body, stream)
    return found


def refs_in(text):
    return [int(r) for r in re.findall(REF, text)]


def dict_entry(body, key, objs):
    """The text of a direct dictionary value of key, following one indirect reference."""
    m = re.search(rb"/" + key + rb"\s*(" + REF + rb"|<<)", body)
    if not m:
        return None
    if m.group(1) != b"<<":
        return objs.get(int(m.group(2)), (b"", None))[0]
    depth, i = 0, m.start(1)
    while i < len(body):
        if body.startswith(b"<<", i):
            depth += 1
            i += 2
        elif body.startswith(b">>", i):
            depth -= 1
            i += 2
            if depth == 0:
                return body[m.start(1):i]
        else:
            i += 1
    return body[m.start(1):]


def named_refs(text):
    return {name: int(num) for name, num in re.findall(rb"/([^\s/<>\[\]()]+)\s+" + REF, text or b"")}


def cmap(stream):
    table, width = {}, 1
    cs = re.search(rb"begincodespacerange\s*<([0-9A-Fa-f]+)>", stream)
    if cs:
        width = len(cs.group(1)) // 2
    for block in re.findall(rb"beginbfchar(.*?)endbfchar", stream, re.S):
        for src, dst in re.findall(rb"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]*)>", block):
            table[int(src, 16)] = bytes.fromhex(dst.decode()).decode("utf-16-be", "replace")
    for block in re.findall(rb"beginbfrange(.*?)endbfrange", stream, re.S):
        for lo, hi, rest in re.findall(rb"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*(<[0-9A-Fa-f]*>|\[[^\]]*\])", block):
            lo, hi = int(lo, 16), int(hi, 16)
            if rest.startswith(b"["):
                for i, d in enumerate(re.findall(rb"<([0-9A-Fa-f]*)>", rest)):
                    table[lo + i] = bytes.fromhex(d.decode()).decode("utf-16-be", "replace")
            else:
                start = bytes.fromhex(rest[1:-1].decode())
                base = int.from_bytes(start, "big")
                for code in range(lo, hi + 1):
                    table[code] = (base + code - lo).to_bytes(len(start), "big").decode("utf-16-be", "replace")
    return table, width


TOKEN = re.compile(rb"<[0-9A-Fa-f\s]*>|\((?:\\.|[^\\)])*\)|\[|\]|/[^\s/<>\[\]()]+|[^\s/<>\[\]()]+", re.S)


def literal(tok):
    out, i, s = bytearray(), 1, tok[1:-1]
    i = 0
    while i < len(s):
        c = s[i]
        if c == 0x5C and i + 1 < len(s):
            i += 1
            e = s[i]
            out.append({ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("b"): 8, ord("f"): 12}.get(e, e))
        else:
            out.append(c)
        i += 1
    return bytes(out)


def show(raw, font):
    table, width = font
    text = []
    for i in range(0, len(raw) - width + 1, width):
        code = int.from_bytes(raw[i:i + width], "big")
        text.append(table.get(code, chr(code) if width == 1 else ""))
    return "".join(text)


def page_text(content, resources, objs, depth=0):
    fonts = {}
    for name, num in named_refs(dict_entry(resources or b"", b"Font", objs)).items():
        body = objs.get(num, (b"", None))[0]
        tu = re.search(rb"/ToUnicode\s+" + REF, body)
        fonts[name] = cmap(objs[int(tu.group(1))][1]) if tu and objs.get(int(tu.group(1)), (0, None))[1] else ({}, 1)
    xobjects = named_refs(dict_entry(resources or b"", b"XObject", objs))
    out, font, operands = [], ({}, 1), []
    for tok in TOKEN.findall(content):
        if tok.startswith(b"<") or tok.startswith(b"(") or tok in (b"[", b"]") or tok.startswith(b"/") or \
                re.fullmatch(rb"[-+.\d]+", tok):
            operands.append(tok)
            continue
        op = tok
        if op == b"Tf" and len(operands) >= 2:
            font = fonts.get(operands[-2][1:], ({}, 1))
        elif op in (b"Tj", b"'", b'"', b"TJ"):
            for t in operands:
                if t.startswith(b"<"):
                    out.append(show(bytes.fromhex(re.sub(rb"\s", b"", t[1:-1]).decode()), font))
                elif t.startswith(b"("):
                    out.append(show(literal(t), font))
                elif op == b"TJ" and re.fullmatch(rb"[-+.\d]+", t) and float(t) < -200:
                    out.append(" ")
        elif op in (b"T*", b"ET"):
            # A text object often holds a few glyphs only (kerning ends it), so a line break
            # can fall inside a word: readers of this text drop them before matching.
            out.append("\n")
        elif op == b"Do" and operands and depth < 8:
            num = xobjects.get(operands[-1][1:])
            if num in objs and objs[num][1] is not None:
                body, stream = objs[num]
                out.append(page_text(stream, dict_entry(body, b"Resources", objs), objs, depth + 1))
        operands = []
    return "".join(out)


def pages(objs):
    root = next((b for b, _ in objs.values() if re.search(rb"/Type\s*/Catalog", b)), None)
    start = int(re.search(rb"/Pages\s+" + REF, root).group(1))
    order, todo = [], [start]
    while todo:
        num = todo.pop(0)
        body = objs[num][0]
        if re.search(rb"/Type\s*/Pages", body):
            kids = re.search(rb"/Kids\s*\[(.*?)\]", body, re.S)
            todo = refs_in(kids.group(1)) + todo
        else:
            order.append(body)
    return order


def main():
    data = open(sys.argv[1], "rb").read()
    objs = objects(data)
    listed = pages(objs)
    print("pages %d" % len(listed))
    for i, body in enumerate(listed, 1):
        content = b""
        c = re.search(rb"/Contents\s*(\[(.*?)\]|" + REF + rb")", body, re.S)
        if c:
            nums = refs_in(c.group(2)) if c.group(2) is not None else [int(c.group(3))]
            content = b"\n".join(objs[n][1] or b"" for n in nums if n in objs)
        print("--- page %d" % i)
        # NFKC undoes the ligatures the fonts draw ("ﬄ" for "ffl").
        print(unicodedata.normalize("NFKC", page_text(content, dict_entry(body, b"Resources", objs), objs)))


if __name__ == "__main__":
    main()
