// What the browser tests share: checks that count, waiting, the simulator
// started with its page, and Debian's Chromium under puppeteer-core.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

export const results = { passes: 0, failures: 0 };
export function check(condition, what, detail = "") {
  if (condition) {
    results.passes++;
    console.log(`ok: ${what}`);
  } else {
    results.failures++;
    console.log(`FAILED: ${what}${detail ? `\n  ${detail}` : ""}`);
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export async function until(what, condition, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// wirrow-sim with `args` (--web 0 among them); resolves once it has said
// where its page is. stdout() is everything it printed there so far.
export async function startSim(simPath, args) {
  const proc = spawn(simPath, args, { stdio: ["ignore", "pipe", "pipe"] });
  const sim = { proc, out: Buffer.alloc(0), err: "" };
  proc.stdout.on("data", (d) => { sim.out = Buffer.concat([sim.out, d]); });
  proc.stderr.on("data", (d) => { sim.err += d; });
  sim.stdout = () => sim.out;
  sim.stderr = () => sim.err;
  sim.url = await until("the page's address", () => (sim.err.match(/page is at (http:\/\/\S+)/) || [])[1]);
  sim.stop = async () => {
    proc.kill("SIGTERM");
    await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on("exit", resolve)));
  };
  return sim;
}

function findChromium() {
  if (process.env.WIRROW_CHROMIUM) return process.env.WIRROW_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (Debian package chromium; scripts/install-deps.sh test installs it)");
}

// Headless, no network of its own, a fresh profile under `work`.
export function launchBrowser(work) {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: findChromium(), headless: false, args,
    userDataDir: fs.mkdtempSync(path.join(work, "profile-")) });
}

// The page's terminal as text, a line the terminal wrapped joined again.
export function terminalText(page) {
  return page.evaluate(() => {
    const buffer = wirrow.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) {
      const line = buffer.getLine(i);
      if (line.isWrapped && lines.length) lines[lines.length - 1] += line.translateToString(true);
      else lines.push(line.translateToString(true));
    }
    return lines.join("\n");
  });
}

// Types into the page's terminal as a person does (keys to its text area).
export async function typeOnPage(page, text) {
  await page.focus(".xterm-helper-textarea");
  await page.keyboard.type(text.replace(/\r/g, ""), { delay: 5 });
  if (text.endsWith("\r")) await page.keyboard.press("Enter");
}

export function finish() {
  console.log(`${results.passes} passed, ${results.failures} failed`);
  process.exit(results.failures ? 1 : 0);
}
