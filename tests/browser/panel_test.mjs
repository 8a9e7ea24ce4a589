// Drives the panel page in headless Chromium through a whole session, once
// at phone size and once at desktop size: token gate, settings saved and read
// back, connect, status and live traffic, account, news, support chat, log,
// disconnect. Each view is saved as a screenshot.
//
//   node panel_test.mjs PANEL_URL ARTIFACT_DIR PROFILE_DIR E2E_DIR
// Environment: Q7_PANEL_TOKEN (the panel's token), Q7_KEY (the access key).
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import path from "node:path";

const [panelURL, artifacts, profileBase] = process.argv.slice(2);
const token = process.env.Q7_PANEL_TOKEN;
const accessKey = process.env.Q7_KEY;
const link = `q7://10.77.0.2:8603/${accessKey}`;
const origin = new URL(panelURL).origin;

let passed = 0, failed = 0;
function check(what, cond, detail) {
  if (cond) { passed++; console.log(`ok   - ${what}`); }
  else { failed++; console.log(`FAIL - ${what}${detail ? ": " + detail : ""}`); }
}

// The panel's API as seen from outside the page.
async function api(route, body) {
  const r = await fetch(new URL(route, panelURL), { method: body ? "POST" : "GET", body,
    headers: { Authorization: `Bearer ${token}` } });
  return r.json();
}
const apiState = () => api("/api/state");

// Browser switches: nothing in the background, no updates, no QUIC probing.
const chromiumArgs = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

const viewports = [
  { name: "390x844", width: 390, height: 844, mode: "full", bypass: true },
  { name: "1280x800", width: 1280, height: 800, mode: "limited", cidr: "10.88.0.0/24", bypass: false, storedWS: true },
];

async function runViewport(vp) {
  console.log(`# ${vp.name}`);
  const dataDir = mkdtempSync(path.join(profileBase, `chromium-${vp.name}-`));
  const ctx = await chromium.launchPersistentContext(dataDir, {
    executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs,
    viewport: { width: vp.width, height: vp.height }, locale: "ru-RU",
  });
  try { await session(ctx, vp); } finally { await ctx.close(); }
}

async function session(ctx, vp) {
  const page = ctx.pages()[0] || await ctx.newPage();
  page.setDefaultTimeout(15000);
  const foreign = [], pageErrors = [];
  let tokenInURL = false;
  page.on("request", r => {
    const u = r.url();
    if (u.startsWith("data:")) return;
    if (new URL(u).origin !== origin) foreign.push(u);
    if (u.includes(token)) tokenInURL = true;
  });
  page.on("pageerror", e => pageErrors.push(e.message));
  page.on("console", m => { if (/Content.Security.Policy/i.test(m.text())) pageErrors.push(m.text()); });
  const shot = name => page.screenshot({ path: path.join(artifacts, `${vp.name}-${name}.png`), fullPage: true });
  const text = sel => page.locator(sel).innerText();
  const tab = name => page.click(`[data-tab=${name}]`);
  // Neither the token nor the access key may be visible anywhere on the page.
  const secretsHidden = async where => {
    const seen = await page.evaluate(() => document.body.innerText + "\n" +
      [...document.querySelectorAll("input:not(#gTok),textarea")].map(e => e.value).join("\n"));
    check(`${where}: no token or access key on screen`, !seen.includes(token) && !seen.includes(accessKey));
  };

  // A transport the page does not offer ("ws", stored by hand or by another client).
  if (vp.storedWS) {
    await api("/api/config", JSON.stringify({ link, transport: "ws", route_mode: "full", torrent_bypass: true, auto_update: true }));
  }

  // Token gate.
  await page.goto(panelURL);
  if (vp.name === "390x844") {
    await page.waitForSelector("#gate:not([hidden])");
    check("no stored token shows the gate", await page.isHidden("#app"));
    await shot("gate");
    await page.fill("#gTok", "not-the-token");
    await page.click("#gGo");
    await page.waitForFunction(() => document.getElementById("gErr").textContent.startsWith("Не подошёл: "));
    check("a wrong token is refused", (await text("#gErr")).startsWith("Не подошёл: HTTP 401"), await text("#gErr"));
  } else {
    await page.evaluate(() => localStorage.setItem("q7token", "stale-token"));
    await page.reload();
    await page.waitForSelector("#gate:not([hidden])");
    check("a wrong stored token opens the gate", (await text("#gErr")) === "Неверный токен.", await text("#gErr"));
  }
  await page.evaluate(() => { window.sameDocument = true; });
  await page.fill("#gTok", ` ${token} `);
  await page.click("#gGo");
  await page.waitForSelector("#app:not([hidden])");
  check("the right token opens the application without a reload", await page.evaluate(() => window.sameDocument === true));
  check("header shows the version", (await text("#ver")) === "q7d/0.5.63");
  check("title", (await page.title()) === "q7 · клиент");

  // Settings: a half-typed link survives polling; saved values come back.
  await tab("settings");
  if (!vp.storedWS) {
    await page.fill("#sLink", "q7://10.77.0.2:86");
    for (let i = 0; i < 2; i++) await page.waitForResponse(r => r.url().endsWith("/api/state"), { timeout: 8000 });
    check("polling leaves a half-typed link alone", (await page.inputValue("#sLink")) === "q7://10.77.0.2:86");
  }
  await page.fill("#sLink", link);
  if (vp.storedWS) {
    check("a stored ws leaves the transport selector empty", (await page.evaluate(() => document.getElementById("sTr").selectedIndex)) === -1);
    check("and no transport button lit", (await page.locator("#hTr button.on").count()) === 0);
  } else {
    await page.selectOption("#sTr", "udp");
  }
  await page.selectOption("#sMode", vp.mode);
  check("the CIDR field shows only in limited mode", (await page.isVisible("#sCidr")) === (vp.mode === "limited"));
  if (vp.cidr) await page.fill("#sCidr", vp.cidr);
  await page.setChecked("#sTb", vp.bypass);
  await page.setChecked("#sRu", false);
  await page.click("#sSave");
  await page.waitForFunction(() => document.getElementById("sOk").textContent === "сохранено");
  check("saving shows сохранено", true);
  check("the saved link is masked in the form", !(await page.inputValue("#sLink")).includes(accessKey));
  const cfg = (await apiState()).config;
  check("settings stored: link", cfg.link === link, cfg.link === link ? "" : "link differs");
  check("settings stored: transport udp", cfg.transport === "udp", cfg.transport);
  check("settings stored: route mode and CIDR", cfg.route_mode === vp.mode && cfg.route_cidr === (vp.cidr || ""),
    `${cfg.route_mode} ${cfg.route_cidr}`);
  check("settings stored: torrent bypass", cfg.torrent_bypass === vp.bypass && cfg.torrent_bypass_set === true);
  check("the state answer never carries the token", cfg.token === "");
  await page.reload();
  await page.waitForSelector("#app:not([hidden])");
  await tab("settings");
  await page.waitForFunction(() => document.getElementById("sLink").value !== "");
  const shown = await page.inputValue("#sLink");
  check("after a reload the link reads back masked", shown.startsWith("q7://10.77.0.2:8603/") && !shown.includes(accessKey), shown);
  check("after a reload the route mode reads back", (await page.inputValue("#sMode")) === vp.mode);
  check("after a reload the torrent box reads back", (await page.isChecked("#sTb")) === vp.bypass);

  // Connect; the status follows the tunnel; traffic moves the meters and the chart.
  await tab("home");
  await page.waitForFunction(() => document.getElementById("hNode").options.length > 1);
  check("the node selector lists the profile's node", (await text("#hNode")).includes("Test node · 10%"));
  await page.click("#big");
  await page.waitForFunction(() => document.getElementById("st").textContent === "Подключено", null, { timeout: 30000 });
  check("status goes to Подключено", true);
  check("the big button turns into Отключить", (await text("#big")) === "Отключить");
  check("status names node and transport", (await text("#stSub")) === "узел Test node · UDP", await text("#stSub"));
  const curl = spawn("curl", ["-s", "-o", "/dev/null", "--limit-rate", "3M", "--max-time", "30", "http://10.88.0.2:8080/big.bin"],
    { stdio: "ignore" });
  try {
    // The download shows as a sample at megabits per second (the chart's
    // scale follows its largest sample); it may arrive within one sample
    // when curl reads faster than its limit.
    await page.waitForFunction(() => {
      const pts = document.getElementById("cRx").getAttribute("points").trim().split(/\s+/).filter(Boolean);
      const moving = pts.filter(p => Number(p.split(",")[1]) < 93).length;
      return !document.getElementById("meters").hidden && moving >= 1 &&
        /(Мбит|Гбит)\/с/.test(document.getElementById("cMax").textContent);
    }, null, { timeout: 30000 });
    check("traffic through the tunnel rises on the chart", true);
  } catch (e) {
    check("traffic through the tunnel rises on the chart", false,
      `points "${await page.getAttribute("#cRx", "points")}", ${await text("#cMax")}, meters hidden ${await page.isHidden("#meters")}`);
  }
  check("receive rate shown in bit/s units", /^\d+(\.\d)? (бит|Кбит|Мбит|Гбит)\/с$/.test(await text("#rxRate")), await text("#rxRate"));
  check("receive total counts up", !/^0 Б$/.test(await text("#rxTot")), await text("#rxTot"));
  check("uptime shown", /^на связи \d\d:\d\d$/.test(await text("#uptime")), await text("#uptime"));
  await shot("home");
  curl.kill();
  await secretsHidden("home");

  // Account.
  await tab("access");
  await page.waitForFunction(() => document.getElementById("aAcct").textContent.includes("e2e"));
  const acct = await text("#aAcct");
  check("access tab shows user and tariff", acct.includes("e2e") && acct.includes("Test"), acct);
  check("access tab shows the link masked", (await page.inputValue("#aLink")).startsWith("q7://10.77.0.2:8603/"));
  await secretsHidden("access");
  await shot("access");

  // News, relayed from the reference service.
  await tab("news");
  await page.waitForFunction(() => !document.getElementById("news").textContent.includes("Загрузка"));
  const news = await text("#news");
  check("news tab shows the service's news", (await page.locator("#news .card").count()) > 0, news);
  check("news HTML is rendered", (await page.locator("#news .card b").count()) > 0);
  check("news HTML runs no script and keeps no javascript: link",
    (await page.evaluate(() => window.pwned === undefined)) &&
    (await page.locator("#news script, #news [onerror], #news a[href^='javascript']").count()) === 0);
  await shot("news");

  // Support chat: a message goes out and shows as the user's own.
  await tab("help");
  const msg = `Привет из браузера ${vp.name}`;
  await page.fill("#chatT", msg);
  await page.click("#chatF button");
  try {
    await page.waitForFunction(m => [...document.querySelectorAll("#feed .msg.me")].some(e => e.textContent === m), msg);
    check("a sent support message shows in the chat as own", true);
  } catch (e) {
    check("a sent support message shows in the chat as own", false, (await text("#feed")) + " " + (await text("#chatErr")));
  }
  check("the input is cleared after sending", (await page.inputValue("#chatT")) === "");
  const theirs = await page.locator("#feed .msg.them").allInnerTexts();
  check("the bot's message is labelled and loses its robot", theirs.length === 1 && theirs[0] === "Бот\nЗдравствуйте! Чем помочь?",
    JSON.stringify(theirs));
  check("the typing line", (await text("#typing")) === "Бот печатает…");
  await shot("help");

  // Log.
  await tab("settings");
  await page.waitForFunction(() => document.getElementById("log").textContent.includes("$ q7d -connect"));
  const log = await text("#log");
  check("the tunnel log shows the start line", log.includes("$ q7d -connect"));
  check("the tunnel log hides the access key", !log.includes(accessKey));
  await secretsHidden("settings");
  await shot("settings");

  // Disconnect.
  await tab("home");
  await page.click("#big");
  await page.waitForFunction(() => document.getElementById("st").textContent === "Отключено" &&
    document.getElementById("big").textContent === "Подключить", null, { timeout: 20000 });
  check("disconnect brings the page back to Отключено", true);
  check("meters hidden once the interface is gone", await page.isHidden("#meters"));

  // Editing the masked link: a new host alone keeps the stored key; a new
  // key, or an emptied field, is saved as typed.
  if (!vp.storedWS) {
    await tab("settings");
    const masked = await page.inputValue("#sLink");
    const edits = [
      { what: "a changed host keeps the stored key", typed: masked.replace("10.77.0.2", "ctl2.q7.test"),
        saved: `q7://ctl2.q7.test:8603/${accessKey}` },
      { what: "a changed key is saved as typed", typed: "q7://10.77.0.2:8603/new-key-2", saved: "q7://10.77.0.2:8603/new-key-2" },
      { what: "a cleared field stores no link", typed: "", saved: "" },
    ];
    for (const e of edits) {
      await page.fill("#sLink", e.typed);
      await page.evaluate(() => { document.getElementById("sOk").textContent = ""; });
      await page.click("#sSave");
      await page.waitForFunction(() => document.getElementById("sOk").textContent === "сохранено");
      const got = (await apiState()).config.link;
      check(`masked link: ${e.what}`, got === e.saved, got.replaceAll(accessKey, "<key>"));
    }
    // The kill switch box round-trips through the settings file.
    for (const on of [true, false]) {
      await page.setChecked("#sKs", on);
      await page.evaluate(() => { document.getElementById("sOk").textContent = ""; });
      await page.click("#sSave");
      await page.waitForFunction(() => document.getElementById("sOk").textContent === "сохранено");
      check(`the kill switch box saves ${on}`, (await apiState()).config.kill_switch === on);
    }
    check("the home tab names no block while none holds", await page.isHidden("#stBlock"));
    await api("/api/config", JSON.stringify({ link, transport: "udp", route_mode: vp.mode, torrent_bypass: vp.bypass, auto_update: true }));
  }

  // A token that stops working mid-session brings the gate back at the next poll.
  if (!vp.storedWS) {
    await page.evaluate(() => localStorage.setItem("q7token", "revoked"));
    await page.waitForSelector("#gate:not([hidden])", { timeout: 8000 });
    check("a 401 while polling shows the gate", (await text("#gErr")) === "Неверный токен." && await page.isHidden("#app"));
    await page.fill("#gTok", token);
    await page.click("#gGo");
    await page.waitForSelector("#app:not([hidden])");
    check("the right token reopens the application", true);
  }

  check("no request left the panel's origin", foreign.length === 0, foreign.join(" "));
  check("the token never appeared in a URL", !tokenInURL);
  check("no script errors or blocked loads", pageErrors.length === 0, pageErrors.join("; "));
}

for (const vp of viewports) {
  const started = Date.now();
  try { await runViewport(vp); } catch (e) { check(`${vp.name} run completed`, false, e.message.split("\n")[0]); }
  console.log(`# ${vp.name} took ${((Date.now() - started) / 1000).toFixed(1)} s`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
