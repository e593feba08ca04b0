// The setup page served by the real bridge, on a real pcscd with virtual readers
// and cards. Runs inside zelo-test-ns (see CMakeLists.txt), which gives this
// process its own /run and loopback, so the fixed port and pcscd socket are ours.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, test } from "node:test";
import { Bench, bridgeRequest, readerName, SELECT_THAI_ID } from "./support/bench.js";
import {
  controlsOf,
  launchBrowser,
  openSetupPage,
  screenshot,
  settledStatus,
  setupDocumentPath,
  statusOf,
  unexpectedProblems,
} from "./support/browser.js";

let browser;
let bench;

before(async () => {
  bench = await Bench.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bench?.close();
});

async function withSetupPage(options, body) {
  const opened = await openSetupPage(browser, bench.setupUrl, { storedLocale: "en", ...options });
  try {
    await body(opened.page);
    assert.deepEqual(unexpectedProblems(opened.problems), []);
  } finally {
    await opened.context.close();
  }
}

const enabled = (controls) => [controls.triggerDisabled, controls.testDisabled, controls.refreshDisabled];

test("the bridge delivers the page with the setup-document headers only to 127.0.0.1", async () => {
  const page = await bridgeRequest("/setup");
  assert.equal(page.status, 200);
  assert.equal(page.headers["content-type"], "text/html; charset=utf-8");
  assert.equal(page.headers["content-security-policy"],
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  assert.equal(page.headers["x-content-type-options"], "nosniff");
  assert.equal(page.headers["referrer-policy"], "no-referrer");
  assert.equal(page.headers["cache-control"], "no-store");
  assert.equal(page.headers["access-control-allow-origin"], undefined);
  assert.equal(page.body, await readFile(setupDocumentPath(), "utf8"), "the built binary embeds the current page");

  const context = await browser.newContext();
  const tab = await context.newPage();
  const response = await tab.goto("http://localhost:48653/setup");
  assert.equal(response.status(), 421);
  assert.equal(await tab.locator("#page-title").count(), 0);
  await context.close();
});

test("two readers with the card in the second: it is preselected and verifies", async () => {
  const card = await bench.insertCard(1);
  await withSetupPage({}, async (page) => {
    assert.deepEqual(await settledStatus(page), {
      tone: "warning",
      icon: "→",
      title: "Ready to test",
      detail: "A card is present. Choose Test selected reader to verify Thai ID communication.",
    });
    const controls = await controlsOf(page);
    assert.deepEqual([controls.value, controls.state], [readerName(1), "Card inserted"]);
    assert.deepEqual(enabled(controls), [false, false, false]);
    await screenshot(page, "bridge-ready-1280");

    await page.click("#test-button");
    assert.deepEqual(await settledStatus(page), {
      tone: "success",
      icon: "✓",
      title: "Thai ID communication verified",
      detail: `${readerName(1)} completed the privacy-safe test. No personal fields were read.`,
    });
    await screenshot(page, "bridge-verified-1280");
    await page.click('[data-locale-option="th"]');
    assert.equal(await page.textContent("#status-title"), "ยืนยันการสื่อสารกับบัตรประจำตัวประชาชนไทยแล้ว");
  });
  // The test selects the application and nothing else: no field is read.
  const apdus = await card.apdus();
  assert.equal(apdus[0], SELECT_THAI_ID, apdus.join(" "));
  assert.ok(apdus.length <= 2, apdus.join(" "));
  if (apdus.length === 2) assert.match(apdus[1], /^00C00000/);

  await withSetupPage({ viewport: { width: 700, height: 900 }, storedLocale: "th" }, async (page) => {
    await settledStatus(page);
    await page.click("#test-button");
    assert.equal((await settledStatus(page)).tone, "success");
    await screenshot(page, "bridge-verified-700");
  });
  await bench.removeCard(card, 1);
});

test("readers without cards: the first is preselected and the test stays off", async () => {
  await withSetupPage({}, async (page) => {
    assert.deepEqual(await settledStatus(page), {
      tone: "warning",
      icon: "!",
      title: "Reader detected",
      detail: "Insert a Thai national ID card, then choose Refresh readers.",
    });
    const controls = await controlsOf(page);
    assert.deepEqual([controls.value, controls.state], [readerName(0), "No card"]);
    assert.deepEqual(enabled(controls), [false, true, false]);

    // Inserting a card and refreshing makes it testable.
    const card = await bench.insertCard(0);
    await page.click("#refresh-button");
    assert.equal((await settledStatus(page)).title, "Ready to test");
    assert.equal(await page.textContent("#reader-value"), readerName(0));
    assert.equal(await page.isDisabled("#test-button"), false);
    await bench.removeCard(card, 0);
  });
});

test("a card without the Thai ID application is reported unsupported", async () => {
  const card = await bench.insertCard(0, { thai_application: false });
  await withSetupPage({}, async (page) => {
    await settledStatus(page);
    await page.click("#test-button");
    assert.deepEqual(await settledStatus(page), {
      tone: "error",
      icon: "×",
      title: "Reader detected, card not verified",
      detail: "The inserted card did not expose the supported Thai national ID application.",
    });
    assert.deepEqual(enabled(await controlsOf(page)), [false, false, false]);
  });
  assert.deepEqual(await card.apdus(), [SELECT_THAI_ID]);
  await bench.removeCard(card, 0);
});

test("a card pulled out after the refresh fails the test as the bridge reports it", async () => {
  const card = await bench.insertCard(1);
  await withSetupPage({}, async (page) => {
    assert.equal((await settledStatus(page)).title, "Ready to test");
    await bench.removeCard(card, 1);
    await page.click("#test-button");
    const status = await settledStatus(page);
    assert.equal(status.tone, "error");
    assert.ok(["Card was removed", "Card not detected"].includes(status.title), status.title);
    // The field keeps the card state of the last refresh until the next one.
    assert.equal(await page.textContent("#reader-state"), "Card inserted");
    await page.click("#refresh-button");
    assert.equal((await settledStatus(page)).title, "Reader detected");
  });
  assert.deepEqual(await card.apdus(), []);
});

test("no reader at all: the field stays disabled", async () => {
  await bench.usePcscd({ readers: false });
  try {
    await withSetupPage({}, async (page) => {
      assert.deepEqual(await settledStatus(page), {
        tone: "warning",
        icon: "!",
        title: "No reader detected",
        detail: "Connect a PC/SC card reader directly to this Mac, then choose Refresh readers.",
      });
      const controls = await controlsOf(page);
      assert.equal(controls.value, "No reader detected");
      assert.deepEqual(enabled(controls), [true, true, false]);
      await screenshot(page, "bridge-no-reader-1280");
    });
  } finally {
    await bench.usePcscd({ readers: true });
  }
});

test("the bridge stopped: unavailable, and refresh recovers once it is back", async () => {
  await withSetupPage({}, async (page) => {
    await settledStatus(page);
    await bench.stopBridge();
    await page.click("#refresh-button");
    assert.deepEqual(await settledStatus(page), {
      tone: "error",
      icon: "×",
      title: "ZeloID unavailable",
      detail: "Reload this page after ZeloID starts.",
    });
    const controls = await controlsOf(page);
    assert.equal(controls.value, "ZeloID unavailable");
    assert.deepEqual(enabled(controls), [true, true, false]);
    await screenshot(page, "bridge-unavailable-1280");

    await bench.startBridge();
    await page.click("#refresh-button");
    assert.equal((await settledStatus(page)).title, "Reader detected");
  });
});

test("while the bridge works on a slow card, nothing else can start", async () => {
  const card = await bench.insertCard(0, { delay_ms: 1500 });
  await withSetupPage({}, async (page) => {
    await settledStatus(page);
    await page.click("#test-button");
    assert.deepEqual(enabled(await controlsOf(page)), [true, true, true]);
    await page.click('[data-locale-option="th"]');
    assert.equal((await statusOf(page)).title, "กำลังทดสอบการสื่อสารกับบัตร");
    assert.equal((await settledStatus(page)).tone, "success");
    assert.deepEqual(enabled(await controlsOf(page)), [false, false, false]);
  });
  await bench.removeCard(card, 0);
});
