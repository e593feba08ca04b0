// The browser side of a masked ZeloID card scan, for a page served from one of
// the bridge's allowed HTTPS origins:
//   1. POST /v1/challenge to the bridge,
//   2. send the challenge to your own server, which signs a capability token,
//   3. POST /v1/scan to the bridge with Authorization: Bearer <token>.
//
//   <script type="module">
//     import { maskedScan, BridgeRequestError } from "./browser-scan.js";
//     button.onclick = async () => {
//       try {
//         const scan = await maskedScan({ issueToken: requestTokenFromServer });
//         show(scan.citizen_id_checksum_valid, scan.reader_name);
//       } catch (error) {
//         if (error instanceof BridgeRequestError) explain(error.code);
//       }
//     };
//   </script>
//
// Call it from a user action: the first request to the bridge may bring up
// Chrome's local-network permission prompt.

export const BRIDGE_URL = "http://127.0.0.1:48653";

// `code` is the bridge's error code ("card_not_present", "capability_replayed",
// ...), or "bridge_unreachable" when no answer could be read at all: the bridge
// is not running, or the browser blocked the request (local-network permission).
export class BridgeRequestError extends Error {
  constructor(code, status, message) {
    super(message);
    this.name = "BridgeRequestError";
    this.code = code;
    this.status = status;
  }
}

async function callBridge(path, { method = "GET", headers = {}, fetchImpl = fetch } = {}) {
  let response;
  try {
    response = await fetchImpl(`${BRIDGE_URL}${path}`, {
      method,
      headers: { "X-Zelo-Card-Bridge-Version": "1", ...headers },
      credentials: "omit",
      cache: "no-store",
    });
  } catch {
    throw new BridgeRequestError("bridge_unreachable", 0,
      "the card bridge did not answer; check that it is running and that the browser may access this device");
  }
  const body = await response.json().catch(() => null);
  if (response.ok && body?.ok === true) return body;
  const error = body?.error;
  throw new BridgeRequestError(error?.code ?? "unexpected_response", response.status,
    error?.message ?? `the card bridge answered ${response.status}`);
}

// An example `issueToken`: asks your own server (same origin, your session
// cookie) to sign a token for this challenge. Adapt the path and the body.
export async function requestTokenFromServer(challenge) {
  const response = await fetch("/api/zelo/capability-token", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    credentials: "same-origin",
    body: JSON.stringify({ challenge }),
  });
  if (!response.ok) throw new Error(`the server refused a capability token (${response.status})`);
  return (await response.json()).token;
}

// Resolves to the masked summary: { schema_version, reader_name,
// citizen_id_checksum_valid, thai_name_present, english_name_present,
// thai_middle_name_present, english_middle_name_present, address_present,
// issuer_present, dates_valid }. Each call uses a new challenge and token: a
// challenge is consumed by the scan that presents it, whatever the card does.
export async function maskedScan({ issueToken, fetchImpl = fetch }) {
  const { challenge } = await callBridge("/v1/challenge", { method: "POST", fetchImpl });
  const token = await issueToken(challenge);
  const { scan } = await callBridge("/v1/scan", {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
    fetchImpl,
  });
  return scan;
}

// The readers and whether each holds a card; no token needed.
export async function listReaders({ fetchImpl = fetch } = {}) {
  return (await callBridge("/v1/readers", { fetchImpl })).readers;
}
