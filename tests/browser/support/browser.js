// Launching the system Chromium and opening the setup page with every console
// error, page error and content-security-policy violation recorded.
import { accessSync, constants, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const browserTestDir = path.resolve(here, "..");
export const sourceDir = process.env.ZELO_SOURCE_DIR ?? path.resolve(browserTestDir, "../..");
export const artifactsDir = path.join(browserTestDir, "artifacts");

export function setupDocumentPath() {
  return path.join(sourceDir, "assets", "setup.html");
}

function isExecutable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export function findChromium() {
  if (process.env.ZELO_CHROMIUM) return process.env.ZELO_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (dir && isExecutable(candidate)) return candidate;
    }
  }
  throw new Error("chromium was not found on PATH (install the Debian package chromium)");
}

export async function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), args, headless: true, timeout: 60_000 });
}

/**
 * Opens the setup page in a fresh context. `problems` collects console errors,
 * uncaught page errors and CSP violations; a test ends by asserting it is empty.
 */
export async function openSetupPage(browser, url, {
  viewport = { width: 1280, height: 900 },
  reducedMotion = "reduce",
  storageBlocked = false,
  storedLocale = null,
  javaScriptEnabled = true,
} = {}) {
  const context = await browser.newContext({ viewport, reducedMotion, javaScriptEnabled, locale: "th-TH" });
  // A page that never settles should fail its test quickly, not hang the run.
  context.setDefaultTimeout(10_000);
  const problems = [];
  // Init scripts run outside the page's CSP, so they may observe it.
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`csp violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (storageBlocked) {
    await context.addInitScript(() => {
      Object.defineProperty(window, "localStorage", { get() { throw new DOMException("blocked", "SecurityError"); } });
    });
  }
  if (storedLocale) {
    await context.addInitScript((locale) => window.localStorage.setItem("zelo-card-bridge-locale", locale), storedLocale);
  }
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.goto(url);
  return { context, page, problems };
}

/** Console errors that are the expected outcome of a refused request, not a page fault. */
export function unexpectedProblems(problems) {
  return problems.filter((line) => !/Failed to load resource: the server responded with a status of|net::ERR_/.test(line));
}

export async function statusOf(page) {
  return page.evaluate(() => ({
    tone: document.getElementById("status").dataset.tone,
    icon: document.getElementById("status-icon").textContent,
    title: document.getElementById("status-title").textContent,
    detail: document.getElementById("status-detail").textContent,
  }));
}

/** Waits until the status box leaves the working state. */
export async function settledStatus(page) {
  await page.waitForFunction(() => document.getElementById("status").dataset.tone !== "neutral");
  return statusOf(page);
}

export async function controlsOf(page) {
  return page.evaluate(() => {
    const trigger = document.getElementById("reader-trigger");
    return {
      triggerDisabled: trigger.disabled,
      testDisabled: document.getElementById("test-button").disabled,
      refreshDisabled: document.getElementById("refresh-button").disabled,
      value: document.getElementById("reader-value").textContent,
      state: document.getElementById("reader-state").textContent,
      expanded: trigger.getAttribute("aria-expanded"),
      activeDescendant: trigger.getAttribute("aria-activedescendant"),
      menuHidden: document.getElementById("reader-menu").hidden,
    };
  });
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage: true });
}
