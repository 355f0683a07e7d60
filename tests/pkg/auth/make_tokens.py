#!/usr/bin/python3
# Makes signed tokens for the tests with PyJWT: reads a JSON list of requests on standard
# input, writes one token a line. A request: {"alg": ..., "key": <PEM file> or null,
# "claims": {...}, "headers": {...}}; "hmacSecretFile" signs with HMAC-SHA256 using a
# file's bytes as the secret (PyJWT refuses a PEM key as an HMAC secret, an attacker
# would not), "alg": "none" makes an unsigned token.
import base64
import hashlib
import hmac
import json
import sys

import jwt


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hmac_token(claims, secret):
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    signature = hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(signature)}"


for request in json.load(sys.stdin):
    claims = request.get("claims", {})
    if "hmacSecretFile" in request:
        with open(request["hmacSecretFile"], "rb") as f:
            print(hmac_token(claims, f.read()))
        continue
    key = None
    if request.get("key"):
        with open(request["key"]) as f:
            key = f.read()
    print(jwt.encode(claims, key, algorithm=request["alg"], headers=request.get("headers")))
