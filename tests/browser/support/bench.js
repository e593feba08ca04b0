// The real bridge on a real pcscd with virtual readers and cards, for a test
// process that already runs in its own mount and network namespace
// (zelo-test-ns): its own /run for pcscd's fixed socket and its own loopback
// for the bridge's fixed port.
//
//   const bench = await Bench.start();            // pcscd with "Bench Reader 00 00" / "... 00 01", and `serve`
//   const card = await bench.insertCard(1);       // a valid Thai ID card in the second reader
//   ... drive the page at bench.setupUrl ...
//   await card.remove(); await bench.close();
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";

export const BRIDGE_ORIGIN = "http://127.0.0.1:48653";
export const FRIENDLY_NAME = "Bench Reader";
const VPCD_PORT = 35963;
const VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
export const SELECT_THAI_ID = "00A4040008A000000054480001";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the ctest definition passes it)`);
  return value;
}

export function readerName(slot) {
  return `${FRIENDLY_NAME} 00 0${slot}`;
}

async function until(what, check, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/** One request to the bridge as the setup page would send it; null when it cannot connect. */
export function bridgeRequest(pathname, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const request = http.request(`${BRIDGE_ORIGIN}${pathname}`, { method, headers, agent: false }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString("utf8") }));
    });
    request.on("error", () => resolve(null));
    request.end(body);
  });
}

export async function readerList() {
  const answer = await bridgeRequest("/v1/readers", { headers: { "x-zelo-card-bridge-version": "1", "x-zelo-card-bridge-setup": "1" } });
  if (!answer || answer.status !== 200) return null;
  return JSON.parse(answer.body).readers;
}

class Child {
  constructor(argv, options = {}) {
    this.argv = argv;
    this.output = "";
    this.process = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.exited = once(this.process, "exit");
    this.process.stdout.on("data", (chunk) => { this.output += chunk; });
    this.process.stderr.on("data", (chunk) => { this.output += chunk; });
  }

  get running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  async stop() {
    if (!this.running) return;
    this.process.kill("SIGTERM");
    const timer = setTimeout(() => this.process.kill("SIGKILL"), 5_000);
    await this.exited;
    clearTimeout(timer);
  }
}

export class VirtualCard {
  constructor(child, logPath) {
    this.child = child;
    this.logPath = logPath;
  }

  /** The command APDUs the card received, as upper-case hex. */
  async apdus() {
    const log = await readFile(this.logPath, "utf8").catch(() => "");
    return log.split("\n").filter((line) => line.startsWith("apdu ")).map((line) => line.slice(5));
  }

  async remove() {
    await this.child.stop();
  }
}

export class Bench {
  static async start() {
    const bench = new Bench(await mkdtemp(path.join(os.tmpdir(), "zelo-browser-bench-")));
    try {
      await bench.usePcscd({ readers: true });
      await bench.startBridge();
    } catch (error) {
      await bench.close();
      throw error;
    }
    return bench;
  }

  constructor(dir) {
    this.dir = dir;
    this.pcscd = null;
    this.bridge = null;
    this.cards = [];
    this.cardCount = 0;
    this.readerNames = [];
    this.setupUrl = `${BRIDGE_ORIGIN}/setup`;
  }

  /** (Re)starts pcscd with the two virtual reader slots, or with no reader at all. */
  async usePcscd({ readers }) {
    await Promise.all(this.cards.map((card) => card.remove()));
    this.cards = [];
    await this.pcscd?.stop();
    const conf = readers
      ? `FRIENDLYNAME "${FRIENDLY_NAME}"\nDEVICENAME /dev/null:0x${VPCD_PORT.toString(16)}\nLIBPATH ${VPCD_DRIVER}\nCHANNELID 0x${VPCD_PORT.toString(16)}\n`
      : "";
    // pcscd reads every file in its folder, so the folder holds nothing else.
    const confDir = path.join(this.dir, "reader.conf.d");
    await mkdir(confDir, { recursive: true });
    await writeFile(path.join(confDir, "reader.conf"), conf);
    this.readerNames = readers ? [readerName(0), readerName(1)] : [];
    this.pcscd = new Child(["pcscd", "--foreground", "--config", confDir]);
    if (this.bridge) await this.waitForReaders(this.readerNames);
  }

  async startBridge() {
    this.bridge = new Child([required("ZELO_BINARY"), "serve"]);
    await until("the bridge to listen", async () => {
      if (!this.bridge.running) throw new Error(`serve exited: ${this.bridge.output}`);
      return (await bridgeRequest("/v1/health")) !== null;
    });
    await this.waitForReaders(this.readerNames);
  }

  async stopBridge() {
    await this.bridge?.stop();
    this.bridge = null;
  }

  async waitForReaders(names) {
    await until(`pcscd to list [${names}]`, async () => {
      if (!this.pcscd.running) throw new Error(`pcscd exited: ${this.pcscd.output}`);
      const list = await readerList();
      return list && JSON.stringify(list.map((reader) => reader.name)) === JSON.stringify(names);
    });
  }

  async waitForCard(slot, present) {
    const wanted = present ? "present" : "absent";
    await until(`${readerName(slot)} to be ${wanted}`, async () => {
      const list = await readerList();
      return list?.find((reader) => reader.name === readerName(slot))?.card_presence === wanted;
    });
  }

  /** Inserts a virtual card (script: see zelo-virtual-card) and waits until the bridge sees it. */
  async insertCard(slot, script = {}) {
    const id = ++this.cardCount;
    const scriptPath = path.join(this.dir, `card-${id}.json`);
    const logPath = path.join(this.dir, `card-${id}.log`);
    await writeFile(scriptPath, JSON.stringify(script));
    const child = new Child([required("ZELO_VIRTUAL_CARD"), "--port", String(VPCD_PORT + slot), "--script", scriptPath, "--log", logPath]);
    const card = new VirtualCard(child, logPath);
    this.cards.push(card);
    await until("the virtual card to connect", () => {
      if (!child.running) throw new Error(`zelo-virtual-card exited: ${child.output}`);
      return child.output.includes("ready");
    });
    await this.waitForCard(slot, true);
    return card;
  }

  async removeCard(card, slot) {
    await card.remove();
    this.cards = this.cards.filter((entry) => entry !== card);
    await this.waitForCard(slot, false);
  }

  async close() {
    await Promise.all(this.cards.map((card) => card.remove()));
    await this.bridge?.stop();
    await this.pcscd?.stop();
    await rm(this.dir, { recursive: true, force: true });
  }
}
