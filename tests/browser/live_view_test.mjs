// fxhost's live view in a real browser (Debian's chromium, driven by
// playwright-core): the page draws exactly the layout's panels, shows the
// colours of fxhost's own frame dump, two viewers advance together, and a
// viewer that is held up loses frames of its own while the other loses none.
//
// node live_view_test.mjs FXHOST PLUGIN LAYOUT WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";

const CHROMIUM = "/usr/bin/chromium";
const SECONDS = 14;
const FPS = 30;
const [fxhostPath, pluginPath, layoutPath, workDir] = process.argv.slice(2);

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (Debian's chromium could not be installed here)`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (error) {
  console.log("FAIL: playwright-core is missing: scripts/install-deps.sh installs it (npm ci in tests/browser)");
  process.exit(1);
}

let failures = 0;
function check(condition, what) {
  console.log(`${condition ? "ok" : "FAIL"}: ${what}`);
  if (!condition) failures++;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function waitFor(page, predicate, what, arg, timeout = 30000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout, polling: 50 });
  } catch (error) {
    throw new Error(`timed out waiting for ${what}`);
  }
}

// The colour each panel was last given by frame `sequence`, from the dump.
function coloursAt(dump, ids, sequence) {
  const colour = new Map(ids.map((id) => [id, "#000000"]));
  for (const line of dump.split("\n")) {
    const words = line.split(" ");
    if (words[0] !== "frame" || Number(words[1]) > sequence) continue;
    for (const record of words.slice(6)) {
      const [id, value] = record.split("=");
      if (value !== "-") colour.set(Number(id), "#" + value.split("/")[0]);
    }
  }
  return ids.map((id) => colour.get(id));
}

const dir = mkdtempSync(join(workDir, "live-view-"));
const dumpPath = join(dir, "frames.txt");
const fxhost = spawn(fxhostPath, [pluginPath, "--layout", layoutPath, "--signal", "beat",
  "--seconds", String(SECONDS), "--fps", String(FPS), "--serve", "0", "--dump", dumpPath],
  { stdio: ["ignore", "pipe", "ignore"] });
let output = "";
const exited = new Promise((resolve) => fxhost.on("exit", (code) => resolve(code)));
const url = await new Promise((resolve, reject) => {
  fxhost.stdout.on("data", (chunk) => {
    output += chunk;
    const found = output.match(/live view: (http:\S+)/);
    if (found) resolve(found[1]);
  });
  exited.then((code) => reject(new Error(`fxhost ended (${code}) before serving:\n${output}`)));
});

let browser = null;
try {
  // A new, empty profile (the user data directory).
  browser = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const viewer = await browser.newPage();
  const held = await browser.newPage();
  await viewer.goto(url);
  // From another site, so that the browser gives it a renderer process of its
  // own: holding its script up must not hold up the other page's.
  await held.goto(url.replace("127.0.0.1", "localhost"));
  for (const page of [viewer, held]) {
    await waitFor(page, () => window.liveView.sequence >= 5, "the first frames");
  }

  // Exactly the layout's panels, where the host has them (rotation 0 here).
  const layout = JSON.parse(readFileSync(layoutPath, "utf8"));
  const setup = await viewer.evaluate(() => window.liveView.setup);
  const ids = setup.panels.map((panel) => panel.id);
  check(JSON.stringify(ids) === JSON.stringify(layout.panels.map((panel) => panel.id)),
    `the page has the layout's ${layout.panels.length} panels, in its order`);
  const misplaced = setup.panels.filter((panel, p) => {
    const centroid = [0, 1].map((axis) => panel.vertices.reduce((sum, v) => sum + v[axis], 0) / 3);
    return centroid.some((value, axis) => Math.abs(value - layout.panels[p].centroid[axis]) > 1e-4);
  });
  check(misplaced.length === 0, `every panel's centroid is the layout's (${misplaced.length} off)`);

  // Both viewers advance.
  const before = await Promise.all([viewer, held].map((p) => p.evaluate(() => window.liveView.sequence)));
  await sleep(1000);
  const after = await Promise.all([viewer, held].map((p) => p.evaluate(() => window.liveView.sequence)));
  check(after[0] > before[0] && after[1] > before[1],
    `two viewers both advance (${before} -> ${after})`);

  // Hold one page's script for four seconds: it acknowledges nothing.
  const holding = held.evaluate(() => {
    const until = Date.now() + 4000;
    while (Date.now() < until) {}
  });
  const midRun = await viewer.evaluate(() => {
    const view = window.liveView;
    return { sequence: view.sequence, colours: [...view.colours] };
  });
  await holding;
  await waitFor(held, () => window.liveView.dropped > 0 &&
    Number(document.getElementById("dropped").textContent) === window.liveView.dropped,
  "the held viewer to show dropped frames");
  const heldDropped = await held.evaluate(() => window.liveView.dropped);
  check(heldDropped > 0, `the held viewer shows ${heldDropped} dropped frame(s)`);
  const shown = await viewer.evaluate(() => ({
    dropped: window.liveView.dropped,
    text: document.getElementById("dropped").textContent,
    rate: Number(document.getElementById("rate").textContent),
  }));
  // The held viewer's drops are its own: the other, which kept reading,
  // drops none on a quiet machine. On a loaded one the held page's busy
  // script can starve it too, for a few frames; a viewer held up by the
  // other would drop about as many as it.
  check(shown.dropped * 4 < heldDropped && shown.text === String(shown.dropped),
    `the other viewer dropped far fewer (${shown.dropped}, shown ${shown.text}, held ${heldDropped})`);
  check(shown.rate > 0, `the page shows the frame rate (${shown.rate}/s)`);

  const code = await exited;
  check(code === 0, `fxhost ended cleanly (${code})`);
  await waitFor(viewer, () => window.liveView.status === "ended", "the page to see the end");
  const dump = readFileSync(dumpPath, "utf8");
  const final = await viewer.evaluate(() => {
    const view = window.liveView;
    const context = document.getElementById("layout").getContext("2d");
    // The canvas at each panel's centroid.
    const drawn = view.setup.panels.map((panel) => {
      const [x, y] = view.toCanvas([0, 1].map((axis) =>
        panel.vertices.reduce((sum, v) => sum + v[axis], 0) / 3));
      const [r, g, b] = context.getImageData(Math.round(x), Math.round(y), 1, 1).data;
      return "#" + [r, g, b].map((c) => c.toString(16).padStart(2, "0")).join("");
    });
    return { sequence: view.sequence, colours: [...view.colours], drawn };
  });
  check(final.sequence === SECONDS * FPS - 1, `the viewer saw the last frame (${final.sequence})`);
  for (const snapshot of [midRun, final]) {
    const expected = coloursAt(dump, ids, snapshot.sequence);
    const wrong = expected.filter((colour, p) => colour !== snapshot.colours[p]).length;
    check(wrong === 0, `frame ${snapshot.sequence}: the page's colours are the dump's (${wrong} differ)`);
  }
  const lit = final.colours.filter((colour) => colour !== "#000000").length;
  const wrongPixels = final.drawn.filter((colour, p) => colour !== final.colours[p]).length;
  check(wrongPixels === 0, `each panel is painted in its colour (${wrongPixels} differ, ${lit} lit)`);
} catch (error) {
  check(false, error.message);
} finally {
  if (browser) await browser.close();
  fxhost.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
console.log(failures === 0 ? "live view: all checks passed" : `live view: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
