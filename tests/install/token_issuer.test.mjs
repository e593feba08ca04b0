// The example token issuer: what it signs, the keys it takes, what it refuses.
// Whether the bridge accepts its tokens is tested against the real service in
// issuer_flow_test.cpp.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createPublicKey, generateKeyPairSync, verify } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";

import { issueCapabilityToken, loadSigningKey, publicKeyB64 } from "../../examples/token-issuer.mjs";

const issuerPath = fileURLToPath(new URL("../../examples/token-issuer.mjs", import.meta.url));
const devKeyHeader = readFileSync(new URL("../support/signer/dev_signing_key.hpp", import.meta.url), "utf8");
const devSeed = devKeyHeader.match(/dev_private_seed_b64 = "([^"]+)"/)[1];
const devPublic = devKeyHeader.match(/dev_public_key_b64 = "([^"]+)"/)[1];

const origin = "https://demo.zeloid.example";
const challenge = "3KdnYRvUVxpn5HEi1N9gbkHroQNKnYvkK98_l10K_lc";
const sub = "b3296d32-7020-4956-b04f-00e7cfc653be";

const decode = (segment) => Buffer.from(segment, "base64url").toString("utf8");
const issue = (overrides = {}) =>
  issueCapabilityToken({ key: loadSigningKey(devSeed), origin, challenge, sub, branchId: 12, clinicId: 3, ...overrides });

describe("a token from the issuer", () => {
  test("carries exactly the header, the twelve claims and an Ed25519 signature the bridge expects", () => {
    const token = issue({ iat: 1767225602 });
    assert.match(token, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/);
    const [header, claims, signature] = token.split(".");

    assert.equal(decode(header), '{"alg":"EdDSA","kid":"zelo-card-bridge-capability-v1","typ":"ZELO-CAPABILITY"}');
    const parsed = JSON.parse(decode(claims));
    assert.match(parsed.jti, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.deepEqual(parsed, {
      iss: "https://app.zeloid.example",  // the production origin, also for a demo-origin token
      aud: "com.quandel.zeloid.cardbridge",
      operation: "thai_id.masked_scan",
      protocol_version: 1,
      origin,
      challenge,
      sub,
      jti: parsed.jti,
      branch_id: 12,
      clinic_id: 3,
      iat: 1767225602,
      exp: 1767225662,
    });

    const publicKey = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: devPublic }, format: "jwk" });
    const signatureBytes = Buffer.from(signature, "base64url");
    assert.equal(signatureBytes.length, 64);
    assert.ok(verify(null, Buffer.from(`${header}.${claims}`, "ascii"), publicKey, signatureBytes));
  });

  test("uses a new jti every time and the current time by default", () => {
    const before = Math.floor(Date.now() / 1000);
    const first = JSON.parse(decode(issue().split(".")[1]));
    const second = JSON.parse(decode(issue().split(".")[1]));
    assert.notEqual(first.jti, second.jti);
    assert.ok(first.iat >= before && first.iat <= Math.floor(Date.now() / 1000));
    assert.equal(first.exp - first.iat, 60);
  });

  test("writes ids beyond 2^53 as exact integer literals", () => {
    const claims = decode(issue({ branchId: "18446744073709551615", clinicId: 9007199254740993n }).split(".")[1]);
    assert.match(claims, /"branch_id":18446744073709551615,"clinic_id":9007199254740993,/);
  });
});

describe("signing keys", () => {
  test("a PEM key and its base64url seed are the same key, the development key pair", () => {
    const pem = loadSigningKey(devSeed).export({ format: "pem", type: "pkcs8" });
    assert.equal(publicKeyB64(loadSigningKey(pem)), devPublic);
    assert.equal(publicKeyB64(loadSigningKey(`${devSeed}\n`)), devPublic);
  });

  const otherKinds = [
    ["an X25519 key", generateKeyPairSync("x25519").privateKey.export({ format: "pem", type: "pkcs8" }), /not Ed25519/],
    ["garbage", "not a key", /PEM private key or a 43-character base64url Ed25519 seed/],
    ["a 44-character seed", `${devSeed}A`, /43-character base64url/],
    ["a broken PEM", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", /not a readable PEM/],
    ["nothing", "", /no signing key/],
  ];
  for (const [name, text, message] of otherKinds) {
    test(`refuses ${name}`, () => assert.throws(() => loadSigningKey(text), message));
  }
});

describe("input the bridge would refuse is refused before signing", () => {
  const cases = [
    ["an origin with a trailing slash", { origin: "https://demo.zeloid.example/" }, /origin must be an https origin/],
    ["an http origin", { origin: "http://demo.zeloid.example" }, /origin must be an https origin/],
    ["an origin with a path", { origin: "https://demo.zeloid.example/app" }, /origin must be an https origin/],
    ["an upper-case host", { origin: "https://Demo.zeloid.example" }, /origin must be an https origin/],
    ["an issuer that is not an origin", { iss: "app.zeloid.example" }, /iss must be an https origin/],
    ["a 44-character challenge", { challenge: `${challenge}A` }, /challenge must be the 43-character challenge/],
    ["a challenge in the standard alphabet", { challenge: `+${challenge.slice(1)}` }, /challenge must be/],
    ["a challenge with a non-canonical last character", { challenge: `${challenge.slice(0, 42)}d` }, /challenge must be/],
    ["a sub that is not a UUID", { sub: "user-17" }, /sub must be a UUID/],
    ["a UUID with braces", { sub: `{${sub.slice(1, 35)}}` }, /sub must be a UUID/],
    ["branch_id 0", { branchId: 0 }, /branch_id must be an integer from 1/],
    ["a negative clinic_id", { clinicId: -1 }, /clinic_id must be an integer from 1/],
    ["a fractional clinic_id", { clinicId: 1.5 }, /clinic_id must be an integer from 1/],
    ["branch_id 2^64", { branchId: "18446744073709551616" }, /branch_id must be an integer from 1 to 2\^64-1/],
    ["an unsafe Number id", { branchId: 2 ** 60 }, /pass it as a BigInt or a decimal string/],
    ["a lifetime over 60 s", { lifetime: 61 }, /lifetime must be a whole number from 1 to 60/],
    ["a zero lifetime", { lifetime: 0 }, /lifetime must be a whole number from 1 to 60/],
    ["a fractional iat", { iat: 1767225602.5 }, /iat must be a whole number/],
  ];
  for (const [name, overrides, message] of cases) {
    test(name, () => assert.throws(() => issue(overrides), message));
  }
});

describe("the command line", () => {
  const run = (args, env = {}) =>
    spawnSync(process.execPath, [issuerPath, ...args], {
      encoding: "utf8",
      env: { PATH: process.env.PATH, ...env },
    });

  test("prints one token for a seed in the environment", () => {
    const result = run(["--origin", origin, "--challenge", challenge, "--sub", sub, "--iat", "1767225602"],
      { ZELO_CAPABILITY_PRIVATE_KEY: devSeed });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stderr, "");
    assert.match(result.stdout, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{86}\n$/);
    const claims = JSON.parse(decode(result.stdout.split(".")[1]));
    assert.deepEqual([claims.origin, claims.challenge, claims.sub, claims.iat, claims.exp],
      [origin, challenge, sub, 1767225602, 1767225662]);
  });

  test("takes a PEM key file, the issuer and audience of the build, and prints the public key", () => {
    const dir = mkdtempSync(join(tmpdir(), "zelo-issuer-"));
    try {
      const keyFile = join(dir, "key.pem");
      writeFileSync(keyFile, loadSigningKey(devSeed).export({ format: "pem", type: "pkcs8" }));
      assert.equal(execFileSync(process.execPath, [issuerPath, "--print-public-key", "--key", keyFile], { encoding: "utf8" }),
        `${devPublic}\n`);
      const token = execFileSync(process.execPath, [issuerPath, "--key", keyFile, "--origin", origin, "--challenge", challenge],
        { encoding: "utf8", env: { ZELO_PRODUCTION_WEB_ORIGIN: "https://app.example.com", ZELO_PRODUCT_IDENTIFIER: "com.example.bridge" } });
      const claims = JSON.parse(decode(token.trim().split(".")[1]));
      assert.deepEqual([claims.iss, claims.aud], ["https://app.example.com", "com.example.bridge"]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  const failures = [
    ["no key", ["--print-public-key"], {}, "token-issuer: no signing key: give --key FILE or set ZELO_CAPABILITY_PRIVATE_KEY\n"],
    ["a missing key file", ["--print-public-key", "--key", "/nonexistent/key.pem"], {},
      "token-issuer: cannot read the key file /nonexistent/key.pem: ENOENT\n"],
    ["no challenge", ["--origin", origin], { ZELO_CAPABILITY_PRIVATE_KEY: devSeed },
      "token-issuer: --origin and --challenge are required\n"],
    ["an unknown option", ["--origin", origin, "--challenge", challenge, "--reader", "x"], { ZELO_CAPABILITY_PRIVATE_KEY: devSeed },
      null],
    ["a lifetime that is not a number", ["--origin", origin, "--challenge", challenge, "--lifetime", "60s"],
      { ZELO_CAPABILITY_PRIVATE_KEY: devSeed }, 'token-issuer: --lifetime must be a whole number, got "60s"\n'],
  ];
  for (const [name, args, env, stderr] of failures) {
    test(`fails with one line on standard error and status 2 for ${name}`, () => {
      const result = run(args, env);
      assert.equal(result.status, 2);
      assert.equal(result.stdout, "");
      if (stderr === null) assert.match(result.stderr, /^token-issuer: .+\n$/);
      else assert.equal(result.stderr, stderr);
    });
  }
});
