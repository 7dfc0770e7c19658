// Takes a picture of fxhost's live view once it has shown a few seconds of
// frames, with Debian's chromium (for make demo).
// node screenshot.mjs URL PNG
// Exit status: 0 taken, 1 failed, 77 no chromium here.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CHROMIUM = "/usr/bin/chromium";
const [url, png] = process.argv.slice(2);
if (!existsSync(CHROMIUM)) {
  console.log(`no screenshot: ${CHROMIUM} is not installed`);
  process.exit(77);
}
const { chromium } = await import("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "fxhost-screenshot-"));
let browser = null;
try {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 720 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  await page.goto(url);
  // Three seconds of frames, so the frame rate and the bars have settled.
  await page.waitForFunction(() => window.liveView.sequence >= 3 * window.liveView.setup.fps,
    null, { timeout: 60000, polling: 100 });
  await page.screenshot({ path: png });
  console.log(`screenshot: ${png}`);
} catch (error) {
  console.log(`no screenshot: ${error.message}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
