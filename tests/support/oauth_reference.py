#!/usr/bin/python3
"""OAuth 1.0a reference signer for the tests, built on Debian's python3-oauthlib.

Reads a JSON list of signed requests on standard input, each an object with "method", "url",
"body" (the form body as sent; "" when the request has no form parameters), "authorization" (the
header to check) and the credentials "consumer_key", "consumer_secret", "token", "token_secret".
Prints one line per request, three fields separated by spaces:
  the signature that oauthlib computes over the header's own parameters and the body;
  1 when oauthlib's server side accepts the header's signature, else 0;
  the parameters of the header that oauthlib's client builds for the same request with the same
  nonce and timestamp, as "name=value" with the value percent-encoded, sorted and joined by "&";
  or "-" when the consumer key is empty (oauthlib's client always sends one).
"""
import json
import sys

from oauthlib import common
from oauthlib.oauth1 import Client
from oauthlib.oauth1.rfc5849 import signature, utils

FORM = "application/x-www-form-urlencoded"


def header_params(header):
    return {k: utils.unescape(v) for k, v in utils.parse_authorization_header(header)}


def check(case):
    headers = {"Authorization": case["authorization"]}
    body = case["body"] or None
    if body is not None:
        headers["Content-Type"] = FORM
    params = signature.collect_parameters(body=body or [], headers=headers)
    base = signature.signature_base_string(
        case["method"], signature.base_string_uri(case["url"]),
        signature.normalize_parameters(params))
    ours = signature.sign_hmac_sha1(base, case["consumer_secret"], case["token_secret"])

    request = common.Request(case["url"], case["method"], body, headers)
    request.params = params
    request.signature = header_params(case["authorization"]).get("oauth_signature", "")
    verified = signature.verify_hmac_sha1(
        request, case["consumer_secret"], case["token_secret"])

    client_params = None
    if case["consumer_key"]:
        given = header_params(case["authorization"])
        client = Client(case["consumer_key"], client_secret=case["consumer_secret"],
                        resource_owner_key=case["token"] or None,
                        resource_owner_secret=case["token_secret"] or None,
                        nonce=given["oauth_nonce"], timestamp=given["oauth_timestamp"])
        sign_headers = {"Content-Type": FORM} if body is not None else {}
        _, signed, _ = client.sign(case["url"], case["method"], body=body, headers=sign_headers)
        client_params = header_params(signed["Authorization"])
    if client_params is None:
        client_text = "-"
    else:
        client_text = "&".join(sorted(k + "=" + utils.escape(v) for k, v in client_params.items()))
    return "%s %d %s" % (ours, 1 if verified else 0, client_text)


def main():
    for case in json.load(sys.stdin):
        print(check(case))


if __name__ == "__main__":
    main()
