// The transfer page in a real browser: headless Chromium opens the main page, uploads a file
// through the page's form, sees it in the file list, and downloads it back byte for byte.
// A second upload under the same name replaces the first; an upload the server refuses shows
// its reason.
//
//   node upload.test.mjs SERVE_PROGRAM WEB_ROOT
//
// SERVE_PROGRAM is transfer_serve; WEB_ROOT holds index.html. playwright-core is loaded from
// $KESTREL_NODE_MODULES (scripts/test.d/transfer.sh installs it). Exits 77 (skipped) only when
// Chromium is not installed.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile, mkdir } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

const SKIPPED = 77;
const chromiumPath = process.env.KESTREL_CHROMIUM || "/usr/bin/chromium";
const [serveProgram, webRoot] = process.argv.slice(2);

function fail(message) {
  console.error("FAIL: " + message);
  process.exitCode = 1;
  throw new Error(message);
}

function expect(condition, message) {
  if (!condition) fail(message);
  console.log("ok: " + message);
}

if (!existsSync(chromiumPath)) {
  console.log(`SKIP: Chromium is not installed (${chromiumPath}); scripts/setup installs it`);
  process.exit(SKIPPED);
}
if (!serveProgram || !webRoot) {
  console.error("usage: node upload.test.mjs SERVE_PROGRAM WEB_ROOT");
  process.exit(2);
}

let chromium;
try {
  const modules = process.env.KESTREL_NODE_MODULES || "";
  ({ chromium } = createRequire(join(resolve(modules), "noop.js"))("playwright-core"));
} catch (e) {
  console.error(
    "FAIL: playwright-core is not installed in $KESTREL_NODE_MODULES " +
      `(${process.env.KESTREL_NODE_MODULES}); run scripts/test.d/transfer.sh\n${e.message}`,
  );
  process.exit(1);
}

// Starts transfer_serve and resolves with its HTTP port once it listens.
function startServer(docs, log) {
  const child = spawn(serveProgram, ["--web", webRoot, "--docs", docs], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  child.stderr.on("data", (d) => log.push(d.toString()));
  const port = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = /^http (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`transfer_serve exited with ${code}`)));
    // unref: a pending timer must not keep the test alive after it ended.
    setTimeout(() => reject(new Error("transfer_serve did not report its port")), 30000).unref();
  });
  return { child, port };
}

const scratch = await mkdtemp(join(tmpdir(), "kestrel-browser-"));
const docs = join(scratch, "Documents");
await mkdir(docs);
const serverLog = [];
let server, context;
try {
  server = startServer(docs, serverLog);
  const port = await server.port;
  const base = `http://127.0.0.1:${port}`;

  context = await chromium.launchPersistentContext(join(scratch, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    acceptDownloads: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30000);

  await page.goto(base + "/");
  expect((await page.title()) === "Kestrel Wi-Fi transfer", "the main page is served at /");
  await page.locator("#empty").waitFor({ state: "visible" });
  expect((await page.locator("#files tr").count()) === 0, "an empty folder lists no file");

  // A name that must be percent-encoded in the download link, and content that holds
  // what looks like boundaries and line ends.
  const name = "holiday clip é.mp4";
  const sizes = [3 * 1024 * 1024 + 17, 70001];
  for (const [round, size] of sizes.entries()) {
    const sent = Buffer.concat([
      Buffer.from("\r\n------WebKitFormBoundary\r\n\r\n"),
      randomBytes(size - 31),
      Buffer.from("\r\n-\r\n--"),
    ]);
    const local = join(scratch, `sent-${round}`);
    await mkdir(local);
    await writeFile(join(local, name), sent);

    await page.setInputFiles("#file", join(local, name));
    await page.click("#button");
    await page.locator("#status", { hasText: `Uploaded ${name}.` }).waitFor();
    const stored = await readFile(join(docs, name));
    expect(stored.equals(sent), `upload ${round + 1}: the stored file equals the one sent`);

    // The list is read again after each upload; the row shows the new size once it was.
    const shown =
      size < 1024 * 1024 ? (size / 1024).toFixed(1) + " KB" : (size / 1048576).toFixed(1) + " MB";
    const row = page.locator("#files tr", { hasText: name }).filter({ hasText: shown });
    await row.waitFor().catch(() => fail(`upload ${round + 1}: no row of ${name} with ${shown}`));
    expect((await page.locator("#files tr").count()) === 1, `upload ${round + 1}: listed once`);
    const link = row.locator("a");

    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    const fetched = join(scratch, `fetched-${round}`);
    await download.saveAs(fetched);
    expect(download.suggestedFilename() === name, "the download keeps the file's name");
    expect((await readFile(fetched)).equals(sent), `upload ${round + 1}: the download is identical`);
  }
  // An upload the server cannot store: the page says so, with the server's reason, and
  // nothing is stored.
  const longName = "n".repeat(300) + ".mp4";
  await page.setInputFiles("#file", {
    name: longName,
    mimeType: "video/mp4",
    buffer: Buffer.from("too long a name"),
  });
  await page.click("#button");
  const failed = page.locator("#status", { hasText: "failed" });
  await failed.waitFor().catch(() => fail("the failed upload is not reported"));
  const message = await failed.textContent();
  expect(/too long/.test(message), `the page shows the reason: ${message.slice(-80)}`);
  expect(!message.includes("Uploaded"), "a failed upload is not called uploaded");
  expect((await page.locator("#files tr").count()) === 1, "nothing new is listed");
  console.log("browser upload test passed");
} catch (e) {
  if (!process.exitCode) console.error("FAIL: " + (e.stack || e));
  process.exitCode = 1;
  console.error("--- server log ---\n" + serverLog.join(""));
} finally {
  if (context) await context.close().catch(() => {});
  if (server) {
    server.child.kill("SIGTERM");
    server.child.stdin.end();
  }
  await rm(scratch, { recursive: true, force: true });
}
