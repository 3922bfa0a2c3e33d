// The transfer page in a real browser: headless Chromium opens the main page, uploads a file
// through the page's form, sees it in the file list, and downloads it back byte for byte.
// A second upload under the same name replaces the first, once the user agreed; an upload the
// server refuses shows its reason. Then the page's folder work: several files at once (chosen
// and dropped, a bar each), a new folder entered and left, rename, delete, a folder
// downloaded as a zip, the free space, a name with a double quote, and a page that asks for
// the user and password.
//
//   node upload.test.mjs SERVE_PROGRAM WEB_ROOT
//
// SERVE_PROGRAM is transfer_serve; WEB_ROOT holds index.html. playwright-core is loaded from
// $KESTREL_NODE_MODULES (scripts/test.d/transfer.sh installs it). Exits 77 (skipped) only when
// Chromium is not installed.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, stat, writeFile, mkdir } from "node:fs/promises";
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
function startServer(docs, log, extra = []) {
  const child = spawn(serveProgram, ["--web", webRoot, "--docs", docs, ...extra], {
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

function launch(profile, options = {}) {
  return chromium.launchPersistentContext(profile, {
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
    ...options,
  });
}

// Waits for the row of `name` in the file list (a folder's row shows "name/").
function rowOf(page, name) {
  return page.locator("#files tr", { has: page.locator("td.name a", { hasText: name }) });
}

async function answerNext(page, answer, click) {
  let message = "";
  page.once("dialog", (d) => {
    message = d.message();
    answer === false ? d.dismiss() : d.accept(answer === true ? undefined : answer);
  });
  await click();
  return message;
}

// Several files chosen at once and several dropped, a bar each; a folder made, entered,
// filled and left; a rename and a delete; the folder as a zip; the free space; a name with
// a double quote uploaded and downloaded back.
async function folderWork(page, base, docs, scratch) {
  await page.locator("#free", { hasText: "free" }).waitFor();
  expect(/^[\d.]+ (bytes|KB|MB|GB|TB) free$/.test(await page.textContent("#free")),
         "the free space is shown");

  await answerNext(page, "Album", () => page.click("#mkdir"));
  await rowOf(page, "Album/").waitFor();
  expect((await stat(join(docs, "Album"))).isDirectory(), "a new folder is made");
  await rowOf(page, "Album/").locator("a").click();
  await page.locator("#path", { hasText: "/Album" }).waitFor();
  expect((await page.locator("#files tr.up").count()) === 1, "inside a folder, .. leads up");

  const picked = [1, 2, 3].map((i) => ({
    name: `track ${i}.mp3`, mimeType: "audio/mpeg", buffer: randomBytes(150000 * i),
  }));
  await page.setInputFiles("#file", picked);
  await page.click("#button");
  await page.locator("#uploads li", { hasText: "done" }).nth(2).waitFor();
  expect((await page.locator("#uploads li progress").count()) === 3, "one bar per file");
  for (const f of picked) {
    const stored = await readFile(join(docs, "Album", f.name));
    expect(stored.equals(f.buffer), `${f.name} arrived whole in the folder`);
  }
  const dropped = await page.evaluateHandle(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["first dropped"], "drop one.txt"));
    transfer.items.add(new File(["second dropped"], "drop two.txt"));
    return transfer;
  });
  await page.dispatchEvent("#drop", "drop", { dataTransfer: dropped });
  await page.locator("#uploads li", { hasText: "done" }).nth(1).waitFor();
  await rowOf(page, "drop two.txt").waitFor();
  expect((await readFile(join(docs, "Album", "drop one.txt"), "utf8")) === "first dropped",
         "dropped files are uploaded too");

  // An upload of a name already there is left alone when the user says no.
  await page.setInputFiles("#file", { name: "drop one.txt", mimeType: "text/plain",
                                      buffer: Buffer.from("replacement") });
  const question = await answerNext(page, false, () => page.click("#button"));
  await page.locator("#status", { hasText: "Nothing was uploaded." }).waitFor();
  expect(question.includes("drop one.txt") &&
         (await readFile(join(docs, "Album", "drop one.txt"), "utf8")) === "first dropped",
         "declining the warning keeps the file");
  // With a new file beside it: the new one goes, and the one kept is named.
  await page.setInputFiles("#file", [
    { name: "drop one.txt", mimeType: "text/plain", buffer: Buffer.from("replacement") },
    { name: "two   spaces.txt", mimeType: "text/plain", buffer: Buffer.from("spaced") }]);
  await answerNext(page, false, () => page.click("#button"));
  await page.locator("#status", { hasText: "Not replaced: drop one.txt." }).waitFor();
  expect((await readFile(join(docs, "Album", "two   spaces.txt"), "utf8")) === "spaced" &&
         (await readFile(join(docs, "Album", "drop one.txt"), "utf8")) === "first dropped",
         "the new file is stored, the kept one named in the status");
  const shown = await rowOf(page, "two   spaces.txt").locator("a").evaluate(
    (a) => a.getBoundingClientRect().width > 0 && getComputedStyle(a).whiteSpace);
  expect(shown === "pre-wrap", `a name's spaces are shown as they are (${shown})`);

  // A form on a page that is not the server's own, posting to its delete: refused.
  const other = await page.context().newPage();
  await other.setContent(`<form method="post" action="${base}/delete">` +
                         `<input name="path" value="/Album/drop one.txt"></form>`);
  const [crossSite] = await Promise.all([
    other.waitForResponse((r) => r.url().endsWith("/delete")),
    other.evaluate(() => document.forms[0].submit())]);
  expect(crossSite.status() === 403 && existsSync(join(docs, "Album", "drop one.txt")),
         `a form on another page cannot delete (${crossSite.status()})`);
  await other.close();

  await answerNext(page, "renamed.txt",
                   () => rowOf(page, "drop two.txt").locator("button.rename").click());
  await rowOf(page, "renamed.txt").waitFor();
  expect((await readFile(join(docs, "Album", "renamed.txt"), "utf8")) === "second dropped",
         "a file is renamed");
  await answerNext(page, true, () => rowOf(page, "renamed.txt").locator("button.delete").click());
  await rowOf(page, "renamed.txt").waitFor({ state: "detached" });
  expect(!existsSync(join(docs, "Album", "renamed.txt")), "a file is deleted");
  const refused = await page.evaluate(async () => {
    const session = await (await fetch("/session")).json();
    const r = await fetch("/delete", { method: "POST", headers: { "X-Kestrel-Token": session.token },
                                       body: new URLSearchParams({ path: "/Album/../../x" }) });
    return r.status;
  });
  expect(refused === 404, "a delete that leads out of the library is refused");

  const [zip] = await Promise.all([page.waitForEvent("download"), page.click("#zip")]);
  const zipPath = join(scratch, "album.zip");
  await zip.saveAs(zipPath);
  expect(zip.suggestedFilename() === "Album.zip", "the folder downloads as Album.zip");
  const listing = execFileSync("unzip", ["-Z1", zipPath], { encoding: "utf8" });
  execFileSync("unzip", ["-tq", zipPath]);
  expect(picked.every((f) => listing.includes(f.name)) && listing.includes("drop one.txt"),
         "the zip holds the folder's files and unzip finds it sound");

  await page.locator("#files tr.up a").click();
  await page.locator("#path", { hasText: /^\/$/ }).waitFor();
  await rowOf(page, "Album/").waitFor();

  // A double quote in a name: stored under that name, listed, and fetched back whole.
  const quoted = 'quo"te.mp4';
  const quotedBytes = randomBytes(20000);
  await page.setInputFiles("#file", { name: quoted, mimeType: "video/mp4", buffer: quotedBytes });
  await page.click("#button");
  await page.locator("#status", { hasText: `Uploaded ${quoted}.` }).waitFor();
  expect((await readFile(join(docs, quoted))).equals(quotedBytes), "quo\"te.mp4 is stored as named");
  const [back] = await Promise.all([page.waitForEvent("download"),
                                    rowOf(page, quoted).locator("a").click()]);
  const backPath = join(scratch, "quoted-back");
  await back.saveAs(backPath);
  expect((await readFile(backPath)).equals(quotedBytes), "quo\"te.mp4 downloads back identical");
  expect(/^quo.te\.mp4$/.test(back.suggestedFilename()),
         `the download keeps the name (${back.suggestedFilename()})`);
}

// A server whose page asks for the FTP account: refused without it, served with it. The
// browser it opens becomes `context`, so that the test's end closes it whatever happens.
async function loginWork(scratch, docs, log) {
  loginServer = startServer(docs, log, ["--ftp-user", "kestrel", "--ftp-password", "pass word",
                                        "--http-login", "on"]);
  const base = `http://127.0.0.1:${await loginServer.port}`;
  const refused = await fetch(base + "/");
  expect(refused.status === 401 &&
         /^Basic /.test(refused.headers.get("WWW-Authenticate") || ""),
         "without the account the page is refused and asks for it");
  context = await launch(join(scratch, "profile-login"),
                         { httpCredentials: { username: "kestrel", password: "pass word" } });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30000);
  await page.goto(base + "/");
  await rowOf(page, "Album/").waitFor();
  const [download] = await Promise.all([page.waitForEvent("download"),
                                        rowOf(page, 'quo"te.mp4').locator("a").click()]);
  expect((await download.failure()) === null, "with the account the page and downloads work");
}

const scratch = await mkdtemp(join(tmpdir(), "kestrel-browser-"));
const docs = join(scratch, "Documents");
await mkdir(docs);
const serverLog = [];
let server, loginServer, context;
try {
  server = startServer(docs, serverLog);
  const port = await server.port;
  const base = `http://127.0.0.1:${port}`;

  context = await launch(join(scratch, "profile"));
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
    // The second round replaces the first upload: the page asks first.
    let asked = "";
    page.once("dialog", (d) => { asked = d.message(); d.accept(); });
    await page.click("#button");
    await page.locator("#status", { hasText: `Uploaded ${name}.` }).waitFor();
    const stored = await readFile(join(docs, name));
    expect(stored.equals(sent), `upload ${round + 1}: the stored file equals the one sent`);
    expect(round === 0 ? asked === "" : asked.includes(name),
           `upload ${round + 1}: ${round === 0 ? "no question" : "asked before replacing"}`);
    page.removeAllListeners("dialog");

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
  await folderWork(page, base, docs, scratch);
  await context.close();
  context = undefined;
  await loginWork(scratch, docs, serverLog);
  console.log("browser upload test passed");
} catch (e) {
  if (!process.exitCode) console.error("FAIL: " + (e.stack || e));
  process.exitCode = 1;
  console.error("--- server log ---\n" + serverLog.join(""));
} finally {
  if (context) await context.close().catch(() => {});
  for (const s of [server, loginServer]) {
    if (s) {
      s.child.kill("SIGTERM");
      s.child.stdin.end();
    }
  }
  await rm(scratch, { recursive: true, force: true });
}
