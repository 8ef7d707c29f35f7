#!/usr/bin/python3
"""Reads an Atom document on standard input, checks it with a strict XML parser and with
feedparser, and prints what a feed reader sees as JSON: bozo, the feed's id/title/updated/links
and each entry's id, title, updated, published, author, content, tags and links.
Exits 1 when the XML parser refuses the document."""
import json
import sys
import xml.etree.ElementTree as ET

import feedparser

data = sys.stdin.buffer.read()
try:
    root = ET.fromstring(data)
except ET.ParseError as e:
    # The same keys as a good answer, so that a test reading them fails instead of crashing.
    print(json.dumps({"xml_error": str(e), "bozo": True, "links": [], "entries": []}))
    sys.exit(1)

parsed = feedparser.parse(data)
out = {
    "bozo": bool(parsed.bozo),
    "bozo_exception": str(parsed.get("bozo_exception", "")),
    "version": parsed.version,
    "root": root.tag,
    "id": parsed.feed.get("id"),
    "title": parsed.feed.get("title"),
    "updated": parsed.feed.get("updated"),
    "links": [[l.get("rel"), l.get("href")] for l in parsed.feed.get("links", [])],
    "entries": [],
}
for e in parsed.entries:
    out["entries"].append({
        "id": e.get("id"),
        "title": e.get("title"),
        "updated": e.get("updated"),
        "published": e.get("published"),
        "author": e.get("author"),
        "content": e.content[0].value if e.get("content") else None,
        "tags": [t.term for t in e.get("tags", [])],
        "links": [[l.get("rel"), l.get("href")] for l in e.get("links", [])],
    })
print(json.dumps(out))
