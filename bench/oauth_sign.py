#!/usr/bin/python3
"""The peer of bench/oauth_upload's signatures: python3-oauthlib's client signs the same request.

Reads a JSON object on standard input: "count", "url", "body" (the form body), the credentials
"consumer_key", "consumer_secret", "token", "token_secret", and "authorization" (one header
that our signer built for the same request). Signs the request `count` times, each with a fresh
nonce and timestamp as our signer draws them, and prints `name value` lines: the signatures per
second, and whether oauthlib's server side accepts our header.
"""
import json
import sys
import time

from oauthlib import common
from oauthlib.oauth1 import Client
from oauthlib.oauth1.rfc5849 import signature, utils

FORM = "application/x-www-form-urlencoded"


def accepts(cfg):
    headers = {"Authorization": cfg["authorization"], "Content-Type": FORM}
    request = common.Request(cfg["url"], "POST", cfg["body"], headers)
    request.params = signature.collect_parameters(body=cfg["body"], headers=headers)
    given = dict(utils.parse_authorization_header(cfg["authorization"]))
    request.signature = utils.unescape(given.get("oauth_signature", ""))
    return signature.verify_hmac_sha1(request, cfg["consumer_secret"], cfg["token_secret"])


def main():
    cfg = json.load(sys.stdin)
    client = Client(cfg["consumer_key"], client_secret=cfg["consumer_secret"],
                    resource_owner_key=cfg["token"], resource_owner_secret=cfg["token_secret"])
    headers = {"Content-Type": FORM}
    count = cfg["count"]
    start = time.perf_counter()
    for _ in range(count):
        client.sign(cfg["url"], "POST", body=cfg["body"], headers=headers)
    elapsed = time.perf_counter() - start
    print("oauthlib_sign_ops/s %.0f" % (count / elapsed))
    print("oauthlib_accepts_ours %d" % (1 if accepts(cfg) else 0))


if __name__ == "__main__":
    main()
