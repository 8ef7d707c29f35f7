#!/usr/bin/python3
"""Fetches a feed with feedparser as a feed reader polls it: once, then again with the ETag it
was given, then with the Last-Modified alone. Prints the statuses and what was seen as JSON.

Usage: feed_conditional.py URL"""
import json
import sys

import feedparser

url = sys.argv[1]
first = feedparser.parse(url)
by_etag = feedparser.parse(url, etag=first.get("etag"))
by_date = feedparser.parse(url, modified=first.get("modified"))
print(json.dumps({
    "status": first.get("status"),
    "bozo": bool(first.bozo),
    "entries": len(first.entries),
    "etag": first.get("etag"),
    "modified": first.get("modified"),
    "etag_status": by_etag.get("status"),
    "etag_entries": len(by_etag.entries),
    "date_status": by_date.get("status"),
    "date_entries": len(by_date.entries),
}))
