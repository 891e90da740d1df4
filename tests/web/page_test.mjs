// wirrow-sim --web in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core. A person's session on the page: the terminal answers
// `help` as the UART console does, the display canvas shows the display
// model's pixels (the same as its PNG), a device attached from the page is
// found by the scan, the LEDs follow the power outputs, the logic view has
// the scan's edges decoded; and the server's guards: a foreign origin or
// host is refused, a malformed or oversized message closes only that
// connection, a second page watches but cannot type.
//
//   node page_test.mjs WIRROW_SIM OUT_DIR [-- extra wirrow-sim options]
//
// OUT_DIR receives the screenshots. The browser is WIRROW_CHROMIUM or
// `chromium` on PATH. WIRROW_WEB_HELPS sets how many `help`s the flood
// step types (default 20; the figures in the README are for 600).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { check, finish, launchBrowser, results, sleep, startSim, terminalText as readTerminal, typeOnPage, until } from "./browser.mjs";

const [simPath, outDir, ...rest] = process.argv.slice(2);
const extra = rest[0] === "--" ? rest.slice(1) : rest;
if (!simPath || !outDir) {
  console.error("usage: node page_test.mjs WIRROW_SIM OUT_DIR [-- options]");
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "wirrow-web-"));
const pngPath = path.join(work, "oled.png");

// --- the simulator ----------------------------------------------------------
const sim = await startSim(simPath, ["--web", "0", "--oled", pngPath, ...extra]);
const url = sim.url;
const { hostname, port } = new URL(url);

// The console as the UART end saw it, without its escape sequences, tabs
// and runs of blanks made one.
const flat = (text) => text.replace(/\x1b\[[0-9;]*[A-Za-z]/g, "").replace(/\r/g, "").replace(/[ \t]+/g, " ");

let browser;
try {
  // --- the server's guards, from outside a browser ---------------------------
  const status = (headers, pathname = "/ws") => new Promise((resolve) => {
    const request = http.request({ host: hostname, port, path: pathname, headers });
    request.on("response", (response) => { resolve(response.statusCode); response.resume(); });
    request.on("upgrade", (response, socket) => { resolve(101); socket.destroy(); });
    request.on("error", () => resolve(0));
    request.end();
  });
  const upgrade = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
  check(await status({ ...upgrade, Origin: `http://${hostname}:${port}` }) === 101, "a WebSocket from the page's own origin is accepted");
  check(await status({ ...upgrade, Origin: "http://example.com" }) === 403, "a WebSocket from another origin is refused");
  check(await status({ ...upgrade }) === 403, "a WebSocket without an origin is refused");
  check(await status({ Host: "rebound.example:80" }, "/") === 403, "a request for another host name is refused");
  check(await status({ "X-Padding": "x".repeat(9000) }, "/") === 0, "a request over 8 KiB gets no answer (the connection closes)");
  check(await status({}, "/nosuch") === 404 && await status({}, "/") === 200, "an unknown path is not found, the page is");

  // --- the page ---------------------------------------------------------------
  browser = await launchBrowser(work);
  const page = await browser.newPage();
  // Tall enough that the whole page fits: a click lands where the button is
  // even while the console and the bench grow.
  await page.setViewport({ width: 1500, height: 1500 });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.goto(url);
  await until("the WebSocket", () => page.evaluate(() => window.wirrow && window.wirrow.open));
  // The view keeps 3 s instead of 10: the decoders below then read lines
  // whose older edges the page has let go.
  await page.evaluate(() => { keepNs = 3e9; });
  const terminalText = () => readTerminal(page);
  const stdoutText = () => sim.stdout().toString("latin1");
  const type = (text) => typeOnPage(page, text);
  const quiet = async (ms = 300) => {
    let size = -1;
    await until("the console to go quiet", async () => {
      const now = sim.stdout().length;
      const same = now === size;
      size = now;
      if (!same) await sleep(ms);
      return same;
    }, 30000);
  };

  await until("the first prompt", () => stdoutText().includes("HiZ: "), 15000);
  await quiet();
  check(await page.evaluate(() => wirrow.keyboard), "the first page holds the keyboard");

  // help, read back from the terminal and compared with the UART end.
  const before = sim.stdout().length;
  await type("help\r");
  await until("the answer to help", () => /^help\r\n[\s\S]*HiZ: $/.test(stdoutText().slice(before)));
  await quiet();
  const answer = flat(stdoutText().slice(before)).split("\n").filter((l) => l.trim());
  const shown = flat(await terminalText());
  const missing = answer.filter((line) => !shown.includes(line.trimEnd()));
  check(answer.length > 5 && missing.length === 0, "the terminal shows the whole answer to help",
    `lines missing from the page: ${JSON.stringify(missing.slice(0, 3))}`);

  // A key typed on the page comes back as its echo: how long that takes.
  await page.evaluate(() => {
    window.echo = { sent: 0, times: [] };
    wirrow.term.onData(() => { window.echo.sent = performance.now(); });
    wirrow.term.onWriteParsed(() => {
      if (window.echo.sent) window.echo.times.push(performance.now() - window.echo.sent);
      window.echo.sent = 0;
    });
  });
  await page.focus(".xterm-helper-textarea");
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press(i % 2 ? "Backspace" : "x");
    await sleep(30);
  }
  await sleep(300);
  const times = (await page.evaluate(() => window.echo.times)).sort((a, b) => a - b);
  if (times.length) console.log(`echo: ${times.length} keys, median ${times[times.length >> 1].toFixed(1)} ms, worst ${times[times.length - 1].toFixed(1)} ms`);
  check(times.length >= 18 && times[times.length - 1] < 1000, "every key is echoed on the page (within 1 s)",
    `echoes: ${JSON.stringify(times)}`);

  // The LEDs: blue alone in HiZ, red joins it while the power outputs are on.
  const leds = () => page.evaluate(() => ["blue", "red"].filter((c) => document.getElementById(`led-${c}`).classList.contains("on")).join("+"));
  check(await leds() === "blue", "in HiZ only the blue LED is lit", await leds());
  await type("power on\r");
  await until("the red LED", async () => (await leds()) === "blue+red").catch(() => {});
  check(await leds() === "blue+red", "with the power outputs on the red LED is lit too", await leds());

  // I2C mode: its labels on the connector, the display drawn as the model has it.
  await type("m i2c\r");
  for (let i = 0; i < 3; i++) {
    await until("a setup question", () => /\]: $/.test(stdoutText()));
    await type("\r");
    await sleep(50);
  }
  await until("the I2C prompt", () => stdoutText().endsWith("I2C: "));
  await type("LV 3.3\r");
  await until("LV set", () => /LV rail set[\s\S]*I2C: $/.test(stdoutText()));
  const labels = () => page.evaluate(() => [...document.querySelectorAll("#io .pin")].map((p) => `${p.dataset.pin}=${p.children[1].textContent}`));
  await until("the I2C labels", async () => (await labels()).includes("io5=SDA"));
  const ioLabels = await labels();
  check(ioLabels.includes("io5=SDA") && ioLabels.includes("io6=SCL") && ioLabels.includes("io1=GND"),
    "the connector shows the I2C pinout's labels", ioLabels.join(" "));
  const ioPanel = await page.$("#io");
  await ioPanel.screenshot({ path: path.join(outDir, "pinout-i2c.png") });

  const canvasBits = () => page.evaluate(() => {
    const canvas = document.getElementById("oled");
    const scale = canvas.width / 128;
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    const bits = [];
    for (let y = 0; y < 64; y++)
      for (let x = 0; x < 128; x++) {
        const i = ((y * scale + (scale >> 1)) * canvas.width + x * scale + (scale >> 1)) * 4;
        bits.push(data[i + 1] > 128 ? 1 : 0);
      }
    return bits.join("");
  });
  let pngBits = "";
  let pageBits = "";
  await until("the canvas to match the display's PNG", async () => {
    pngBits = readPngBits(pngPath);
    pageBits = await canvasBits();
    return pngBits && pngBits === pageBits;
  }).catch(() => {});
  check(pngBits.includes("1") && pngBits === pageBits, "the display canvas has the display model's pixels (its PNG)",
    `${[...pngBits].filter((b, i) => b !== pageBits[i]).length} of 8192 pixels differ`);

  // An EEPROM attached from the page, found by the scan; the scan's edges
  // and their decoding in the logic view.
  await page.type("#attach", "eeprom24c02");
  await page.click("#attach-form button");
  await until("the device in the list", () => page.evaluate(() => document.getElementById("devices").textContent.includes("eeprom24c02")));
  check(true, "a device attached from the page is listed");
  const beforeScan = sim.stdout().length;
  await type("scan\r");
  await until("the scan's end", () => /found[\s\S]*I2C: $/.test(stdoutText().slice(beforeScan)), 15000);
  await until("the scan's answer on the page", async () => (await terminalText()).includes("slave(s) found"));
  const scanned = stdoutText().slice(beforeScan);
  check(/I2C slaves found: 0x50 ?\r\n/.test(scanned), "the scan finds the attached EEPROM", JSON.stringify(scanned));
  await sleep(200);
  const transfers = await page.evaluate(() => {
    const marks = decodeI2c(lineIndex("io5"), lineIndex("io6"), 0, Infinity);
    return { edges: wirrow.edges[lineIndex("io5")].length + wirrow.edges[lineIndex("io6")].length,
      acked: marks.filter((m) => m.address && m.ack).map((m) => m.byte >> 1),
      probed: marks.filter((m) => m.address).length, mark: marks.find((m) => m.address && m.ack) };
  });
  check(transfers.edges > 100, "the logic view has the scan's edges on io5 and io6", `${transfers.edges} edges`);
  check(transfers.acked.length === 1 && transfers.acked[0] === 0x50 && transfers.probed >= 0x70,
    "decoded: every address probed, only 0x50 acknowledged", JSON.stringify(transfers));
  if (transfers.mark) {
    await page.evaluate((mark) => { spanNs = 400e3; endNs = mark.to + 200e3; drawLogic(); }, transfers.mark);
    await (await page.$("#logic-panel")).screenshot({ path: path.join(outDir, "i2c-decoded.png") });
    await page.screenshot({ path: path.join(outDir, "page.png") });
  }
  const vcd = await new Promise((resolve) => http.get(`${url}trace.vcd`, (r) => {
    let body = "";
    r.on("data", (d) => { body += d; });
    r.on("end", () => resolve(body));
  }));
  check(/\$var wire 1 \S+ io5 \$end/.test(vcd) && (vcd.match(/\n#\d+/g) || []).length > 100, "the trace downloads as VCD with the edges");
  // sigrok's I2C decoder reads the download: the probe of 0x50 acknowledged.
  const vcdPath = path.join(work, "trace.vcd");
  fs.writeFileSync(vcdPath, vcd);
  let sigrok = "";
  try {
    sigrok = execFileSync("sigrok-cli", ["-i", vcdPath, "-I", "vcd:downsample=100", "-P", "i2c:scl=io6:sda=io5",
      "-A", "i2c=addr-data:ack:nack"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (error) {
    sigrok = `sigrok-cli failed: ${error.message}`;
  }
  check(/Address read: 50\s*\n[^\n]*ACK/.test(sigrok) && !/Address read: 4F\s*\n[^\n]*: ACK/.test(sigrok),
    "sigrok-cli decodes the downloaded VCD: 0x50 acknowledges the scan", sigrok.slice(0, 300));

  // A second page watches; its keys are not typed. A malformed message and
  // an oversized one close their own connection only.
  const second = await browser.newPage();
  await second.goto(url);
  await until("the second page", () => second.evaluate(() => window.wirrow && window.wirrow.open));
  await until("its keyboard state", () => second.evaluate(() => document.getElementById("keyboard").textContent.includes("watching")));
  const beforeWatch = sim.stdout().length;
  await second.focus(".xterm-helper-textarea");
  await second.keyboard.type("zzz");
  await sleep(300);
  check(!stdoutText().slice(beforeWatch).includes("z"), "a watching page's keys are not typed");
  const closes = await page.evaluate(() => Promise.all(["x", "k", "m\u0001", "l99999999999", "k" + "a".repeat(5000)].map((message) =>
    new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onopen = () => ws.send(new TextEncoder().encode(message));
      ws.onclose = (event) => resolve(event.code);
      setTimeout(() => resolve("still open"), 3000);
    }))));
  // 1008: closed for the message; an oversized one may end without a close
  // frame (1006): the server drops it unread, which resets the connection.
  check(closes.slice(0, 4).every((code) => code === 1008) && [1006, 1009].includes(closes[4]),
    "malformed and oversized messages close their connection", JSON.stringify(closes));
  // Beyond the rate a page's messages wait, none lost, its connection open;
  // beyond the count of pages the next one is refused.
  const rate = await page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    let levels = 0, start = 0;
    ws.onopen = () => {
      start = performance.now();
      for (let i = 0; i < 600; i++) ws.send(new TextEncoder().encode("l0"));
    };
    ws.onmessage = (event) => {
      if (typeof event.data === "string" && JSON.parse(event.data).t === "levels" && ++levels === 600) {
        resolve({ levels, ms: performance.now() - start, open: ws.readyState === WebSocket.OPEN });
        ws.close();
      }
    };
    setTimeout(() => resolve({ levels, ms: performance.now() - start, open: ws.readyState === WebSocket.OPEN }), 15000);
  }));
  check(rate.levels === 600 && rate.open && rate.ms > 800, "600 messages at once: all answered, held to the rate (400 at once, 200/s)",
    JSON.stringify(rate));
  const opened = await page.evaluate(() => new Promise((resolve) => {
    const sockets = [];
    let settled = 0, open = 0;
    for (let i = 0; i < 9; i++) {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      sockets.push(ws);
      ws.onopen = () => { open++; if (++settled === 9) done(); };
      ws.onerror = () => { if (++settled === 9) done(); };
    }
    function done() { sockets.forEach((ws) => ws.close()); resolve(open); }
    setTimeout(done, 5000);
  }));
  check(opened === 6, "with two pages open, 6 more get in and the next ones are refused", `${opened} opened`);

  const beforeAfter = sim.stdout().length;
  await type("v\r");
  await until("the answer to v", () => stdoutText().slice(beforeAfter).endsWith("I2C: ")).catch(() => {});
  check(stdoutText().slice(beforeAfter).endsWith("I2C: ") && (await page.evaluate(() => wirrow.open)),
    "the board runs on and the first page still types");
  await second.close();

  // A paste arrives whole, as a terminal's does: both lines answered.
  const beforePaste = sim.stdout().length;
  await page.evaluate(() => wirrow.term.paste("v\rv\r"));
  await until("two answers", () => (stdoutText().slice(beforePaste).match(/I2C: /g) || []).length >= 2).catch(() => {});
  check((stdoutText().slice(beforePaste).match(/(^|I2C: )v\r\n/g) || []).length === 2 &&
    (stdoutText().slice(beforePaste).match(/I2C: /g) || []).length === 2, "a paste of two lines gets both answers",
    JSON.stringify(stdoutText().slice(beforePaste)));

  // A flood of helps: the page keeps every byte the UART end got.
  const helps = Number(process.env.WIRROW_WEB_HELPS || 20);
  await page.evaluate(() => {
    window.frames_ = { last: performance.now(), worst: 0, run: true };
    const tick = () => {
      const now = performance.now();
      window.frames_.worst = Math.max(window.frames_.worst, now - window.frames_.last);
      window.frames_.last = now;
      if (window.frames_.run) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const floodStart = Date.now();
  await page.focus(".xterm-helper-textarea");
  for (let i = 0; i < helps; i++) await page.keyboard.type("help\r", { delay: 0 });
  await quiet(500);
  await until("the page to have every byte", () => page.evaluate((n) => wirrow.consoleBytes >= n, sim.stdout().length), 10000).catch(() => {});
  const got = Buffer.from(await page.evaluate(() => {
    let text = "";
    for (const chunk of wirrow.consoleChunks) for (const b of chunk) text += String.fromCharCode(b);
    return text;
  }), "latin1");
  const worstFrame = await page.evaluate(() => { window.frames_.run = false; return window.frames_.worst; });
  const answers = (stdoutText().match(/available commands:/g) || []).length;
  console.log(`flood: ${helps} helps typed, ${answers} answers on the UART end, ${sim.stdout().length} bytes in ${((Date.now() - floodStart) / 1000).toFixed(1)} s; longest frame gap on the page ${worstFrame.toFixed(0)} ms`);
  check(got.equals(sim.stdout()), "the page got the console byte for byte as the UART end did",
    `page ${got.length} bytes, UART ${sim.stdout().length} bytes`);

  // The reset button restarts the firmware: its welcome again, in HiZ.
  const welcomes = () => (flat(stdoutText()).match(/welcome to Wirrow/g) || []).length;
  const welcomed = welcomes();
  await page.click("#reset");
  await until("the welcome after the reset", () => welcomes() > welcomed && stdoutText().endsWith("HiZ: ")).catch(() => {});
  check(welcomes() === welcomed + 1 && stdoutText().endsWith("HiZ: "), "the reset button restarts the firmware", JSON.stringify(stdoutText().slice(-300)));

  // The other decoders on their modes' own traffic: the bytes marked on the
  // waveform are those the firmware reports it sent and read.
  const enter = async (mode, prompt, after = "") => {
    await type(`m ${mode}\r`);
    await until(`the ${mode} dialogue`, async () => {
      const tail = stdoutText().slice(-200);
      if (tail.endsWith(prompt)) return true;
      if (/\]: $/.test(tail)) await type("\r");
      await sleep(100);
      return false;
    }, 15000);
    if (after) {
      const at = sim.stdout().length;
      await type(after);
      await until(`${after.trim()} done`, () => stdoutText().slice(at).endsWith(prompt));
    }
  };
  const run = async (line, prompt) => {
    const at = sim.stdout().length;
    await type(line);
    await until(`${line.trim()} done`, () => stdoutText().slice(at).endsWith(prompt), 15000);
    await sleep(150);
    return stdoutText().slice(at);
  };
  await page.click("#devices li button");
  await until("the detach", () => page.evaluate(() => document.querySelectorAll("#devices li").length === 0));
  check(true, "a device detached from the page leaves the list");

  await enter("uart", "UART: ");
  await run("a 0x41 0x42 0x0a\r", "UART: ");
  const uart = await page.evaluate(() => ({ picked: document.getElementById("decoder").value,
    bytes: decodeUart(lineIndex("io6"), 115200, 0, Infinity).map((m) => m.byte) }));
  check(uart.picked === "uart" && JSON.stringify(uart.bytes.slice(-3)) === "[65,66,10]",
    "UART mode: its decoder picked, the bytes sent on Tx decoded", JSON.stringify(uart));

  await page.type("#attach", "spiflash");
  await page.click("#attach-form button");
  await until("the flash in the list", () => page.evaluate(() => document.getElementById("devices").textContent.includes("spiflash")));
  await enter("spi", "SPI: ");
  const spiAnswer = await run("a [ 0x9f r:3 ]\r", "SPI: ");
  const reads = [...spiAnswer.matchAll(/read: (0x[0-9a-f]{2})/g)].map((m) => Number(m[1]));
  const spi = await page.evaluate(() => {
    const marks = decodeSpi(lineIndex("io8"), lineIndex("io9"), lineIndex("io7"), lineIndex("io10"), 0, 0, Infinity);
    return { picked: document.getElementById("decoder").value,
      mosi: marks.filter((m) => m.line === lineIndex("io9")).map((m) => m.byte),
      miso: marks.filter((m) => m.line === lineIndex("io7")).map((m) => m.byte) };
  });
  check(spi.picked === "spi" && reads.length === 4 && JSON.stringify(spi.mosi.slice(-4)) === "[159,255,255,255]" &&
    JSON.stringify(spi.miso.slice(-4)) === JSON.stringify(reads),
    "SPI mode: its decoder picked, MOSI and MISO bytes decoded as the firmware reports them", JSON.stringify({ spi, reads }));

  await page.type("#attach", "ds18b20");
  await page.click("#attach-form button");
  await until("the sensor in the list", () => page.evaluate(() => document.getElementById("devices").textContent.includes("ds18b20")));
  await enter("1-wire", "1-Wire: ", "LV 3.3\r");
  const search = await run("a [ 0x33 r:8 ]\r", "1-Wire: ");
  const rom = [...search.matchAll(/read: (0x[0-9a-f]{2})/g)].map((m) => Number(m[1]));
  const onewire = await page.evaluate(() => {
    const marks = decodeOneWire(lineIndex("io6"), 0, Infinity);
    return { picked: document.getElementById("decoder").value, resets: marks.filter((m) => m.text === "reset, presence").length,
      bytes: marks.filter((m) => m.byte !== undefined).map((m) => m.byte) };
  });
  check(onewire.picked === "onewire" && onewire.resets >= 1 && rom.length === 8 &&
    JSON.stringify(onewire.bytes.slice(-9)) === JSON.stringify([0x33, ...rom]),
    "1-Wire mode: its decoder picked, a reset with presence and the READ ROM bytes decoded", JSON.stringify({ onewire, rom }));
  await page.evaluate(() => { endNs = null; spanNs = 8e6; drawLogic(); });
  await (await page.$("#logic-panel")).screenshot({ path: path.join(outDir, "onewire-decoded.png") });

  // A device's verb from its button, completed on the command line; a
  // board fault given and released from the page.
  const replies = () => page.evaluate(() => wirrow.monitorReplies.length);
  const sensor = await page.evaluateHandle(() => [...document.querySelectorAll("#devices li")].find((li) => li.textContent.includes("ds18b20")));
  const poke = await sensor.evaluateHandle((li) => [...li.querySelectorAll("button")].find((b) => b.textContent === "poke"));
  await poke.click();
  const filled = await page.$eval("#monitor", (input) => input.value);
  let count = await replies();
  await page.type("#monitor", "temp 30.5");
  await page.click("#monitor-form button");
  await until("the poke's reply", async () => (await replies()) > count);
  const pokeReply = await page.evaluate(() => wirrow.monitorReplies.at(-1));
  check(/^poke \d+ $/.test(filled) && pokeReply.command === `${filled}temp 30.5` && /30\.5/.test(pokeReply.lines.join(" ")),
    "a device's verb button runs its command", JSON.stringify({ filled, pokeReply }));
  count = await replies();
  await page.type("#fault", "lv:dead");
  await page.click("#fault-form button");
  await until("the fault in the list", () => page.evaluate(() => document.getElementById("faults").textContent.includes("lv:dead")));
  await page.click("#faults li button");
  await until("the fault mended", () => page.evaluate(() => document.querySelectorAll("#faults li").length === 0));
  check(true, "a board fault given and released from the page");


  check(pageErrors.length === 0, "no script errors on the page", pageErrors.join("; "));
} catch (error) {
  results.failures++;
  console.log(`FAILED: ${error.message}\n--- wirrow-sim stderr:\n${sim.stderr()}\n--- console tail:\n${sim.stdout().toString("latin1").slice(-600)}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await sim.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
finish();

// The PNG --oled writes (8-bit RGB, not interlaced), as 64 rows of 128
// display pixels, "1" for lit: each pixel's block sampled at its middle.
function readPngBits(file) {
  let data;
  try { data = fs.readFileSync(file); } catch { return ""; }
  if (data.length < 33 || data.toString("latin1", 1, 4) !== "PNG") return "";
  let offset = 8, width = 0, height = 0;
  const idat = [];
  while (offset + 8 <= data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.toString("latin1", offset + 4, offset + 8);
    const body = data.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[9] !== 2 || body[12] !== 0) return "";
    } else if (type === "IDAT") idat.push(body);
    offset += 12 + length;
  }
  let raw;
  try { raw = zlib.inflateSync(Buffer.concat(idat)); } catch { return ""; }
  const stride = width * 3;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 3 ? pixels[y * stride + x - 3] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 3 && y > 0 ? pixels[(y - 1) * stride + x - 3] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      pixels[y * stride + x] = (v + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
  }
  const scale = width / 128;
  let bits = "";
  for (let y = 0; y < 64; y++)
    for (let x = 0; x < 128; x++) {
      const i = (y * scale + (scale >> 1)) * stride + (x * scale + (scale >> 1)) * 3;
      bits += pixels[i] + pixels[i + 1] + pixels[i + 2] > 0 ? "1" : "0";
    }
  return bits;
}
