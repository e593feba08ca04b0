// The setup page in a real Chromium against a scripted stand-in for the bridge:
// language, the reader field by mouse and keyboard, busy states, stale answers,
// every error answer the page can meet, accessibility and the layout.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { seriousFindings } from "./support/axe.js";
import {
  controlsOf,
  launchBrowser,
  openSetupPage,
  screenshot,
  settledStatus,
  statusOf,
  unexpectedProblems,
} from "./support/browser.js";
import { envelope, held, json, readersAnswer, startMockBridge, verifiedAnswer } from "./support/mock-bridge.js";

const withCard = (name) => ({ name, card_presence: "present" });
const withoutCard = (name) => ({ name, card_presence: "absent" });
const THAI = /[\u0E00-\u0E7F]/;

let browser;
let bridge;
const open = [];

before(async () => {
  browser = await launchBrowser();
  bridge = await startMockBridge();
});

after(async () => {
  await Promise.all(open.map((context) => context.close().catch(() => {})));
  await browser?.close();
  await bridge?.close();
});

// Opens the page and, when the test is done with it, checks it logged no error.
async function setupPage(options) {
  bridge.requests.length = 0;
  const opened = await openSetupPage(browser, bridge.setupUrl, options);
  open.push(opened.context);
  return opened;
}

async function closeClean({ context, problems }) {
  assert.deepEqual(unexpectedProblems(problems), []);
  await context.close();
}

function forceClick(page, id) {
  // The page disables its buttons while it works; this stands for a second
  // action arriving anyway, so the stale-answer rule is what gets tested.
  return page.evaluate((target) => {
    const button = document.getElementById(target);
    button.disabled = false;
    button.click();
  }, id);
}

describe("language", () => {
  test("first load is Thai; English re-renders every text, is stored and survives a reload", async () => {
    bridge.readers(readersAnswer(withoutCard("Desk Reader 00 00")));
    const opened = await setupPage();
    const { page } = opened;

    assert.deepEqual(await settledStatus(page), {
      tone: "warning",
      icon: "!",
      title: "ตรวจพบเครื่องอ่านบัตร",
      detail: "ใส่บัตรประจำตัวประชาชนไทย แล้วเลือก ตรวจสอบเครื่องอ่านบัตรอีกครั้ง",
    });
    assert.equal(await page.title(), "ตั้งค่า ZeloID");
    assert.equal(await page.getAttribute("html", "lang"), "th");
    assert.equal(await page.textContent("#page-title"), "ตรวจสอบเครื่องอ่านบัตร");
    assert.equal(await page.textContent("#reader-state"), "ไม่มีบัตร");
    const thaiSwitch = await switchState(page);
    assert.deepEqual(thaiSwitch, {
      index: "0",
      group: "ภาษา",
      hiddenLabel: "ภาษา",
      buttons: [
        { option: "th", text: "TH", pressed: "true", active: "true", label: "ภาษา: ภาษาไทย", title: "ภาษา: ภาษาไทย" },
        { option: "en", text: "EN", pressed: "false", active: "false", label: "ภาษา: English", title: "ภาษา: English" },
      ],
    });

    await page.click('[data-locale-option="en"]');
    assert.equal(await page.title(), "ZeloID Setup");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.textContent("#page-title"), "Check your card reader");
    assert.equal(await page.textContent("#reader-label"), "Detected reader");
    assert.equal(await page.textContent("#test-button"), "Test selected reader");
    assert.equal(await page.textContent("#refresh-button"), "Refresh readers");
    assert.equal(await page.textContent("#reader-state"), "No card");
    assert.deepEqual(await statusOf(page), {
      tone: "warning",
      icon: "!",
      title: "Reader detected",
      detail: "Insert a Thai national ID card, then choose Refresh readers.",
    });
    assert.equal(await page.textContent("#privacy-title"), "Private by design");
    assert.equal(await page.textContent("#setup-title"), "Reader setup check");
    // Not one Thai character is left anywhere on the page, options included.
    await page.click("#reader-trigger");
    assert.doesNotMatch(await page.evaluate(() => document.body.innerText), THAI);
    assert.doesNotMatch(await page.evaluate(() => document.title), THAI);
    await page.keyboard.press("Escape");
    assert.deepEqual(await switchState(page), {
      index: "1",
      group: "Language",
      hiddenLabel: "Language",
      buttons: [
        { option: "th", text: "TH", pressed: "false", active: "false", label: "Language: Thai", title: "Language: Thai" },
        { option: "en", text: "EN", pressed: "true", active: "true", label: "Language: English", title: "Language: English" },
      ],
    });
    assert.equal(await page.evaluate(() => localStorage.getItem("zelo-card-bridge-locale")), "en");

    await page.reload();
    await settledStatus(page);
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.title(), "ZeloID Setup");
    assert.equal(await page.textContent("#status-title"), "Reader detected");

    await page.click('[data-locale-option="th"]');
    assert.equal(await page.getAttribute("html", "lang"), "th");
    assert.equal(await page.textContent("#status-title"), "ตรวจพบเครื่องอ่านบัตร");
    assert.equal(await page.evaluate(() => localStorage.getItem("zelo-card-bridge-locale")), "th");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.localePersistence), undefined);
    await closeClean(opened);
  });

  test("an error shown in Thai is shown again in English", async () => {
    bridge.readers(envelope(503, "pcsc_failure"));
    const opened = await setupPage();
    const { page } = opened;
    assert.equal((await settledStatus(page)).title, "macOS ไม่สามารถสื่อสารกับเครื่องอ่านบัตรได้");
    assert.equal(await page.textContent("#reader-value"), "ZeloID ไม่พร้อมใช้งาน");
    await page.click('[data-locale-option="en"]');
    assert.deepEqual(await statusOf(page), {
      tone: "error",
      icon: "×",
      title: "macOS could not communicate with the reader",
      detail: "Unplug and reconnect the reader, then try again.",
    });
    assert.equal(await page.textContent("#reader-value"), "ZeloID unavailable");
    await closeClean(opened);
  });

  test("without local storage the page still switches and marks persistence unavailable", async () => {
    bridge.readers(readersAnswer());
    const opened = await setupPage({ storageBlocked: true });
    const { page } = opened;
    assert.equal((await settledStatus(page)).title, "ไม่พบเครื่องอ่านบัตร");
    const persistence = () => page.evaluate(() => document.documentElement.dataset.localePersistence);
    assert.equal(await persistence(), "unavailable");
    await page.click('[data-locale-option="en"]');
    assert.equal(await page.textContent("#status-title"), "No reader detected");
    assert.equal(await page.textContent("#reader-value"), "No reader detected");
    assert.equal(await persistence(), "unavailable");
    await closeClean(opened);
  });

  test("the static document reads correctly in Thai before any script runs", async () => {
    const opened = await setupPage({ javaScriptEnabled: false });
    const { page } = opened;
    assert.equal(await page.title(), "ตั้งค่า ZeloID");
    assert.equal(await page.textContent("#page-title"), "ตรวจสอบเครื่องอ่านบัตร");
    assert.equal(await page.textContent("#reader-value"), "กำลังค้นหาเครื่องอ่านบัตร...");
    assert.deepEqual(await statusOf(page), {
      tone: "neutral",
      icon: "•••",
      title: "กำลังตรวจสอบ ZeloID",
      detail: "การค้นหาเครื่องอ่านบัตรจะไม่อ่านข้อมูลจากบัตร",
    });
    assert.equal(await page.isDisabled("#reader-trigger"), true);
    assert.equal(await page.isDisabled("#test-button"), true);
    assert.equal(await page.isHidden("#reader-menu"), true);
    assert.equal(await page.getAttribute("#status", "aria-live"), "polite");
    assert.equal(await page.getAttribute("#status", "aria-atomic"), "true");
    await closeClean(opened);
  });
});

async function switchState(page) {
  return page.evaluate(() => ({
    index: document.getElementById("locale-switch").style.getPropertyValue("--locale-index").trim(),
    group: document.getElementById("locale-control").getAttribute("aria-label"),
    hiddenLabel: document.getElementById("locale-label").textContent,
    buttons: Array.from(document.querySelectorAll("[data-locale-option]"), (button) => ({
      option: button.dataset.localeOption,
      text: button.textContent,
      pressed: button.getAttribute("aria-pressed"),
      active: button.dataset.segmentActive,
      label: button.getAttribute("aria-label"),
      title: button.title,
    })),
  }));
}

describe("busy states and stale answers", () => {
  const allDisabled = { triggerDisabled: true, testDisabled: true, refreshDisabled: true };
  const pick = (controls) => ({
    triggerDisabled: controls.triggerDisabled,
    testDisabled: controls.testDisabled,
    refreshDisabled: controls.refreshDisabled,
  });

  test("a running refresh disables everything but the language switch", async () => {
    const slow = held(readersAnswer(withCard("Desk Reader 00 00")));
    bridge.readers(slow.answer);
    const opened = await setupPage();
    const { page } = opened;
    await page.waitForFunction(() => document.getElementById("status-title").textContent === "กำลังค้นหาเครื่องอ่านบัตร");
    assert.deepEqual(pick(await controlsOf(page)), allDisabled);
    assert.equal(await page.textContent("#reader-value"), "กำลังค้นหาเครื่องอ่านบัตร...");

    await page.click('[data-locale-option="en"]');
    assert.deepEqual(await statusOf(page), {
      tone: "neutral",
      icon: "•••",
      title: "Checking for readers",
      detail: "Reader discovery does not read the card.",
    });
    assert.equal(await page.textContent("#reader-value"), "Checking for readers...");

    slow.release();
    assert.equal((await settledStatus(page)).title, "Ready to test");
    assert.deepEqual(pick(await controlsOf(page)), { triggerDisabled: false, testDisabled: false, refreshDisabled: false });
    await closeClean(opened);
  });

  test("a running test disables everything but the language switch", async () => {
    bridge.readers(readersAnswer(withCard("Desk Reader 00 00")));
    const slow = held(verifiedAnswer("Desk Reader 00 00"));
    bridge.probe(slow.answer);
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await settledStatus(page);
    await page.click("#test-button");
    assert.equal(await page.textContent("#status-title"), "Testing card communication");
    assert.deepEqual(pick(await controlsOf(page)), allDisabled);
    await page.click('[data-locale-option="th"]');
    assert.equal(await page.textContent("#status-title"), "กำลังทดสอบการสื่อสารกับบัตร");
    assert.equal(await page.textContent("#status-detail"), "ระบบจะเลือกเฉพาะแอปพลิเคชันบัตรประจำตัวประชาชนไทย โดยไม่อ่านข้อมูลส่วนบุคคล");
    slow.release();
    assert.equal((await settledStatus(page)).tone, "success");
    assert.deepEqual(pick(await controlsOf(page)), { triggerDisabled: false, testDisabled: false, refreshDisabled: false });
    await closeClean(opened);
  });

  test("an answer to an older refresh is dropped whole, buttons included", async () => {
    const first = held(readersAnswer(withCard("Old Reader 00 00")));
    const second = held(readersAnswer());
    bridge.readers(first.answer, second.answer);
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await page.waitForFunction(() => document.getElementById("refresh-button").disabled);
    await forceClick(page, "refresh-button");
    await waitForRequests(2, "/v1/readers");

    // The old answer lands while the newer refresh still runs: nothing moves.
    await releaseAndSettle(page, first, "/v1/readers");
    assert.equal((await statusOf(page)).title, "Checking for readers");
    assert.deepEqual(pick(await controlsOf(page)), allDisabled);
    assert.equal(await page.textContent("#reader-value"), "Checking for readers...");

    second.release();
    assert.equal((await settledStatus(page)).title, "No reader detected");
    assert.deepEqual(pick(await controlsOf(page)), { triggerDisabled: true, testDisabled: true, refreshDisabled: false });
    await closeClean(opened);
  });

  test("a probe answer that arrives after a newer refresh changes nothing", async () => {
    bridge.readers(readersAnswer(withCard("Desk Reader 00 00")));
    const probe = held(verifiedAnswer("Desk Reader 00 00"));
    bridge.probe(probe.answer);
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await settledStatus(page);
    await page.click("#test-button");
    await waitForRequests(1, "/v1/probe");
    bridge.readers(readersAnswer(withoutCard("Desk Reader 00 00")));
    await forceClick(page, "refresh-button");
    assert.equal((await settledStatus(page)).title, "Reader detected");

    await releaseAndSettle(page, probe, "/v1/probe");
    assert.deepEqual(await statusOf(page), {
      tone: "warning",
      icon: "!",
      title: "Reader detected",
      detail: "Insert a Thai national ID card, then choose Refresh readers.",
    });
    assert.equal(await page.isDisabled("#test-button"), true);
    await closeClean(opened);
  });
});

// Waits until the stand-in bridge has seen `count` requests for the path since the page opened.
async function waitForRequests(count, path) {
  const deadline = Date.now() + 10_000;
  while (bridge.requests.filter((entry) => entry.path === path).length < count) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${count} ${path} requests`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Releases a held answer and returns once the page has received it and had a
// moment to act on it.
async function releaseAndSettle(page, heldAnswer, path) {
  const finished = page.waitForEvent("requestfinished", (request) => new URL(request.url()).pathname === path);
  heldAnswer.release();
  await finished;
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
}

describe("answers from the bridge", () => {
  const reader = "Desk Reader 00 00";
  const probeCases = [
    { name: "409 card_removed", answer: envelope(409, "card_removed"), title: "Card was removed", detail: "Reinsert the card and try the test again." },
    { name: "409 card_not_present", answer: envelope(409, "card_not_present"), title: "Card not detected", detail: "Insert the card fully and choose Refresh readers." },
    { name: "409 reader_not_found", answer: envelope(409, "reader_not_found"), title: "Reader no longer detected", detail: "Reconnect the reader and choose Refresh readers." },
    { name: "422 unsupported_card", answer: envelope(422, "unsupported_card"), title: "Reader detected, card not verified", detail: "The inserted card did not expose the supported Thai national ID application." },
    { name: "422 apdu_failure", answer: envelope(422, "apdu_failure"), title: "Card communication did not complete", detail: "Reinsert the card and try again. No personal fields were read." },
    { name: "503 pcsc_failure", answer: envelope(503, "pcsc_failure"), title: "macOS could not communicate with the reader", detail: "Unplug and reconnect the reader, then try again." },
    { name: "400 invalid_request", answer: envelope(400, "invalid_request"), title: "The reader selection changed", detail: "Refresh readers and select the reader again." },
    { name: "403 setup_operation_not_allowed", answer: envelope(403, "setup_operation_not_allowed"), title: "Operation not allowed", detail: "This setup page can perform only the privacy-safe compatibility test." },
    { name: "500 service_failure", answer: envelope(500, "service_failure"), title: "ZeloID needs attention", detail: "Refresh the page. If the problem continues, reinstall ZeloID." },
    { name: "409 multiple_cards (not listed)", answer: envelope(409, "multiple_cards"), generic: true },
    { name: "422 decode_failure (not listed)", answer: envelope(422, "decode_failure"), generic: true },
    { name: "code named like an object member", answer: envelope(409, "constructor"), generic: true },
    { name: "502 HTML body", answer: { status: 502, body: "<html>bad gateway</html>", contentType: "text/html" }, generic: true },
    { name: "200 that is not JSON", answer: { status: 200, body: "ok", contentType: "text/plain" }, generic: true },
    { name: "200 without compatibility", answer: json(200, { ok: true }), generic: true },
    { name: "200 for another reader", answer: verifiedAnswer("Other Reader 00 00"), generic: true },
    { name: "200 not verified", answer: json(200, { ok: true, compatibility: { reader_name: reader, thai_id_application_verified: false, identity_fields_read: false, card_write: false } }), generic: true },
    { name: "200 claiming identity fields were read", answer: json(200, { ok: true, compatibility: { reader_name: reader, thai_id_application_verified: true, identity_fields_read: true, card_write: false } }), generic: true },
    { name: "200 claiming a card write", answer: json(200, { ok: true, compatibility: { reader_name: reader, thai_id_application_verified: true, identity_fields_read: false, card_write: true } }), generic: true },
    { name: "2xx carrying an error envelope", answer: json(201, { ok: false, error: { code: "card_removed" } }), title: "Card was removed", detail: "Reinsert the card and try the test again." },
    { name: "connection dropped", answer: { dropConnection: true }, title: "ZeloID unavailable", detail: "Reload this page after ZeloID starts." },
  ];

  test("each probe answer shows its status and leaves the page ready for another try", async () => {
    bridge.readers(readersAnswer(withoutCard("First Reader 00 00"), withCard(reader)));
    bridge.probe(...probeCases.map((entry) => entry.answer));
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await settledStatus(page);
    for (const entry of probeCases) {
      await page.click("#test-button");
      await page.waitForFunction(() => document.getElementById("status").dataset.tone === "error");
      const expected = entry.generic
        ? { title: "The test could not complete", detail: "Refresh readers and try again. No personal fields were read." }
        : { title: entry.title, detail: entry.detail };
      assert.deepEqual(await statusOf(page), { tone: "error", icon: "×", ...expected }, entry.name);
      const controls = await controlsOf(page);
      assert.deepEqual(
        [controls.triggerDisabled, controls.testDisabled, controls.refreshDisabled, controls.value, controls.state],
        [false, false, false, reader, "Card inserted"],
        entry.name);
      // Back to neutral so the next wait sees a fresh error.
      await page.evaluate(() => { document.getElementById("status").dataset.tone = "neutral"; });
    }
    const probes = bridge.requests.filter((entry) => entry.path === "/v1/probe");
    // Chromium resends a request once when a kept-alive connection drops, hence at least.
    assert.ok(probes.length >= probeCases.length);
    for (const request of probes) {
      assert.equal(request.method, "POST");
      assert.equal(request.headers["content-type"], "application/json");
      assert.deepEqual(JSON.parse(request.body), { reader_name: reader });
    }
    await closeClean(opened);
  });

  test("a verified card names the reader the bridge used, whatever characters it has", async () => {
    const name = "Lector $& $1 {reader} ตัวอ่าน 00 01";
    bridge.readers(readersAnswer(withoutCard("First Reader 00 00"), withCard(name)));
    bridge.probe(verifiedAnswer(name));
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    assert.deepEqual(await settledStatus(page), {
      tone: "warning",
      icon: "→",
      title: "Ready to test",
      detail: "A card is present. Choose Test selected reader to verify Thai ID communication.",
    });
    assert.equal(await page.textContent("#reader-value"), name);
    await page.click("#test-button");
    assert.deepEqual(await settledStatus(page), {
      tone: "success",
      icon: "✓",
      title: "Thai ID communication verified",
      detail: `${name} completed the privacy-safe test. No personal fields were read.`,
    });
    await page.click('[data-locale-option="th"]');
    assert.equal(await page.textContent("#status-detail"), `${name} ผ่านการทดสอบแบบรักษาความเป็นส่วนตัว โดยไม่มีการอ่านข้อมูลส่วนบุคคล`);
    // The list is not reloaded after a test, and only the two setup endpoints are used.
    assert.deepEqual(
      bridge.apiRequests().slice(-2).map((entry) => `${entry.method} ${entry.path}`),
      ["GET /v1/readers", "POST /v1/probe"]);
    await closeClean(opened);
  });

  const refreshCases = [
    { name: "503 pcsc_failure", answer: envelope(503, "pcsc_failure"), title: "macOS could not communicate with the reader" },
    { name: "500 service_failure", answer: envelope(500, "service_failure"), title: "ZeloID needs attention" },
    { name: "200 without a readers array", answer: json(200, { ok: true, readers: {} }), title: "The test could not complete" },
    { name: "200 that is not JSON", answer: { status: 200, body: "[", contentType: "application/json" }, title: "The test could not complete" },
    { name: "426 without an envelope", answer: { status: 426, body: "" }, title: "The test could not complete" },
    { name: "connection dropped", answer: { dropConnection: true }, title: "ZeloID unavailable" },
  ];

  test("a failed refresh shows why, leaves the field empty and only refresh usable", async () => {
    bridge.readers(...refreshCases.map((entry) => entry.answer));
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    for (const [index, entry] of refreshCases.entries()) {
      if (index > 0) await page.click("#refresh-button");
      const status = await settledStatus(page);
      assert.deepEqual([status.tone, status.icon, status.title], ["error", "×", entry.title], entry.name);
      const controls = await controlsOf(page);
      assert.deepEqual(
        [controls.triggerDisabled, controls.testDisabled, controls.refreshDisabled, controls.value, controls.state],
        [true, true, false, "ZeloID unavailable", ""],
        entry.name);
    }
    await closeClean(opened);
  });

  test("every request carries the setup headers and bypasses the cache", async () => {
    bridge.readers(readersAnswer(withCard("Desk Reader 00 00")));
    bridge.probe(verifiedAnswer("Desk Reader 00 00"));
    const opened = await setupPage();
    const { page } = opened;
    await settledStatus(page);
    await page.click("#refresh-button");
    await settledStatus(page);
    await page.click("#test-button");
    assert.equal((await settledStatus(page)).tone, "success");
    const api = bridge.apiRequests();
    assert.deepEqual(api.map((entry) => `${entry.method} ${entry.path}`), ["GET /v1/readers", "GET /v1/readers", "POST /v1/probe"]);
    for (const request of api) {
      assert.equal(request.headers["x-zelo-card-bridge-version"], "1");
      assert.equal(request.headers["x-zelo-card-bridge-setup"], "1");
      assert.equal(request.headers.cookie, undefined);
    }
    // "no-store" fetches are sent uncached with a no-cache request header.
    assert.equal(api[1].headers["cache-control"], "no-cache");
    await closeClean(opened);
  });
});

describe("reader field", () => {
  const readers = [withoutCard("Alpha 00 00"), withCard("Bravo 00 01"), withoutCard("Charlie 00 00")];

  async function fieldState(page) {
    return page.evaluate(() => {
      const trigger = document.getElementById("reader-trigger");
      const options = Array.from(document.querySelectorAll('#reader-menu [role="option"]'));
      return {
        focused: document.activeElement?.id ?? null,
        expanded: trigger.getAttribute("aria-expanded"),
        active: trigger.getAttribute("aria-activedescendant"),
        menuHidden: document.getElementById("reader-menu").hidden,
        highlighted: options.filter((option) => option.classList.contains("is-active")).map((option) => option.id),
        selected: options.filter((option) => option.getAttribute("aria-selected") === "true").map((option) => option.id),
        value: document.getElementById("reader-value").textContent,
      };
    });
  }

  test("roles, states and the option contents", async () => {
    bridge.readers(readersAnswer(...readers));
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await settledStatus(page);
    const trigger = await page.evaluate(() => {
      const element = document.getElementById("reader-trigger");
      return ["role", "aria-haspopup", "aria-controls", "aria-labelledby", "aria-expanded"].map((name) => element.getAttribute(name));
    });
    assert.deepEqual(trigger, ["combobox", "listbox", "reader-menu", "reader-label reader-value reader-state", "false"]);
    assert.equal(await page.getAttribute("#reader-menu", "role"), "listbox");

    await page.click("#reader-trigger");
    const options = await page.evaluate(() =>
      Array.from(document.querySelectorAll("#reader-menu > *"), (option) => ({
        id: option.id,
        role: option.getAttribute("role"),
        tabIndex: option.tabIndex,
        text: option.textContent,
        checkVisible: getComputedStyle(option.querySelector(".option-check")).visibility === "visible",
      })));
    assert.deepEqual(options, [
      { id: "reader-option-0", role: "option", tabIndex: -1, text: "Alpha 00 00No card✓", checkVisible: false },
      { id: "reader-option-1", role: "option", tabIndex: -1, text: "Bravo 00 01Card inserted✓", checkVisible: true },
      { id: "reader-option-2", role: "option", tabIndex: -1, text: "Charlie 00 00No card✓", checkVisible: false },
    ]);
    await closeClean(opened);
  });

  test("keyboard: open, move with wrap-around, Home/End, Escape, commit and Tab", async () => {
    bridge.readers(readersAnswer(...readers));
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await settledStatus(page);
    await page.focus("#reader-trigger");
    const key = async (name) => {
      await page.keyboard.press(name);
      return fieldState(page);
    };

    let state = await key("ArrowDown");
    assert.deepEqual([state.expanded, state.active, state.menuHidden, state.highlighted],
      ["true", "reader-option-1", false, ["reader-option-1"]], "ArrowDown opens on the selected reader");
    assert.equal((await key("ArrowUp")).active, "reader-option-0");
    assert.equal((await key("ArrowUp")).active, "reader-option-2", "ArrowUp on the first option wraps to the last");
    assert.equal((await key("ArrowDown")).active, "reader-option-0", "ArrowDown on the last option wraps to the first");
    assert.equal((await key("End")).active, "reader-option-2");
    assert.equal((await key("Home")).active, "reader-option-0");

    state = await key("Escape");
    assert.deepEqual([state.expanded, state.active, state.menuHidden, state.highlighted, state.focused],
      ["false", null, true, [], "reader-trigger"], "Escape closes and keeps the focus");
    assert.equal(state.value, "Bravo 00 01", "Escape commits nothing");

    state = await key("Enter");
    assert.deepEqual([state.expanded, state.active], ["true", "reader-option-1"], "Enter opens");
    await key("ArrowUp");
    state = await key("Enter");
    assert.deepEqual([state.expanded, state.active, state.menuHidden, state.focused, state.value],
      ["false", null, true, "reader-trigger", "Alpha 00 00"], "Enter commits the highlighted reader");
    assert.deepEqual(await statusOf(page), {
      tone: "warning",
      icon: "!",
      title: "Reader detected",
      detail: "Insert a Thai national ID card, then choose Refresh readers.",
    });
    assert.equal(await page.isDisabled("#test-button"), true);

    state = await key(" ");
    assert.deepEqual([state.expanded, state.active, state.selected], ["true", "reader-option-0", ["reader-option-0"]], "Space opens");
    await key("ArrowDown");
    state = await key(" ");
    assert.deepEqual([state.expanded, state.value, state.focused], ["false", "Bravo 00 01", "reader-trigger"], "Space commits");
    assert.equal(await page.textContent("#status-title"), "Ready to test");
    assert.equal(await page.isDisabled("#test-button"), false);

    // Home on a closed list does not open it.
    state = await key("Home");
    assert.equal(state.expanded, "false");
    await key("ArrowDown");
    state = await key("Tab");
    assert.deepEqual([state.expanded, state.menuHidden, state.focused], ["false", true, "test-button"], "Tab closes and moves on");
    await closeClean(opened);
  });

  test("mouse: options keep the focus on the trigger, a click selects, a press outside closes", async () => {
    bridge.readers(readersAnswer(...readers));
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    await settledStatus(page);

    await page.click("#reader-trigger");
    assert.equal((await fieldState(page)).expanded, "true");
    await page.click("#reader-trigger");
    assert.equal((await fieldState(page)).expanded, "false", "a second click closes");

    await page.click("#reader-trigger");
    await page.hover("#reader-option-2");
    await page.mouse.down();
    assert.equal((await fieldState(page)).focused, "reader-trigger", "pressing on an option leaves the focus");
    await page.mouse.up();
    let state = await fieldState(page);
    assert.deepEqual([state.expanded, state.value, state.focused], ["false", "Charlie 00 00", "reader-trigger"]);
    assert.equal(await page.textContent("#reader-state"), "No card");

    await page.click("#reader-trigger");
    await page.mouse.click(5, 5);
    state = await fieldState(page);
    assert.deepEqual([state.expanded, state.menuHidden, state.value], ["false", true, "Charlie 00 00"]);
    await closeClean(opened);
  });

  test("an empty reader list keeps the field shut", async () => {
    bridge.readers(readersAnswer());
    const opened = await setupPage({ storedLocale: "en" });
    const { page } = opened;
    assert.deepEqual(await settledStatus(page), {
      tone: "warning",
      icon: "!",
      title: "No reader detected",
      detail: "Connect a PC/SC card reader directly to this Mac, then choose Refresh readers.",
    });
    const controls = await controlsOf(page);
    assert.deepEqual([controls.triggerDisabled, controls.testDisabled, controls.refreshDisabled, controls.value],
      [true, true, false, "No reader detected"]);
    await closeClean(opened);
  });
});

describe("document", () => {
  test("content-security-policy violations would be caught", async () => {
    bridge.readers(readersAnswer());
    const opened = await setupPage();
    const { page, problems } = opened;
    await settledStatus(page);
    // Proves the watcher works: the policy blocks this image before any fetch.
    await page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "http://127.0.0.1:9/blocked.png";
      document.body.append(image);
    });
    await page.waitForTimeout(200);
    assert.ok(problems.some((line) => line.includes("csp violation: img-src")), problems.join("\n"));
    await opened.context.close();
  });

  test("no serious or critical accessibility finding in the main states", async () => {
    bridge.readers(readersAnswer(withoutCard("Alpha 00 00"), withCard("Bravo 00 01")), envelope(503, "pcsc_failure"));
    bridge.probe(verifiedAnswer("Bravo 00 01"));
    const opened = await setupPage();
    const { page } = opened;
    const findings = [];
    // The fixed labels "TH" / "EN" are not part of the fixed accessible names
    // "Language: Thai" / "Language: English"; that pairing is accepted as given.
    const fixedTexts = [
      ["label-content-name-mismatch", 'button[data-locale-option="th"]'],
      ["label-content-name-mismatch", 'button[data-locale-option="en"]'],
    ];
    const audit = async (state) => {
      for (const finding of await seriousFindings(page, fixedTexts)) findings.push(`${state}: ${finding}`);
    };
    await settledStatus(page);
    await audit("ready, Thai");
    await page.click("#reader-trigger");
    await audit("list open");
    await page.keyboard.press("Escape");
    await page.click("#test-button");
    await settledStatus(page);
    await audit("verified");
    await page.click('[data-locale-option="en"]');
    await page.click("#refresh-button");
    await settledStatus(page);
    await audit("failed refresh, English");
    assert.deepEqual(findings, []);
    await closeClean(opened);
  });

  test("layout at 1280 and 700 pixels", async () => {
    for (const [width, columns] of [[1280, 2], [700, 1]]) {
      bridge.readers(readersAnswer(withoutCard("USB Smart Card Reader 00 00"), withCard("Desk Card Reader 00 01")));
      bridge.probe(verifiedAnswer("Desk Card Reader 00 01"));
      const opened = await setupPage({ viewport: { width, height: 900 } });
      const { page } = opened;
      await settledStatus(page);
      const layout = await page.evaluate(() => {
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        const setup = box(".setup-panel");
        const privacy = box(".privacy-panel");
        return {
          shellWidth: box(".shell").width,
          sideBySide: Math.abs(setup.top - privacy.top) < 1 && privacy.left > setup.right,
          ratio: setup.width / privacy.width,
          privacyWidth: privacy.width,
          bodyFont: getComputedStyle(document.body).fontSize,
          headingFont: getComputedStyle(document.getElementById("page-title")).fontFamily,
          logo: [box(".brand-mark").width, box(".brand-mark").height],
          overflow: document.documentElement.scrollWidth > window.innerWidth,
        };
      });
      assert.ok(layout.shellWidth <= 940, `column ${layout.shellWidth}px`);
      assert.equal(layout.sideBySide, columns === 2, `${width}px: panels side by side`);
      if (columns === 2) {
        assert.ok(Math.abs(layout.ratio - 1.5 / 0.8) < 0.1, `panel ratio ${layout.ratio}`);
        assert.ok(layout.privacyWidth >= 245);
      }
      assert.equal(layout.bodyFont, "15px");
      assert.match(layout.headingFont, /serif$/);
      assert.doesNotMatch(layout.headingFont, /sans-serif/);
      assert.deepEqual(layout.logo, [38, 38]);
      assert.equal(layout.overflow, false, `${width}px: no horizontal scrolling`);
      await screenshot(page, `mock-ready-${width}`);
      await page.click("#reader-trigger");
      await screenshot(page, `mock-list-open-${width}`);
      await page.keyboard.press("Escape");
      await page.click("#test-button");
      await settledStatus(page);
      await screenshot(page, `mock-verified-${width}`);
      await page.click('[data-locale-option="en"]');
      await screenshot(page, `mock-verified-en-${width}`);
      await closeClean(opened);
    }
  });

  test("reduced motion switches the transitions off", async () => {
    bridge.readers(readersAnswer());
    for (const [reducedMotion, expectOff] of [["reduce", true], ["no-preference", false]]) {
      const opened = await setupPage({ reducedMotion });
      const { page } = opened;
      await settledStatus(page);
      const durations = await page.evaluate(() =>
        [".locale-highlight", "#test-button", "#refresh-button"].map((selector) => getComputedStyle(document.querySelector(selector)).transitionDuration));
      for (const duration of durations) {
        assert.equal(/^0s(, 0s)*$/.test(duration), expectOff, `${reducedMotion}: ${duration}`);
      }
      await closeClean(opened);
    }
  });
});
