// Runs axe-core inside the page. The source is evaluated through the browser's
// debugging channel, which the page's content-security policy does not govern,
// so the document under test stays untouched.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
let axeSource;

/**
 * Serious and critical findings as "rule on target" lines. `allowed` lists the
 * [rule, CSS selector] pairs that are accepted because they come from the fixed
 * design tokens or texts; each applies to exactly the elements it names.
 */
export async function seriousFindings(page, allowed = []) {
  axeSource ??= await readFile(require.resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const results = await page.evaluate(async () => {
    const run = await window.axe.run(document, { resultTypes: ["violations"] });
    return run.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      targets: violation.nodes.map((node) => node.target.join(" ")),
    }));
  });
  const findings = [];
  for (const violation of results) {
    if (violation.impact !== "serious" && violation.impact !== "critical") continue;
    for (const target of violation.targets) {
      const isAllowed = allowed.some(([rule, selector]) => rule === violation.id && target === selector);
      if (!isAllowed) findings.push(`${violation.id} (${violation.impact}) on ${target}`);
    }
  }
  return findings;
}
