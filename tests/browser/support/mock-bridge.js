// A stand-in for the bridge's setup-mode surface: it serves the real setup document
// with the real header set and lets a test decide, request by request, what
// /v1/readers and /v1/probe answer and when. Used for the page behaviours that a
// real card cannot provoke on demand (stale answers, odd status codes, slow replies).
import http from "node:http";
import { readFile } from "node:fs/promises";
import { setupDocumentPath } from "./browser.js";

export const SETUP_DOCUMENT_HEADERS = {
  "cache-control": "no-store",
  "content-security-policy":
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  "x-content-type-options": "nosniff",
  "referrer-policy": "no-referrer",
};

/** A JSON answer. */
export function json(status, body) {
  return { status, body: JSON.stringify(body) };
}

/** The bridge's error envelope. */
export function envelope(status, code, message = "fixed public message") {
  return json(status, { ok: false, error: { code, message } });
}

export function readersAnswer(...readers) {
  return json(200, { ok: true, readers });
}

export function verifiedAnswer(readerName) {
  return json(200, {
    ok: true,
    compatibility: { reader_name: readerName, thai_id_application_verified: true, identity_fields_read: false, card_write: false },
  });
}

/** An answer that is held back until release() is called. */
export function held(answer) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  return { answer: { ...answer, gate }, release: () => release() };
}

function hasSetupHeaders(request) {
  return request.headers["x-zelo-card-bridge-version"] === "1" && request.headers["x-zelo-card-bridge-setup"] === "1";
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

export async function startMockBridge() {
  const document = await readFile(setupDocumentPath());
  // Answers are consumed in order per route; the last one repeats.
  const queues = { "/v1/readers": [readersAnswer()], "/v1/probe": [envelope(409, "card_not_present")] };
  const requests = [];

  const server = http.createServer(async (request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const body = await readBody(request);
    requests.push({ method: request.method, path, headers: request.headers, body });

    if (request.method === "GET" && path === "/setup") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8", ...SETUP_DOCUMENT_HEADERS });
      response.end(document);
      return;
    }
    const queue = queues[path];
    const expectedMethod = path === "/v1/readers" ? "GET" : "POST";
    let answer;
    if (!queue || request.method !== expectedMethod) answer = envelope(404, "route_not_found");
    else if (!hasSetupHeaders(request)) answer = envelope(403, "origin_not_allowed");
    else answer = queue.length > 1 ? queue.shift() : queue[0];

    if (answer.gate) await answer.gate;
    if (answer.dropConnection) {
      request.socket.destroy();
      return;
    }
    response.writeHead(answer.status, {
      "content-type": answer.contentType ?? "application/json",
      "cache-control": "no-store",
    });
    response.end(answer.body);
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    setupUrl: `http://127.0.0.1:${port}/setup`,
    requests,
    /** Answers for the next GET /v1/readers requests, in order. */
    readers(...answers) { queues["/v1/readers"] = answers; },
    /** Answers for the next POST /v1/probe requests, in order. */
    probe(...answers) { queues["/v1/probe"] = answers; },
    apiRequests() { return requests.filter((entry) => entry.path !== "/setup"); },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
