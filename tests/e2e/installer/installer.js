// The phone's installer as the build page tests play it: headless Chromium (Debian's, driven by
// puppeteer-core) opens the private install page, and each Install link is followed as the phone
// does: its manifest is fetched, and the files the manifest names, every address moved to the
// service's loopback port. Only requests to the service itself leave the page; the rest are stopped
// and listed. Prints one JSON object:
//   {title, text, dialogs, injected, stopped, requested, entries: [{name, version, icon, link,
//    manifest: {url, sha256, plist}, assets: [{kind, url, status, sha256, bytes}]}]}
//
//   node installer.js --page http://127.0.0.1:PORT/b/SECRET/ --profile FOLDER [--chromium PATH]
"use strict";
const crypto = require("node:crypto");
const puppeteer = require("puppeteer-core");

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const pageURL = option("--page", null);
const profile = option("--profile", null);
const chromium = option("--chromium", "/usr/bin/chromium");
if (!pageURL || !profile) {
  process.stderr.write("usage: node installer.js --page URL --profile FOLDER [--chromium PATH]\n");
  process.exit(2);
}
const loopback = new URL(pageURL);

// The same address on the service's loopback port (the page names the public tailnet address).
function moved(address) {
  const u = new URL(address);
  u.protocol = loopback.protocol;
  u.host = loopback.host;
  return u.toString();
}

async function fetched(address) {
  const answer = await fetch(moved(address));
  const bytes = Buffer.from(await answer.arrayBuffer());
  return { status: answer.status, bytes };
}

// A property list read back by the browser's own XML parser (dict, array and string nodes); run
// inside the page.
function parsePlist(text) {
  const read = (node) => {
    if (node.nodeName === "string") return node.textContent;
    if (node.nodeName === "array") return [...node.children].map(read);
    if (node.nodeName === "dict") {
      const out = {};
      const kids = [...node.children];
      for (let i = 0; i + 1 < kids.length; i += 2) out[kids[i].textContent] = read(kids[i + 1]);
      return out;
    }
    return { [node.nodeName]: node.textContent };
  };
  const doc = new DOMParser().parseFromString(text, "text/xml");
  if (doc.querySelector("parsererror")) return null;
  const top = doc.documentElement;
  return top && top.nodeName === "plist" && top.firstElementChild ? read(top.firstElementChild) : null;
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // CI runs as root, where Chromium's own sandbox cannot start.
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
           "--disable-dev-shm-usage", "--user-data-dir=" + profile],
    userDataDir: profile,
    timeout: 60000,
  });
  const out = { dialogs: [], stopped: [], requested: [], entries: [] };
  try {
    const page = await browser.newPage();
    page.on("dialog", async (dialog) => {
      out.dialogs.push(dialog.type() + ": " + dialog.message());
      await dialog.dismiss();
    });
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      const u = new URL(request.url());
      if (u.host === loopback.host) {
        out.requested.push(request.url());
        request.continue();
      } else {
        out.stopped.push(request.url());
        request.abort();
      }
    });
    const answer = await page.goto(pageURL, { waitUntil: "load", timeout: 60000 });
    out.status = answer.status();
    out.contentType = answer.headers()["content-type"];
    out.title = await page.title();
    out.text = await page.evaluate(() => document.body.innerText);
    // Whatever a title could have slipped in as markup.
    out.injected = await page.evaluate(() => document.querySelectorAll("img[src='x'], script, [onerror]").length);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll("li")].map((li) => ({
        name: li.querySelector("strong") ? li.querySelector("strong").textContent : null,
        text: li.textContent,
        icon: li.querySelector("img") ? li.querySelector("img").getAttribute("src") : null,
        link: li.querySelector("a") ? li.querySelector("a").getAttribute("href") : null,
      })));
    for (const row of rows) {
      const entry = Object.assign({}, row, { assets: [] });
      out.entries.push(entry);
      if (!row.link || !row.link.startsWith("itms-services:")) continue;
      const manifestURL = new URL(row.link).searchParams.get("url");
      const manifest = await fetched(manifestURL);
      const plist = await page.evaluate(parsePlist, manifest.bytes.toString("utf8"));
      entry.manifest = {
        url: manifestURL,
        status: manifest.status,
        sha256: crypto.createHash("sha256").update(manifest.bytes).digest("hex"),
        plist,
      };
      const assets = plist && plist.items && plist.items[0] && plist.items[0].assets ? plist.items[0].assets : [];
      for (const asset of assets) {
        const file = await fetched(asset.url);
        entry.assets.push({
          kind: asset.kind,
          url: asset.url,
          status: file.status,
          bytes: file.bytes.length,
          sha256: crypto.createHash("sha256").update(file.bytes).digest("hex"),
        });
      }
    }
    // Anything the page still does after its load (an error handler of a broken image) is seen.
    await new Promise((resolve) => setTimeout(resolve, 300));
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + "\n");
  process.exit(1);
});
