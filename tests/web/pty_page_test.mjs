// --web beside another console: with --pty, a terminal program on the
// pseudo-terminal and the page see one console, either one types and both
// see the answer; devices from --attach are on the page's bench.
//
//   node pty_page_test.mjs WIRROW_SIM
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import tty from "node:tty";
import { check, finish, launchBrowser, results, startSim, terminalText, typeOnPage, until } from "./browser.mjs";

const [simPath] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "wirrow-web-pty-"));
const sim = await startSim(simPath, ["--web", "0", "--pty", "--attach", "eeprom24c02"]);
let browser;
let terminal;
try {
  const ptyPath = await until("the pseudo-terminal's path", () => (sim.stdout().toString().match(/^(\/dev\/\S+)\n/) || [])[1]);
  // The far end as a terminal program has it.
  const fd = fs.openSync(ptyPath, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
  terminal = new tty.ReadStream(fd);
  terminal.setRawMode(true);
  let far = "";
  terminal.on("data", (d) => { far += d.toString("latin1"); });
  const farType = (text) => fs.writeSync(fd, text);

  browser = await launchBrowser(work);
  const page = await browser.newPage();
  await page.goto(sim.url);
  await until("the WebSocket", () => page.evaluate(() => window.wirrow && window.wirrow.open));
  await until("the prompt on the pseudo-terminal", () => far.includes("HiZ: "), 15000);
  await until("the prompt on the page", async () => (await terminalText(page)).includes("HiZ: "));

  let from = far.length;
  farType("pinout\r");
  await until("the pinout on the pseudo-terminal", () => /connector pinout[\s\S]*HiZ: $/.test(far.slice(from)));
  await until("the pinout on the page", async () => (await terminalText(page)).includes("I/O connector pinout:"));
  check(true, "typed on the pseudo-terminal: the answer on both");

  from = far.length;
  await typeOnPage(page, "power on\r");
  await until("the answer on the pseudo-terminal", () => /power rails switched on[\s\S]*HiZ: $/.test(far.slice(from)));
  await until("the answer on the page", async () => (await terminalText(page)).includes("power rails switched on"));
  check(true, "typed on the page: the answer on both");

  const devices = await page.evaluate(() => document.getElementById("devices").textContent);
  check(devices.includes("eeprom24c02@io5,io6"), "--attach's device is on the page's bench", devices);
} catch (error) {
  results.failures++;
  console.log(`FAILED: ${error.message}\n--- wirrow-sim stderr:\n${sim.stderr()}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (terminal) terminal.destroy();
  await sim.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
finish();
