#!/usr/bin/env python3
"""Drives a running Vestrel through its page bridge, as the page does.

  bridge_client.py call PAGE_URL METHOD [JSON_ARGS]   prints the result as JSON
  bridge_client.py events PAGE_URL                     prints "<seconds> <event> <json>" lines

PAGE_URL is the address the program prints (http://127.0.0.1:PORT/?token=...).
Opening it once turns the token into the session cookie, like a browser does.
"""
import http.client
import json
import sys
import time
import urllib.parse


def session(page_url):
    u = urllib.parse.urlsplit(page_url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    conn.request("GET", u.path + "?" + u.query)
    resp = conn.getresponse()
    resp.read()
    cookie = resp.getheader("Set-Cookie", "").split(";")[0]
    if not cookie:
        sys.exit("no cookie from %s (status %d)" % (u.hostname, resp.status))
    return u, cookie


def call(page_url, method, args):
    u, cookie = session(page_url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
    conn.request("POST", "/api/call/" + method, body=json.dumps(args).encode(),
                 headers={"Cookie": cookie, "Content-Type": "application/json"})
    resp = conn.getresponse()
    body = json.loads(resp.read() or b"null")
    if resp.status != 200 or "error" in body:
        print(json.dumps(body, ensure_ascii=False))
        sys.exit(1)
    print(json.dumps(body.get("result"), ensure_ascii=False))


def events(page_url):
    u, cookie = session(page_url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=3600)
    conn.request("GET", "/api/events", headers={"Cookie": cookie, "Accept": "text/event-stream"})
    resp = conn.getresponse()
    if resp.status != 200:
        sys.exit("event stream refused: %d" % resp.status)
    name, data = None, []
    while True:
        line = resp.fp.readline()
        if not line:
            return
        line = line.decode().rstrip("\r\n")
        if line.startswith("event:"):
            name = line[6:].strip()
        elif line.startswith("data:"):
            data.append(line[5:].strip())
        elif line == "" and name is not None:
            print("%.3f %s %s" % (time.time(), name, "\n".join(data)), flush=True)
            name, data = None, []


if __name__ == "__main__":
    if sys.argv[1] == "call":
        call(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]) if len(sys.argv) > 4 else [])
    elif sys.argv[1] == "events":
        events(sys.argv[2])
    else:
        sys.exit(__doc__)
