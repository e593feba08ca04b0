#!/usr/bin/env node
// Issues a ZeloID capability token: what the web application's server does
// between the page's POST /v1/challenge and its POST /v1/scan. Node.js 18 or
// later, built-in modules only.
//
//   node token-issuer.mjs --origin https://app.zeloid.example --challenge CHALLENGE \
//       [--sub UUID] [--branch-id N] [--clinic-id N] [--lifetime SECONDS] [--key FILE]
//   node token-issuer.mjs --print-public-key [--key FILE]
//
// The signing key is the file given with --key, else the environment variable
// ZELO_CAPABILITY_PRIVATE_KEY; either holds a PEM "PRIVATE KEY" (PKCS #8
// Ed25519) or the 32-byte Ed25519 seed as 43 characters of unpadded base64url.
// --iss and --aud (or ZELO_PRODUCTION_WEB_ORIGIN and ZELO_PRODUCT_IDENTIFIER)
// must match the bridge build; the defaults are those of a development build.
// The token goes to standard output, a failure is one line on standard error.
//
// As a module:
//   import { loadSigningKey, issueCapabilityToken } from "./token-issuer.mjs";
//   const key = loadSigningKey(process.env.ZELO_CAPABILITY_PRIVATE_KEY);
//   const token = issueCapabilityToken({ key, origin, challenge, sub: user.uuid, branchId, clinicId });

import { createPrivateKey, createPublicKey, randomUUID, sign } from "node:crypto";
import { readFileSync, realpathSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

export const DEFAULT_ISSUER = "https://app.zeloid.example";
export const DEFAULT_AUDIENCE = "com.quandel.zeloid.cardbridge";
export const MAX_LIFETIME_SECONDS = 60;

// The header the bridge requires, byte for byte in meaning: exactly these members.
const HEADER = { alg: "EdDSA", kid: "zelo-card-bridge-capability-v1", typ: "ZELO-CAPABILITY" };
const UINT64_MAX = (1n << 64n) - 1n;
// PKCS #8 wrapping of a raw Ed25519 seed (RFC 8410), so Node can load it.
const PKCS8_ED25519_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");

const UUID = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;
// 32 bytes as unpadded base64url: 43 characters, the last carrying two zero bits.
const CHALLENGE = /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/;
const SEED = /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/;

// A KeyObject from a PEM private key or a base64url seed.
export function loadSigningKey(text) {
  if (typeof text !== "string" || text.trim() === "") {
    throw new Error("no signing key: give --key FILE or set ZELO_CAPABILITY_PRIVATE_KEY");
  }
  const value = text.trim();
  let key;
  if (value.startsWith("-----BEGIN")) {
    try {
      key = createPrivateKey(value);
    } catch {
      throw new Error("the signing key is not a readable PEM private key");
    }
  } else if (SEED.test(value)) {
    key = createPrivateKey({
      key: Buffer.concat([PKCS8_ED25519_PREFIX, Buffer.from(value, "base64url")]),
      format: "der",
      type: "pkcs8",
    });
  } else {
    throw new Error("the signing key must be a PEM private key or a 43-character base64url Ed25519 seed");
  }
  if (key.asymmetricKeyType !== "ed25519") {
    throw new Error(`the signing key is ${key.asymmetricKeyType}, not Ed25519`);
  }
  return key;
}

// The public key in the form of the bridge's ZELO_CAPABILITY_PUBLIC_KEY setting.
export function publicKeyB64(key) {
  return createPublicKey(key).export({ format: "jwk" }).x;
}

function requireOrigin(name, value) {
  let parsed;
  try {
    parsed = new URL(value);
  } catch {
    parsed = null;
  }
  // An origin is scheme and host (and port) only, with no trailing "/": the
  // bridge compares it byte for byte.
  if (!parsed || parsed.protocol !== "https:" || parsed.origin !== value) {
    throw new Error(`${name} must be an https origin such as https://app.example.com, got ${JSON.stringify(value)}`);
  }
  return value;
}

function requireUuid(name, value) {
  if (typeof value !== "string" || !UUID.test(value)) {
    throw new Error(`${name} must be a UUID (8-4-4-4-12 hexadecimal digits), got ${JSON.stringify(value)}`);
  }
  return value;
}

// Integer ids as exact decimal literals: a JavaScript Number would round ids above 2^53.
function requireId(name, value) {
  const text = typeof value === "bigint" || typeof value === "number" ? String(value) : value;
  if (typeof text !== "string" || !/^[1-9][0-9]*$/.test(text) || BigInt(text) > UINT64_MAX) {
    throw new Error(`${name} must be an integer from 1 to 2^64-1, got ${JSON.stringify(String(value))}`);
  }
  if (typeof value === "number" && !Number.isSafeInteger(value)) {
    throw new Error(`${name} is beyond 2^53-1; pass it as a BigInt or a decimal string`);
  }
  return text;
}

function requireSeconds(name, value, { min, max }) {
  if (!Number.isSafeInteger(value) || value < min || value > max) {
    throw new Error(`${name} must be a whole number from ${min} to ${max}, got ${JSON.stringify(value)}`);
  }
  return value;
}

const segment = (text) => Buffer.from(text, "utf8").toString("base64url");

// Signs a token for one scan from `origin` using `challenge`.
export function issueCapabilityToken({
  key,
  origin,
  challenge,
  sub,
  branchId,
  clinicId,
  iss = DEFAULT_ISSUER,
  aud = DEFAULT_AUDIENCE,
  iat = Math.floor(Date.now() / 1000),
  lifetime = MAX_LIFETIME_SECONDS,
  jti = randomUUID(),
}) {
  requireOrigin("origin", origin);
  requireOrigin("iss", iss);
  if (typeof aud !== "string" || aud === "") throw new Error("aud must be the bridge's product identifier");
  if (typeof challenge !== "string" || !CHALLENGE.test(challenge)) {
    throw new Error("challenge must be the 43-character challenge the bridge issued, unchanged");
  }
  requireUuid("sub", sub);
  requireUuid("jti", jti);
  const branch = requireId("branch_id", branchId);
  const clinic = requireId("clinic_id", clinicId);
  requireSeconds("iat", iat, { min: 0, max: Number.MAX_SAFE_INTEGER - MAX_LIFETIME_SECONDS });
  requireSeconds("lifetime", lifetime, { min: 1, max: MAX_LIFETIME_SECONDS });

  // Written by hand so the two ids stay exact integer literals.
  const claims =
    `{"iss":${JSON.stringify(iss)},"aud":${JSON.stringify(aud)},"operation":"thai_id.masked_scan",` +
    `"protocol_version":1,"origin":${JSON.stringify(origin)},"challenge":${JSON.stringify(challenge)},` +
    `"sub":${JSON.stringify(sub)},"jti":${JSON.stringify(jti)},"branch_id":${branch},"clinic_id":${clinic},` +
    `"iat":${iat},"exp":${iat + lifetime}}`;
  const signingInput = `${segment(JSON.stringify(HEADER))}.${segment(claims)}`;
  const signature = sign(null, Buffer.from(signingInput, "ascii"), key);
  return `${signingInput}.${signature.toString("base64url")}`;
}

function keyText(keyFile) {
  if (keyFile === undefined) return process.env.ZELO_CAPABILITY_PRIVATE_KEY;
  try {
    return readFileSync(keyFile, "utf8");
  } catch (error) {
    throw new Error(`cannot read the key file ${keyFile}: ${error.code ?? error.message}`);
  }
}

function integerOption(name, text) {
  if (text === undefined) return undefined;
  if (!/^[0-9]+$/.test(text)) throw new Error(`--${name} must be a whole number, got ${JSON.stringify(text)}`);
  return Number(text);
}

function main(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      origin: { type: "string" },
      challenge: { type: "string" },
      sub: { type: "string" },
      "branch-id": { type: "string", default: "1" },
      "clinic-id": { type: "string", default: "1" },
      lifetime: { type: "string" },
      iat: { type: "string" },
      iss: { type: "string", default: process.env.ZELO_PRODUCTION_WEB_ORIGIN || DEFAULT_ISSUER },
      aud: { type: "string", default: process.env.ZELO_PRODUCT_IDENTIFIER || DEFAULT_AUDIENCE },
      key: { type: "string" },
      "print-public-key": { type: "boolean", default: false },
    },
    strict: true,
    allowPositionals: false,
  });
  const key = loadSigningKey(keyText(values.key));
  if (values["print-public-key"]) return publicKeyB64(key);
  if (values.origin === undefined || values.challenge === undefined) {
    throw new Error("--origin and --challenge are required");
  }
  return issueCapabilityToken({
    key,
    origin: values.origin,
    challenge: values.challenge,
    // A real server puts its authenticated user's id here.
    sub: values.sub ?? randomUUID(),
    branchId: values["branch-id"],
    clinicId: values["clinic-id"],
    iss: values.iss,
    aud: values.aud,
    iat: integerOption("iat", values.iat),
    lifetime: integerOption("lifetime", values.lifetime),
  });
}

const invokedDirectly = process.argv[1] !== undefined &&
  import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href;
if (invokedDirectly) {
  try {
    process.stdout.write(`${main(process.argv.slice(2))}\n`);
  } catch (error) {
    process.stderr.write(`token-issuer: ${error.message}\n`);
    process.exitCode = 2;
  }
}
