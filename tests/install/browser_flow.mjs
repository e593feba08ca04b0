// Runs examples/browser-scan.js against a real bridge, as a page at ORIGIN
// would (Node's fetch sends no Origin of its own, so it is added here), with
// examples/token-issuer.mjs standing in for the web application's server.
//
//   node browser_flow.mjs ORIGIN      (signing key in ZELO_CAPABILITY_PRIVATE_KEY)
//
// Prints three lines: the readers, the scan, and the error of replaying the
// first token for a new challenge (code and status).
import { BridgeRequestError, listReaders, maskedScan } from "../../examples/browser-scan.js";
import { issueCapabilityToken, loadSigningKey } from "../../examples/token-issuer.mjs";

const origin = process.argv[2];
const key = loadSigningKey(process.env.ZELO_CAPABILITY_PRIVATE_KEY);
const fetchImpl = (url, init) => fetch(url, { ...init, headers: { ...init.headers, Origin: origin } });
const sign = (challenge) =>
  issueCapabilityToken({
    key,
    origin,
    challenge,
    sub: "b3296d32-7020-4956-b04f-00e7cfc653be",
    branchId: 12,
    clinicId: 3,
    iss: process.env.ZELO_PRODUCTION_WEB_ORIGIN,
    aud: process.env.ZELO_PRODUCT_IDENTIFIER,
  });

let firstToken;
const scan = await maskedScan({ fetchImpl, issueToken: async (challenge) => (firstToken = sign(challenge)) });
console.log(JSON.stringify(await listReaders({ fetchImpl })));
console.log(JSON.stringify(scan));
try {
  await maskedScan({ fetchImpl, issueToken: async () => firstToken });
  console.log("replay accepted");
} catch (error) {
  if (!(error instanceof BridgeRequestError)) throw error;
  console.log(`${error.code} ${error.status}`);
}
