#!/usr/bin/env python3
"""Checks a picture with a real XML parser (Python's expat), independently of
the code that wrote it. Usage: check_svg.py FILE.svg

Prints one line per finding and exits 1 when any is a problem:
  id ID                 every id attribute, in document order
  class ID CLASSES      the class attribute of every element with an id
  image MIME HEX        every <image>: the data: URI's type and its decoded bytes
  nest DEPTH            the deepest element nesting
  problem TEXT          anything that breaks the rules below
Rules: the file is well-formed XML of characters XML 1.0 allows; the root is
an SVG 1.1 <svg>; only plain drawing elements appear (no script, no
foreignObject, no animation, no external references of any kind); every
reference is to a fragment of the file itself or a base64 data: URI of an
SVG or PNG image; no attribute is an event handler; the style sheet loads
nothing.
"""
import base64
import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
XLINK = "{http://www.w3.org/1999/xlink}href"
ALLOWED = {"svg", "title", "style", "g", "rect", "path", "polyline", "circle", "text", "image"}
BAD_CHAR = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
DATA = re.compile(r"data:(image/svg\+xml|image/png);base64,([A-Za-z0-9+/]*={0,2})\Z")


def main():
    raw = open(sys.argv[1], "rb").read()
    problems = []
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        print("problem not UTF-8: %s" % e)
        return 1
    if BAD_CHAR.search(text):
        problems.append("a character XML 1.0 cannot hold: %r" % BAD_CHAR.search(text).group(0))
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        print("problem not well-formed: %s" % e)
        return 1
    if root.tag != SVG + "svg" or root.get("version") != "1.1":
        problems.append("root is not an SVG 1.1 svg element: %s" % root.tag)

    deepest = 0

    def walk(el, depth):
        nonlocal deepest
        deepest = max(deepest, depth)
        tag = el.tag
        if not tag.startswith(SVG) or tag[len(SVG):] not in ALLOWED:
            problems.append("element %s" % tag)
        for name, value in el.attrib.items():
            local = name.split("}")[-1]
            if local.lower().startswith("on"):
                problems.append("event attribute %s" % name)
            if "url(" in value.replace("url(#", ""):
                problems.append("url() in attribute %s" % name)
            if local == "href":
                if name != XLINK:
                    problems.append("href outside the xlink namespace: %s" % name)
                if value.startswith("#"):
                    continue
                m = DATA.match(value)
                if not m:
                    problems.append("reference outside the file: %s" % value[:80])
                    continue
                try:
                    payload = base64.b64decode(m.group(2), validate=True)
                except Exception as e:  # noqa: BLE001 - report every decoding failure
                    problems.append("bad base64: %s" % e)
                    continue
                if el.tag != SVG + "image":
                    problems.append("data: URI outside an image: %s" % el.tag)
                print("image %s %s" % (m.group(1), payload.hex()))
        if "id" in el.attrib:
            print("id %s" % el.attrib["id"])
            if "class" in el.attrib:
                print("class %s %s" % (el.attrib["id"], el.attrib["class"]))
        if tag == SVG + "style":
            css = el.text or ""
            if "@import" in css or "url(" in css.replace("url(#", "") or "expression(" in css:
                problems.append("the style sheet loads something")
        for child in el:
            walk(child, depth + 1)

    walk(root, 1)
    print("nest %d" % deepest)
    for p in problems:
        print("problem %s" % p)
    return 1 if problems else 0


sys.exit(main())
