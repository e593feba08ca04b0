// The browser snippet against a scripted fetch: the requests it makes and how
// it reports what the bridge (or its absence) answers. Against the real bridge
// it runs in issuer_flow_test.cpp.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { BridgeRequestError, listReaders, maskedScan } from "../../examples/browser-scan.js";

const json = (status, body) => new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const challenge = "3KdnYRvUVxpn5HEi1N9gbkHroQNKnYvkK98_l10K_lc";
const summary = { schema_version: 1, reader_name: "Reader A", citizen_id_checksum_valid: true };

// A fetch that answers from a list and records what it was asked.
function scriptedFetch(...answers) {
  const calls = [];
  const fetchImpl = async (url, init) => {
    calls.push({ url, ...init });
    const answer = answers.shift();
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return { calls, fetchImpl };
}

describe("maskedScan", () => {
  test("asks for a challenge, has it signed, then scans with the bearer token", async () => {
    const { calls, fetchImpl } = scriptedFetch(
      json(200, { ok: true, challenge, expires_at: 1767225690, operation: "thai_id.masked_scan", protocol_version: 1 }),
      json(200, { ok: true, scan: summary }));
    const signed = [];
    const scan = await maskedScan({ fetchImpl, issueToken: async (c) => (signed.push(c), "h.p.s") });

    assert.deepEqual(scan, summary);
    assert.deepEqual(signed, [challenge]);
    assert.deepEqual(calls.map((c) => [c.url, c.method, c.headers, c.credentials, c.cache]), [
      ["http://127.0.0.1:48653/v1/challenge", "POST", { "X-Zelo-Card-Bridge-Version": "1" }, "omit", "no-store"],
      ["http://127.0.0.1:48653/v1/scan", "POST", { "X-Zelo-Card-Bridge-Version": "1", Authorization: "Bearer h.p.s" },
        "omit", "no-store"],
    ]);
  });

  test("does not scan when the server refuses a token", async () => {
    const { calls, fetchImpl } = scriptedFetch(json(200, { ok: true, challenge }));
    await assert.rejects(maskedScan({ fetchImpl, issueToken: async () => { throw new Error("no session"); } }), /no session/);
    assert.equal(calls.length, 1);
  });

  const failures = [
    ["a bridge error envelope", json(409, { ok: false, error: { code: "card_not_present", message: "the selected reader does not contain a card" } }),
      { code: "card_not_present", status: 409, message: "the selected reader does not contain a card" }],
    ["no answer at all", new TypeError("Failed to fetch"),
      { code: "bridge_unreachable", status: 0 }],
    ["an answer that is not JSON", new Response("", { status: 405 }),
      { code: "unexpected_response", status: 405, message: "the card bridge answered 405" }],
  ];
  for (const [name, answer, expected] of failures) {
    test(`reports ${name} as a BridgeRequestError`, async () => {
      const { fetchImpl } = scriptedFetch(json(200, { ok: true, challenge }), answer);
      const error = await maskedScan({ fetchImpl, issueToken: async () => "h.p.s" }).catch((e) => e);
      assert.ok(error instanceof BridgeRequestError, String(error));
      assert.deepEqual({ code: error.code, status: error.status, ...("message" in expected ? { message: error.message } : {}) },
        expected);
    });
  }
});

test("listReaders returns the reader list with no token", async () => {
  const readers = [{ name: "Reader A", card_presence: "absent" }];
  const { calls, fetchImpl } = scriptedFetch(json(200, { ok: true, readers }));
  assert.deepEqual(await listReaders({ fetchImpl }), readers);
  assert.deepEqual([calls[0].url, calls[0].method, calls[0].headers],
    ["http://127.0.0.1:48653/v1/readers", "GET", { "X-Zelo-Card-Bridge-Version": "1" }]);
});
